#include "window/help_window.h"

#include <gtest/gtest.h>

#include <QTextBrowser>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "store/message_service.h"
#include "tests/window/qt_test_app.h"
#include "window/options_model.h"
#include "window/window_commands.h"

namespace vx::window {
namespace {

// The help folder of this checkout: <source>/docs/help.
std::string HelpFolder() { return std::string(VX_SOURCE_DIR) + "/docs/help"; }

class HelpWindowTest : public ::testing::Test {
 protected:
  HelpWindowTest() { vx::testing::QtTestApp(); }
  ScriptedMessageService messages_;
};

TEST_F(HelpWindowTest, KnownTopicOpensItsPageInTheWindow) {
  QtHelpWindow help(HelpFolder(), messages_, nullptr);
  ASSERT_TRUE(help.ShowTopic("Velmora Server Miscellaneous Options"));
  ASSERT_NE(help.browser(), nullptr);
  EXPECT_EQ(help.browser()->source().fileName().toStdString(), "misc.html");
  EXPECT_TRUE(help.browser()->window()->isVisible());
  EXPECT_TRUE(help.browser()->toPlainText().contains(QStringLiteral("Misc")));
  // The same window shows the next topic, found by its context id.
  QTextBrowser* first = help.browser();
  ASSERT_TRUE(help.ShowTopic("1004"));
  EXPECT_EQ(help.browser(), first);
  EXPECT_EQ(help.browser()->source().fileName().toStdString(), "non_working_days.html");
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(HelpWindowTest, UnknownTopicOrMissingFolderGivesTheNoHelpMessage) {
  struct Case {
    std::string folder;
    std::string topic;
  };
  const Case cases[] = {
      {HelpFolder(), "No Such Topic"},
      {HelpFolder(), "1009"},
      {HelpFolder() + "/missing", "Task Queue Classes"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.topic);
    ScriptedMessageService messages;
    QtHelpWindow help(c.folder, messages, nullptr);
    EXPECT_FALSE(help.ShowTopic(c.topic));
    EXPECT_EQ(messages.shown(), std::vector<std::string>{std::string(kNoHelp)});
    EXPECT_EQ(help.browser(), nullptr);
  }
}

TEST(HelpTopicsTest, KeywordsCompareWithoutCaseAndIdsAsDecimal) {
  EXPECT_EQ(HelpPageFile("task queue CLASSES"), "classes.html");
  EXPECT_EQ(HelpPageFile("1007"), "classes.html");
  EXPECT_EQ(HelpPageFile(""), "index.html");
  EXPECT_EQ(HelpPageFile(kTaskPropertiesHelpTopic), "task_properties.html");
  EXPECT_EQ(HelpPageFile("0"), std::nullopt);
  EXPECT_EQ(HelpPageFile("1007 "), std::nullopt);
}

TEST(HelpTopicsTest, EveryOptionsPageHasAPageByKeywordAndContextId) {
  for (const OptionsPage& page : OptionsPages()) {
    SCOPED_TRACE(std::string(page.help_keyword));
    const auto by_keyword = HelpPageFile(page.help_keyword);
    ASSERT_TRUE(by_keyword.has_value());
    EXPECT_EQ(HelpPageFile(std::to_string(page.help_context_id)), by_keyword);
    EXPECT_TRUE(std::filesystem::is_regular_file(HelpFolder() + "/" + std::string(*by_keyword)));
  }
}

TEST(HelpTopicsTest, EveryPageExistsAndItsLinksLeadToPagesOfTheFolder) {
  const std::regex link(R"(href="([^"#]*)[^"]*")");
  for (const HelpTopic& topic : HelpTopics()) {
    SCOPED_TRACE(std::string(topic.file));
    std::ifstream in(HelpFolder() + "/" + std::string(topic.file), std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target.empty()) continue;
      EXPECT_TRUE(std::filesystem::is_regular_file(HelpFolder() + "/" + target)) << target;
    }
  }
}

TEST(HelpFolderTest, InstalledFolderBesideTheProgramWinsOverTheFallback) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "vx_help_prefix";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "bin");
  EXPECT_EQ(FindHelpFolder((root / "bin").string(), "fallback"), "fallback");
  std::filesystem::create_directories(root / "share/doc/velmora/help");
  EXPECT_EQ(FindHelpFolder((root / "bin").string(), "fallback"),
            (root / "share/doc/velmora/help").string());
  EXPECT_EQ(SourceTreeHelpFolder(), HelpFolder());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vx::window
