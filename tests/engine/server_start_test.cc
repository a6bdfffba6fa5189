/*
 * Checks how the server process reads its start arguments, describes itself and its machine, and
 * applies its stored start-up settings. The plain tests call free functions whose results depend
 * on the arguments or on the running process. The settings tests share a fixture that gives each
 * one its own store and its own XDG_CONFIG_HOME: a test writes a server setting, runs the function
 * that applies it, then reads back the Winlogon values or the autostart file. That variable
 * belongs to the whole process, so the fixture puts it back afterwards.
 */
#include "engine/server_start.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runner_process.h"
#include "store/settings.h"
#include "tests/support/run_as_nobody.h"
#include "tests/support/temp_settings_store.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

// Registration is found anywhere in the joined text and in either letter case, so even the path
// /opt/registercom/data asks for it. A logon start needs the whole text to be LOGON, again in
// either case: one more argument or a leading space turns it off.
TEST(ServerStartTest, ArgumentsDecideRegistrationAndLogonStarts) {
  const struct {
    std::vector<const char*> arguments;
    const char* text;
    bool registration;
    bool logon;
  } cases[] = {
      {{}, "", false, false},
      {{"/registercom"}, "/registercom", true, false},
      {{"x", "/RegisterCOM", "y"}, "x /RegisterCOM y", true, false},
      {{"/opt/registercom/data"}, "/opt/registercom/data", true, false},
      {{"logon"}, "logon", false, true},
      {{"LoGoN"}, "LoGoN", false, true},
      {{"LOGON", "x"}, "LOGON x", false, false},
      {{" LOGON"}, " LOGON", false, false},
  };
  for (const auto& c : cases) {
    // ArgumentText leaves out the program name, so one must stand first: VxServ, x, /RegisterCOM,
    // y gives "x /RegisterCOM y", and VxServ alone gives an empty text.
    std::vector<const char*> argv{"VxServ"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string text = ArgumentText(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(AsksRegistration(text), c.registration) << text;
    EXPECT_EQ(IsLogonStart(text), c.logon) << text;
  }
}

TEST(ServerStartTest, SystemKindAndCaption) {
  EXPECT_EQ(GetOSKind(), 6);
  EXPECT_TRUE(IsWinNT());
  EXPECT_EQ(VersionCaption(), "Velmora Server 1.0");
}

TEST(ServerStartTest, ErrorTextsAndComputerName) {
  EXPECT_EQ(GetApiErrorText(ENOENT), std::strerror(ENOENT));
  for (int unknown : {-1, 4000, 1 << 20}) EXPECT_EQ(GetApiErrorText(unknown), "") << unknown;

  // The name differs from machine to machine, so only its shape is checked: 1 to 15 characters, no
  // dot and no lower-case ASCII letter.
  const std::string name = GetCompName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

TEST(ServerStartTest, ProgramFolderHoldsTheRunningProgram) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_NE(folder.back(), '/');
  EXPECT_TRUE(fs::exists(folder + "/engine_tests"));
  EXPECT_EQ(DefaultRunnerPath(), folder + "/VxJob");
}

// A private settings store and autostart folder.
class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root the configuration folder would become /config, so the test stops before
    // the variable is touched.
    ASSERT_FALSE(store_.root().empty());
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // that follows.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (store_.root() + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_config_) {
      ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  void Setting(std::string_view name, std::string_view value) {
    ASSERT_EQ(store_.settings().SaveServerSetting(kSectionServerSettings, name, value), 0);
  }
  // A Winlogon value, or "<missing>".
  std::string Winlogon(std::string_view name) const {
    SettingsKey key;
    // Stays in place when the key does not open or the value is absent, so a test can tell an
    // absent value from an empty one.
    std::string value = "<missing>";
    if (store_.settings().OpenKey(Hive::kLocalMachine, kWinlogonKeyPath, &key) == 0) {
      QueryValueEx(key, name, &value);
    }
    return value;
  }
  std::string AutoStartEntry() const {
    return store_.root() + "/config/autostart/velmora-server.desktop";
  }

  testing::TempSettingsStore store_;
  std::optional<std::string> saved_config_;
};

TEST_F(ServerSettingsTest, RegistryWriteTestPassesOnAWritableStore) {
  ScriptedMessageService messages;
  EXPECT_TRUE(TestRegistryWrite(store_.settings(), messages));
  EXPECT_EQ(store_.settings().ReadServerSetting(kSectionServerSettings, "TVal", ""), "2");
  EXPECT_TRUE(messages.shown().empty());
}

TEST_F(ServerSettingsTest, RegistryWriteTestFailsOnAReadOnlyStore) {
  // Seeded so that the last check can show the failed write left the old value alone; a passing
  // write test leaves "2".
  Setting("TVal", "1");
  // Everyone may read the store, nobody may write it.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(store_.root())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0555) : fs::perms(0444));
  }
  // The recursive walk visits what is below the root but not the root itself, which therefore
  // needs its own call.
  fs::permissions(store_.root(), fs::perms(0555));
  // Returns its findings as numbers instead of asserting, so the same lambda serves both the
  // direct call and RunAsNobody: first whether the write test passed, then whether exactly the
  // failure text was shown.
  const auto probe = [settings = store_.settings()] {
    ScriptedMessageService messages;
    const bool passed = TestRegistryWrite(settings, messages);
    const bool boxed =
        messages.shown() == std::vector<std::string>{std::string(kRegistryWriteFailedText)};
    return std::vector<int>{passed, boxed};
  };
  // Root writes whatever the modes say, so the test runs as nobody then.
  const std::vector<int> seen = ::geteuid() == 0 ? testing::RunAsNobody(probe) : probe();
  // The modes come back before any fatal assertion, which would leave the test early with a tree
  // that cannot be deleted.
  fs::permissions(store_.root(), fs::perms::owner_all);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(store_.root())) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]);
  EXPECT_TRUE(seen[1]) << "the write failure box";
  EXPECT_EQ(store_.settings().ReadServerSetting(kSectionServerSettings, "TVal", ""), "1");
}

