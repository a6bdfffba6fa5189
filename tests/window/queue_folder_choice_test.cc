/*
 * Checks the choice of the queue folder, from the text in the folder box to the stored ServPath
 * setting. Accept checks the text, makes the folder, shares it through Samba's net program if the
 * box is ticked, and stores the path with a closing separator. A refused or impossible folder
 * keeps the old setting, while a failed share is only reported. Folders are really made below a
 * temporary directory, but net is replaced by a fake runner that records its calls.
 */
#include "window/queue_folder_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/queue_folders.h"
#include "engine/server_start.h"
#include "store/settings.h"
#include "tests/support/temp_settings_store.h"
#include "tests/window/fake_process_runner.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

class QueueFolderChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-qfc-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // holds the real name afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string ServPath() const {
    // "?" is the default given for a missing value, so getting it back means that nothing has been
    // stored.
    return settings_.settings().ReadServerSetting(kSectionServerSettings, "ServPath", "?");
  }
  // A choice whose share box is as given, with the folder box set to folder.
  QueueFolderChoice Choice(const std::string& folder, bool share) {
    QueueFolderChoice choice(settings_.settings(), runner_, messages_);
    choice.set_folder_text(folder);
    choice.set_share_ticked(share);
    return choice;
  }
  // The text of the share box for net's result.
  std::string ShareBox(const std::string& why) const {
    // Built from the real computer name, since the message names the share by its network path.
    return "Share \"//" + engine::GetCompName() +
           "/$JQ\" is not available!\n\nMake sure that domain controller is available!\n\n" + why;
  }

  testing::TempSettingsStore settings_;
  // Records each run and answers with its `result`, so no test changes the shares of the computer.
  testing::FakeProcessRunner runner_;
  ScriptedMessageService messages_;
  std::string dir_;
};

TEST_F(QueueFolderChoiceTest, OpensWithTheStoredFolderOrTheDefaultAndTheShareBoxTicked) {
  QueueFolderChoice fresh(settings_.settings(), runner_, messages_);
  // The default is shown only; it is not stored by opening the dialog.
  EXPECT_EQ(fresh.folder_text(), "/var/spool/velmora");
  EXPECT_TRUE(fresh.share_ticked());

  ASSERT_EQ(
      settings_.settings().SaveServerSetting(kSectionServerSettings, "ServPath", "/srv/queue/"), 0);
  QueueFolderChoice stored(settings_.settings(), runner_, messages_);
  EXPECT_EQ(stored.folder_text(), "/srv/queue/");
}

TEST_F(QueueFolderChoiceTest, BrowseReplacesTheFolderOnlyWithAChosenFolder) {
  QueueFolderChoice choice = Choice("/srv/queue", false);
  // An empty result stands for a folder dialog closed without a choice.
  choice.ApplyBrowseResult("");
  EXPECT_EQ(choice.folder_text(), "/srv/queue");
  choice.ApplyBrowseResult("/data/q");
  EXPECT_EQ(choice.folder_text(), "/data/q");
  // Cancel after Browse: the dialog is dropped without Accept.
  EXPECT_EQ(ServPath(), "?");
}

TEST_F(QueueFolderChoiceTest, OkMakesADeepFolderLevelByLevelAndStoresItWithASeparator) {
  const std::string folder = dir_ + "/a/b/c/d";
  QueueFolderChoice choice = Choice(folder, false);

  ASSERT_TRUE(choice.Accept());
  EXPECT_TRUE(fs::is_directory(folder));
  // The separator is added to the box as well as to the stored value.
  EXPECT_EQ(choice.folder_text(), folder + "/");
  EXPECT_EQ(ServPath(), folder + "/");
  EXPECT_TRUE(runner_.runs.empty()) << "no share with the box cleared";
  EXPECT_TRUE(messages_.shown().empty());
  struct stat made {};
  ASSERT_EQ(::stat(folder.c_str(), &made), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly read, write
  // and search for the owner and nothing for others.
  EXPECT_EQ(made.st_mode & 07777, 0700u) << "the queue folder itself is the server's";
}

TEST_F(QueueFolderChoiceTest, OkMakesAtMostTwentyOneLevels) {
  // dir_ is two levels below "/".
  std::string deepest_made = dir_;
  // Starting from two levels, the loop adds l3 to l21, which makes 21 levels in all; one more,
  // l22, has to be refused.
  for (int level = 3; level <= 21; ++level) deepest_made += "/l" + std::to_string(level);
  EXPECT_TRUE(Choice(deepest_made, false).Accept());

  QueueFolderChoice too_deep = Choice(deepest_made + "/l22", false);
  EXPECT_FALSE(too_deep.Accept());
  EXPECT_FALSE(fs::exists(deepest_made + "/l22"));
}

TEST_F(QueueFolderChoiceTest, OkSharesThroughSambaWithOneArgumentPerItem) {
  // The blank, quotes and semicolon would break up a shell command line; here the path must arrive
  // as one unchanged argument.
  const std::string folder = dir_ + "/with blank \"quoted\"; rm -rf x";
  QueueFolderChoice choice = Choice(folder + "/", true);

  ASSERT_TRUE(choice.Accept());
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].program, "net");
  // net gets the folder without the closing separator, although the box and the setting keep it.
  // The dollar sign of the share name is passed literally.
  EXPECT_EQ(runner_.runs[0].arguments,
            (std::vector<std::string>{"usershare", "add", "$JQ", folder,
                                      "Velmora Server queue folder", "Everyone:F", "guest_ok=n"}));
  EXPECT_EQ(runner_.runs[0].limit, std::chrono::milliseconds(10000));
  EXPECT_TRUE(messages_.shown().empty());
  EXPECT_EQ(ServPath(), folder + "/");
}

