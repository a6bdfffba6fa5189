/*
 * Checks the desktop entry that starts the server at login: its path, exact text, file mode,
 * replacement, deletion and error codes. The fixture points XDG_CONFIG_HOME into a new folder
 * under /tmp, so the entry of the person who runs the tests is left alone. Tests that need another
 * environment put further ScopedEnv objects on top, and these undo their changes in reverse order.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vx {
namespace {

// Sets an environment variable (nothing: unsets it) for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> saved_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-autostart-XXXXXX";
    // mkdtemp writes the final name into the array, so root_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    config_.emplace("XDG_CONFIG_HOME", root_ + "/config");
  }
  void TearDown() override {
    config_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string EntryFolder() const { return root_ + "/config/autostart"; }
  std::string Entry() const { return EntryFolder() + "/velmora-server.desktop"; }

  std::string root_;
  // Optional because its value depends on root_, which is known only in SetUp.
  std::optional<ScopedEnv> config_;
};

TEST_F(AutoStartTest, EntryIsWrittenWholeAndDeleted) {
  EXPECT_EQ(AutoStartEntryPath(), Entry());
  ASSERT_EQ(SetAutoStartEntry(true, "/opt/velmora/bin"), 0);
  EXPECT_EQ(ReadFile(Entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velmora Server\n"
            "Exec=\"/opt/velmora/bin/VxServ\" LOGON\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat info;
  ASSERT_EQ(::stat(Entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A rewrite replaces the file and leaves no temporary file behind.
  ASSERT_EQ(SetAutoStartEntry(true, "/srv/other"), 0);
  EXPECT_NE(ReadFile(Entry()).find("Exec=\"/srv/other/VxServ\" LOGON\n"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(EntryFolder()),
                          std::filesystem::directory_iterator()),
            1);

  EXPECT_EQ(SetAutoStartEntry(false, "/srv/other"), 0);
  EXPECT_FALSE(std::filesystem::exists(Entry()));
  EXPECT_EQ(SetAutoStartEntry(false, ""), 0) << "no entry to delete is no failure";
}

TEST(AutoStartEntryText, ExecLineKeepsAnyFolderNameIntact) {
  // Each layer the reader undoes (string escapes, quoting, "%" codes) gets
  // its escape, so the program receives the folder as it is.
  const struct {
    const char* folder;
    // Raw strings show the bytes of the file. A quote in the folder name takes a backslash for the
    // quoting, and the string layer doubles that backslash, which makes two before the quote. A
    // backslash becomes two and then four. "%" is doubled, and a newline needs only the string
    // escape.
    const char* exec;
  } cases[] = {
      {"/opt/velmora", R"(Exec="/opt/velmora/VxServ" LOGON)"},
      {"/opt/a b", R"(Exec="/opt/a b/VxServ" LOGON)"},
      {"/opt/a\"b", R"(Exec="/opt/a\\"b/VxServ" LOGON)"},
      {"/opt/a$b", R"(Exec="/opt/a\\$b/VxServ" LOGON)"},
      {"/opt/a`b", R"(Exec="/opt/a\\`b/VxServ" LOGON)"},
      {"/opt/a\\b", R"(Exec="/opt/a\\\\b/VxServ" LOGON)"},
      {"/opt/100%", R"(Exec="/opt/100%%/VxServ" LOGON)"},
      {"/opt/a\nb", R"(Exec="/opt/a\nb/VxServ" LOGON)"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(AutoStartEntryText(c.folder).find(std::string(c.exec) + "\n"), std::string::npos)
        << c.folder << "\n"
        << AutoStartEntryText(c.folder);
  }
}

TEST_F(AutoStartTest, PathFallsBackToTheHomeFolder) {
  ScopedEnv home("HOME", root_ + "/home");
  {
    // A relative path in XDG_CONFIG_HOME is ignored, as if the variable were not set.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(AutoStartEntryPath(), root_ + "/home/.config/autostart/velmora-server.desktop");
  }
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  // Nothing below root_ + "/home" exists yet, so the call has to create the whole chain of
  // folders.
  ASSERT_EQ(SetAutoStartEntry(true, "/opt/v"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/home/.config/autostart/velmora-server.desktop"));

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(AutoStartEntryPath(), "");
  // Without either variable there is no path to write to, which is reported as ENOENT.
  EXPECT_EQ(SetAutoStartEntry(true, "/opt/v"), ENOENT);
}

TEST_F(AutoStartTest, FailuresAreReported) {
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/config"));
  // A plain file in the folder's place makes the call fail for root too, which a lack of
  // permission would not.
  std::ofstream(EntryFolder()) << "a file where the folder belongs";
  EXPECT_EQ(SetAutoStartEntry(true, "/opt/v"), ENOTDIR);
  // Switching on needs a program folder, while deleting the entry accepts an empty one.
  EXPECT_EQ(SetAutoStartEntry(true, ""), EINVAL);
}

}  // namespace
}  // namespace vx
