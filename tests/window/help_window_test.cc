/*
 * Checks the help window, the table that turns topics into pages, and the manual's own pages
 * against each other. A topic, given as a keyword or as a context id in digits, goes through
 * HelpPageFile to a file name, which QtHelpWindow opens from the help folder or answers with a
 * message. The last fixture builds real dialogs and holds them to what the contents page promises,
 * so a change to the manual's wording or to a tab caption can fail these tests as surely as a
 * change to the code.
 */
#include "window/help_window.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "store/message_service.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"
#include "support/sample_queue.h"
#include "support/temp_settings_store.h"
#include "tests/window/fake_options_backend.h"
#include "tests/window/qt_test_app.h"
#include "window/options_dialog.h"
#include "window/options_model.h"
#include "window/queue_views.h"
#include "window/task_properties_window.h"
#include "window/window_commands.h"

namespace vx::window {
namespace {

// The help folder of this checkout: <source>/docs/help.
std::string HelpFolder() { return std::string(VX_SOURCE_DIR) + "/docs/help"; }

// The bytes of a page of the manual.
std::string PageText(std::string_view file) {
  // A page that cannot be opened gives an empty text rather than an error, so callers have to
  // notice that themselves.
  std::ifstream in(HelpFolder() + "/" + std::string(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  // The id arrives as text, through the same call as a keyword.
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
  // The first two rows fail on the topic, the last two on the folder: "Task Queue Classes" and the
  // empty topic do have pages. The browser stays null in each row, so no window is built for a
  // topic that cannot be shown.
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
  // The trailing space makes this neither a known keyword nor a plain number; the text is not
  // trimmed first.
  EXPECT_EQ(HelpPageFile("1007 "), std::nullopt);
}

TEST(HelpTopicsTest, EveryOptionsPageHasAPageByKeywordAndContextId) {
  for (const OptionsPage& page : OptionsPages()) {
    SCOPED_TRACE(std::string(page.help_keyword));
    const auto by_keyword = HelpPageFile(page.help_keyword);
    ASSERT_TRUE(by_keyword.has_value());
    // Both ways must lead to the same file, so a page added to the options needs its keyword and
    // its id in the help table.
    EXPECT_EQ(HelpPageFile(std::to_string(page.help_context_id)), by_keyword);
    EXPECT_TRUE(std::filesystem::is_regular_file(HelpFolder() + "/" + std::string(*by_keyword)));
  }
}

TEST(HelpTopicsTest, EveryPageExistsAndItsLinksLeadToPagesOfTheFolder) {
  // The group stops at '#', so "misc.html#top" is checked as "misc.html", and "#top", a jump
  // within the page, gives an empty target that is skipped below.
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

// What the contents page says about where help is, checked against the real
// dialogs: a dialog has a Help button and an F1 key exactly when the page
// says so, and both open the page of the tab shown, the one the contents
// link by the tab's caption.
class ManualHelpPromiseTest : public ::testing::Test {
 protected:
  ManualHelpPromiseTest() {
    vx::testing::QtTestApp();
    // The columns of the tables are defined before the views build theirs on top of them.
    tables_.DefineColumns();
    views_.BuildColumns();
    classes_ = DefaultResourceClasses();
  }

  // The services point at members of the fixture and at the caller's help viewer, so the dialog
  // must be destroyed before them.
  std::unique_ptr<OptionsDialog> Options(HelpViewer& help) {
    OptionsDialogServices services;
    services.backend = &backend_;
    services.classes = &classes_;
    services.tables = &tables_;
    services.views = &views_;
    services.queue_fs = &queue_.fs();
    services.help = &help;
    return std::make_unique<OptionsDialog>(std::move(services), messages_);
  }

  // The sentence of the contents page that names the Help button; "" when
  // none does.
  static std::string HelpButtonSentence() {
    const std::string page = PageText("index.html");
    // The sentence runs from the last full stop before the button's name to the next one after it.
    // In "Read on. The <b>Help</b> button opens it. End." that gives " The <b>Help</b> button
    // opens it", without its full stop. A dot inside the sentence, as in a file name, would cut it
    // short; with no stop after it, the rest of the page is taken.
    const std::size_t at = page.find("<b>Help</b> button");
    if (at == std::string::npos) return "";
    const std::size_t before = page.rfind('.', at);
    const std::size_t from = before == std::string::npos ? 0 : before + 1;
    return page.substr(from, page.find('.', at) - from);
  }
  // The contents page's links by their texts: "Misc" -> "misc.html".
  static std::map<std::string, std::string> ContentsLinks() {
    const std::string page = PageText("index.html");
    const std::regex link(R"re(<a href="([^"]+)">([^<]+)</a>)re");
    std::map<std::string, std::string> links;
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
      // When two links share a text, the later one wins.
      links[(*it)[2]] = (*it)[1];
    }
    return links;
  }

  vx::testing::TempSettingsStore settings_;
  FakeBackend backend_;
  ScriptedMessageService messages_;
  ResourceClasses classes_;
  vx::testing::TempQueueFolder queue_;  // no calendar file, which is all these tests need
  // Declared before views_, which is built on it.
  QueueTables tables_{settings_.settings()};
  QueueViews views_{tables_};
  const SystemClock clock_;
};

// A dialog's own help: a Help button, and F1 on the dialog itself.
bool HasHelpButton(const QWidget& dialog) {
  for (const QPushButton* button : dialog.findChildren<QPushButton*>()) {
    // The '&' that marks the shortcut letter is dropped from a copy of the text, so "&Help"
    // matches too.
    if (button->text().remove('&') == QStringLiteral("Help")) return true;
  }
  return false;
}
bool HasF1(const QWidget& dialog) {
  for (const QShortcut* shortcut : dialog.findChildren<QShortcut*>()) {
    // Just QShortcut objects are seen; a dialog that handled F1 in its own key event would count
    // as having none.
    if (shortcut->key() == QKeySequence(Qt::Key_F1)) return true;
  }
  return false;
}

TEST_F(ManualHelpPromiseTest, DialogsHaveHelpExactlyWhereTheContentsSayAndItOpensTheShownPage) {
  const std::string promise = HelpButtonSentence();
  ASSERT_FALSE(promise.empty()) << "the contents do not say where help is";
  QtHelpWindow help(HelpFolder(), messages_, nullptr);
  std::unique_ptr<OptionsDialog> options = Options(help);
  TaskPropertiesWindow properties(TaskPropertiesServices(tables_, clock_), messages_);
  struct Dialog {
    const char* named;  // as the manual names it
    QWidget* widget;
  };
  for (const Dialog& dialog :
       {Dialog{"options dialog", options.get()}, Dialog{"task properties window", &properties}}) {
    SCOPED_TRACE(dialog.named);
    // The phrase "each dialog" in the sentence promises help for both. The checks below compare
    // for equality, so help that the manual does not mention fails as well as help that is
    // missing.
    const bool promised = promise.find(dialog.named) != std::string::npos ||
                          promise.find("each dialog") != std::string::npos;
    EXPECT_EQ(HasHelpButton(*dialog.widget), promised) << promise;
    EXPECT_EQ(HasF1(*dialog.widget), promised) << promise;
  }

  // Both open the page of the options dialog's tab shown.
  const std::map<std::string, std::string> links = ContentsLinks();
  options->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(options.get()));
  QTabWidget* tabs = options->tabs();
  for (int i = 0; i < tabs->count(); ++i) {
    const std::string caption = tabs->tabText(i).remove('&').toStdString();
    SCOPED_TRACE(caption);
    ASSERT_TRUE(links.contains(caption)) << "the contents do not link the page";
    tabs->setCurrentIndex(i);
    const std::function<void()> ways[] = {[&] { options->help_button()->click(); },
                                          [&] { QTest::keyClick(options.get(), Qt::Key_F1); }};
    for (const auto& open : ways) {
      // Goes back to the contents page before each way is tried. Without this, F1 could do nothing
      // and still pass on the page that the button had just opened.
      ASSERT_TRUE(help.ShowTopic(""));
      open();
      EXPECT_EQ(help.browser()->source().fileName().toStdString(), links.at(caption));
    }
  }
  EXPECT_TRUE(messages_.shown().empty());
}

TEST(HelpFolderTest, InstalledFolderBesideTheProgramWinsOverTheFallback) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "vx_help_prefix";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "bin");
  // Nothing is installed beside bin yet, so the fallback comes back as given. Once
  // root/share/doc/velmora/help exists, the same call finds it from root/bin, one level up.
  EXPECT_EQ(FindHelpFolder((root / "bin").string(), "fallback"), "fallback");
  std::filesystem::create_directories(root / "share/doc/velmora/help");
  EXPECT_EQ(FindHelpFolder((root / "bin").string(), "fallback"),
            (root / "share/doc/velmora/help").string());
  EXPECT_EQ(SourceTreeHelpFolder(), HelpFolder());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vx::window