TEST_F(QueueFolderChoiceTest, AFailedShareIsReportedAndTheFolderStillAccepted) {
  struct Case {
    const char* name;
    ProcessResult result;
    std::string why;
  };
  // The product's two lines, then a line of the project's own that says
  // in plain words what failed and what to do.
  const Case cases[] = {
      {"no samba",
       {false, false, -1, "", "net: No such file or directory"},
       "Samba's net program is not installed, so the folder cannot be shared: install Samba "
       "to share it."},
      {"usershares disabled",
       {true, true, 255, "net usershare: usershares are currently disabled\n", ""},
       "Samba's user shares are not enabled on this computer: set \"usershare path\" and "
       "\"usershare max shares\" in smb.conf to share the folder."},
      {"no usershare folder",
       {true, true, 255,
        "net usershare: cannot open usershare directory /var/lib/samba/usershares. Error No "
        "such file or directory\nPlease ask your system administrator to enable user sharing.\n",
        ""},
       "Samba's user shares are not enabled on this computer: set \"usershare path\" and "
       "\"usershare max shares\" in smb.conf to share the folder."},
      {"name taken",
       {true, true, 255, "net usershare add: share name $JQ is already in use\n", ""},
       "The share name $JQ is taken on this computer: remove that share (or rename it) and "
       "choose OK again."},
      {"other refusal",
       {true, true, 255, "net usershare add: cannot share\n", ""},
       "Samba's net did not make the share: net usershare add: cannot share"},
      {"silent failure",
       {true, true, 2, "", ""},
       "Samba's net did not make the share: it ended with exit code 2."},
      {"hung",
       {true, false, 137, "", ""},
       "Samba's net did not make the share: it did not end within 10 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts what net returns; its output, start error or exit code decides which
    // advice the message gives.
    runner_.result = c.result;
    ScriptedMessageService messages;
    QueueFolderChoice choice(settings_.settings(), runner_, messages);
    choice.set_folder_text(dir_ + "/q");
    // The folder exists from the second case on, so this also shows that an existing folder is
    // accepted.
    EXPECT_TRUE(choice.Accept());
    ASSERT_EQ(messages.shown().size(), 1u);
    EXPECT_EQ(messages.shown()[0], ShareBox(c.why));
    EXPECT_EQ(ServPath(), dir_ + "/q/");
  }
}

TEST_F(QueueFolderChoiceTest, UnacceptableTextsAreRefusedBeforeAnythingIsMadeOrShared) {
  const std::string relative = "relative-queue-" + std::to_string(::getpid());
  // Covers an empty and a relative path, the root, system folders and a line break within a name.
  // The last would be a valid file name on Linux but is refused all the same.
  const std::string texts[] = {"", relative, "/", "/etc", "/var/spool", dir_ + "/line\nbreak"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ScriptedMessageService messages;
    QueueFolderChoice choice(settings_.settings(), runner_, messages);
    choice.set_folder_text(text);
    EXPECT_FALSE(choice.Accept());
    // The text stays as typed, without an added separator; the separator is added only once a text
    // has passed these checks.
    EXPECT_EQ(choice.folder_text(), text) << "an empty text never becomes \"/\"";
    ASSERT_EQ(messages.shown().size(), 1u);
    EXPECT_EQ(messages.shown()[0], "Cannot change queue folder.\n\nPlease choose another path.");
  }
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_FALSE(fs::exists(relative));
  EXPECT_FALSE(fs::exists(dir_ + "/line\nbreak"));
  EXPECT_EQ(ServPath(), "?");
}

TEST_F(QueueFolderChoiceTest, AFolderThatCannotBeMadeKeepsTheDialogOpenWithTheSeparator) {
  // A regular file stands where a parent folder is needed, so the path passes the text checks and
  // fails only when the folder is made.
  std::ofstream(dir_ + "/file") << "x";
  const std::string folder = dir_ + "/file/sub";
  QueueFolderChoice choice = Choice(folder, false);

  EXPECT_FALSE(choice.Accept());
  // Unlike a text refused at once, this one already has its separator when making the folder
  // fails.
  EXPECT_EQ(choice.folder_text(), folder + "/");
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_EQ(messages_.shown()[0], "Cannot change queue folder.\n\nPlease choose another path.");
  EXPECT_EQ(ServPath(), "?");
}

}  // namespace
}  // namespace vx::window
