/*
 * Checks the texts of the about box, the search for the README its caption points to, and the
 * choice and start of the system information program. The searches run on real files in temporary
 * folders or on a list of paths held by the test. StartSysInfo gets a fake process runner and a
 * scripted message service, so the tests see what would be started or shown without a real process
 * or window.
 */
#include "window/about_box.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "store/settings.h"
#include "tests/support/temp_settings_store.h"
#include "tests/window/fake_process_runner.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

TEST(AboutBoxTextsTest, VersionCaptionAndUnavailableTexts) {
  EXPECT_EQ(VersionText(2, 1, 671), "Server Version 2.1.671");
  EXPECT_EQ(AboutCaption("file:///opt/velmora/share/doc/velmora/README.md"),
            "About Velmora Server -  file:///opt/velmora/share/doc/velmora/README.md");
  EXPECT_EQ(SysInfoUnavailableText("/opt/tool"),
            "System Information Is Unavailable At This Time \"/opt/tool\"");
  // With no path at all the message keeps its pair of quotes, empty.
  EXPECT_EQ(SysInfoUnavailableText(""), "System Information Is Unavailable At This Time \"\"");
}

// The caption's address names a file that is there: the installed README
// beside the program, else the source tree's for a program in a build tree.
TEST(AboutBoxTextsTest, TheProductAddressNamesAReadmeThatExists) {
  const std::string address = ProductAddress();
  ASSERT_TRUE(address.starts_with("file:///")) << address;
  EXPECT_TRUE(fs::is_regular_file(address.substr(7))) << address;
  EXPECT_EQ(AboutCaption(), AboutCaption(address));

  const fs::path root = fs::path(::testing::TempDir()) / "vx_readme_prefix";
  // The folder has a fixed name, so what an interrupted earlier run left there is removed first;
  // an old README would spoil the fallback check.
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  // The search starts from the program's folder and looks in share/doc beside it. While no README
  // is there, the fallback is returned unchanged.
  EXPECT_EQ(FindProductReadme((root / "bin").string(), "fallback"), "fallback");
  fs::create_directories(root / "share/doc/velmora");
  std::ofstream(root / "share/doc/velmora/README.md") << "Velmora\n";
  EXPECT_EQ(FindProductReadme((root / "bin").string(), "fallback"),
            (root / "share/doc/velmora/README.md").string());
  fs::remove_all(root);
}

TEST(AboutBoxTextsTest, TheSysInfoLookupTakesTheSettingThenTheKnownPrograms) {
  struct Case {
    const char* configured;
    std::set<std::string> installed;
    const char* expected;
  };
  const Case cases[] = {
      {"/opt/tool", {"/usr/bin/hardinfo2"}, "/opt/tool"},  // taken unchanged, even if missing
      {"/opt/tool", {}, "/opt/tool"},
      {"", {"/usr/bin/hardinfo2", "/usr/bin/hardinfo"}, "/usr/bin/hardinfo2"},
      {"", {"/usr/bin/hardinfo"}, "/usr/bin/hardinfo"},
      {"", {}, ""},
  };
  // The lambda stands in for the check whether a file exists, so the result does not depend on
  // what this machine has installed. With no setting, hardinfo2 is preferred over hardinfo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FindSysInfoProgram(c.configured,
                                 [&](const std::string& path) { return c.installed.count(path); }),
              c.expected);
  }
}

// Holds a settings store, a fake runner and a scripted message service, together with one real
// executable file.
class StartSysInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-about-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    program_ = dir_ + "/sysinfo";
    // The file must exist and be executable even though the runner is a fake, because StartSysInfo
    // examines the path before it asks for a start.
    std::ofstream(program_) << "#!/bin/true\n";
    ::chmod(program_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Configure(const std::string& path) {
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "SysInfoPath", path),
              0);
  }

  testing::TempSettingsStore settings_;
  testing::FakeProcessRunner runner_;
  ScriptedMessageService messages_;
  std::string dir_;
  std::string program_;
};

TEST_F(StartSysInfoTest, AConfiguredProgramIsStartedWithoutWaiting) {
  Configure(program_);
  StartSysInfo(settings_.settings(), runner_, messages_);
  ASSERT_EQ(runner_.starts.size(), 1u);
  EXPECT_EQ(runner_.starts[0].program, program_);
  EXPECT_TRUE(runner_.starts[0].arguments.empty());
  // starts and runs are recorded apart; an entry in runs would mean that the box waits for the
  // program to end.
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(StartSysInfoTest, WhatCannotBeStartedGivesTheMessageNamingThePath) {
  struct Case {
    const char* name;
    std::string configured;
    bool start_succeeds;
  };
  const std::string missing = dir_ + "/missing";
  const std::string not_executable = dir_ + "/plain";
  std::ofstream(not_executable) << "x";
  ::chmod(not_executable.c_str(), 0644);
  // The first three paths are refused before the runner is asked, even though a start would
  // succeed. A folder normally has execute permission too, so permission alone does not rule it
  // out. The last path is fine and only the start itself fails.
  const Case cases[] = {
      {"a folder is never started", dir_, true},
      {"missing", missing, true},
      {"not executable", not_executable, true},
      {"start fails", program_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.configured);
    runner_.start_succeeds = c.start_succeeds;
    // The runner is shared by the cases, so its record is cleared to count the starts of this case
    // alone.
    runner_.starts.clear();
    ScriptedMessageService messages;
    StartSysInfo(settings_.settings(), runner_, messages);
    // The one row whose start fails is also the one that reaches the runner, so the flag gives the
    // expected count: one attempt there, none elsewhere.
    EXPECT_EQ(runner_.starts.size(), c.start_succeeds ? 0u : 1u);
    EXPECT_EQ(messages.shown(), std::vector<std::string>{SysInfoUnavailableText(c.configured)});
  }
}

}  // namespace
}  // namespace vx::window