TEST_F(ServerSettingsTest, AutoLogonOnKeepsTheAccountAndOffClearsIt) {
  ASSERT_EQ(store_.settings().SetAutoLogon(0, "ann", "LAB", ""), 0);
  Setting("LogonEn", "1");
  ApplyAutoLogonSetting(store_.settings());
  EXPECT_EQ(Winlogon("AutoAdminLogon"), "1");
  EXPECT_EQ(Winlogon("DefaultUserName"), "ann");
  EXPECT_EQ(Winlogon("DefaultDomainName"), "LAB");
  // Switching on adds no password value. Switching off below writes empty texts, so the same name
  // then reads "" instead of "<missing>".
  EXPECT_EQ(Winlogon("DefaultPassword"), "<missing>");

  for (const char* off : {"0", "2", "not a number"}) {
    Setting("LogonEn", off);
    ApplyAutoLogonSetting(store_.settings());
    EXPECT_EQ(Winlogon("AutoAdminLogon"), "0") << off;
    for (const char* name : {"DefaultUserName", "DefaultDomainName", "DefaultPassword"}) {
      EXPECT_EQ(Winlogon(name), "") << name;
    }
  }
}

TEST_F(ServerSettingsTest, AutoStartEntryExistsExactlyWhenStartServIsOne) {
  Setting("StartServ", "1");
  EXPECT_EQ(ApplyAutoStartSetting(store_.settings()), 1);
  std::ifstream in(AutoStartEntry(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The path is quoted, so a folder with spaces stays one word. LOGON stands outside the quotes as
  // the sole argument, the form that IsLogonStart accepts.
  EXPECT_NE(text.str().find("Exec=\"" + ProgramFolder() + "/VxServ\" LOGON\n"), std::string::npos)
      << text.str();

  // A logon start after autostart was switched off finds the entry gone.
  Setting("StartServ", "0");
  EXPECT_EQ(ApplyAutoStartSetting(store_.settings()), 0);
  EXPECT_FALSE(fs::exists(AutoStartEntry()));
  Setting("StartServ", "yes");
  EXPECT_EQ(ApplyAutoStartSetting(store_.settings()), 0) << "an unreadable flag is off";
}

}  // namespace
}  // namespace vx::engine
