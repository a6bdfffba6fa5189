/*
 * Checks the command that moves the server to another queue folder, using real temporary folders
 * and a fake engine. The fake holds a real server state, so paths, log and calendar follow the
 * root, while its fields make the loading, the lock or the folder check fail on demand. A test
 * sets the folder to be chosen, runs SetQueueFolder, then looks at the result, the ServPath
 * setting, the folders, the messages and what the fake recorded. After a refusal, the setting and
 * the engine's paths must name the old folder again.
 */
#include "window/set_queue_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/queue_folders.h"
#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/non_working_days.h"
#include "store/settings.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_settings_store.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;

using testing::ReadBytes;
using testing::WriteBytes;

// The engine as the command sees it: the dialog stores ServPath, which is
// opened as the queue root the calendar reads through, the folders are made
// plainly, and each save records the data folder it went to.
class FakeQueueEngine final : public QueueFolderEngine {
 public:
  // state is built from clock and random, so both must stay declared before it.
  explicit FakeQueueEngine(ServerSettings settings) : state(clock, random, settings) {
    // Done in the body because queue_fs is declared after state and exists only by now. The
    // calendar is given its address, and LoadServPath reopens that same object for each new root.
    state.calendar.Repoint(&queue_fs);
  }

  std::string ChooseQueueFolder() override {
    if (!chosen.empty()) {
      // The new path is stored before anything has been checked, so a refused change has to write
      // the old one back.
      state.settings.SaveServerSetting(kSectionServerSettings, "ServPath", chosen);
    }
    return chosen;
  }
  bool LoadServPath() override {
    // The paths switch to the stored root even when this method goes on to return false. With
    // loads set to false, the caller is therefore left with changed paths to undo.
    engine::SetQueueRoot(state,
                         state.settings.ReadServerSetting(kSectionServerSettings, "ServPath", ""));
    if (!state.paths.root.empty() && QueueFs::Open(state.paths.root, &queue_fs).ok()) {
      // Comes after queue_fs is open on the new root, so that the calendar's next answer is drawn
      // from there.
      state.calendar.Forget();
    }
    return !state.paths.root.empty() && fs::is_directory(state.paths.root) && loads;
  }
  bool LockQueue(std::string* why) override {
    if (!lock_refusal.empty()) *why = lock_refusal;
    locked = lock_refusal.empty();
    return locked;
  }
  bool CheckQueueFolders(std::string_view root) override {
    for (const char* sub : {"$InQ", "$JobQ", "$JobR", "$Data"}) {
      // The root must end in a slash, since the names are appended directly: "/tmp/x/new/" gives
      // "/tmp/x/new/$InQ". The folders are made even when checks is false.
      fs::create_directories(std::string(root) + sub);
    }
    return checks;
  }
  bool MoveQueue(std::string*) override {
    moved_to = state.paths.root;
    return true;
  }
  void KeepQueue() override { locked = false; }
  bool SaveQueueDatabase() override {
    // Records the data folder in force at the moment of the call, so the order of entries shows
    // which save came before the switch.
    saved_to.push_back(state.paths.data_folder);
    return true;
  }

  engine::ServerState& server_state() override { return state; }

  SystemClock clock;
  SystemRandom random;
  engine::ServerState state;
  QueueFs queue_fs;    // the queue root last loaded, as the engine holds it open
  std::string chosen;  // what the dialog gives and stores ("": cancelled)
  bool loads = true;
  bool checks = true;
  std::string lock_refusal;  // why another server holds the new queue ("": none does)
  bool locked = false;       // the new queue's lock is held
  std::string moved_to;      // the root the tasks were moved onto
  std::vector<std::string> saved_to;
};

class SetQueueFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-sqf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = dir_ + "/old/";
    new_ = dir_ + "/new/";
    // Only the old queue gets its subfolders. The new folder starts bare, which lets the tests see
    // what the command creates there.
    for (const char* sub : {"$InQ", "$JobQ", "$JobR", "$Data"}) fs::create_directories(old_ + sub);
    fs::create_directories(new_);
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "ServPath", old_), 0);
    // Reads the root from the setting, so ServPath has to be stored first.
    ASSERT_TRUE(engine_.LoadServPath());
  }
  void TearDown() override {
    engine::SetQueueRoot(engine_.state, "");
    fs::remove_all(dir_);
  }

  // Takes the engine as a parameter because the test of unusable folders runs on engines of its
  // own.
  void ExpectInOldFolder(const FakeQueueEngine& engine) {
    EXPECT_EQ(settings_.settings().ReadServerSetting(kSectionServerSettings, "ServPath", ""), old_);
    EXPECT_EQ(engine.state.paths.root, old_);
    EXPECT_EQ(engine.state.paths.input_folder, old_ + "$InQ/");
    EXPECT_EQ(engine.state.paths.data_folder, old_ + "$Data/");
    EXPECT_EQ(engine.state.log.path(), old_ + "$Data/SrvLog.txt");
  }

  testing::TempSettingsStore settings_;
  FakeQueueEngine engine_{settings_.settings()};
  ScriptedMessageService messages_;
  std::string dir_;
  std::string old_;
  std::string new_;
};

TEST_F(SetQueueFolderTest, ACancelledDialogChangesAndSavesNothing) {
  // A cancelled dialog gives kUnchanged; kKept is for a chosen folder that was refused.
  EXPECT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_),
            QueueFolderChange::kUnchanged);
  EXPECT_TRUE(engine_.saved_to.empty());
  ExpectInOldFolder(engine_);
}

TEST_F(SetQueueFolderTest, TheQueueIsSavedInTheOldFolderThenInTheNewOne) {
  engine_.chosen = new_;
  EXPECT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_), QueueFolderChange::kChanged);
  EXPECT_EQ(engine_.saved_to, (std::vector<std::string>{old_ + "$Data/", new_ + "$Data/"}));
  EXPECT_EQ(engine_.state.paths.root, new_);
  EXPECT_EQ(engine_.state.paths.input_folder, new_ + "$InQ/");
  // MoveQueue records the current root, so this also shows that the root was switched before the
  // tasks were moved.
  EXPECT_EQ(engine_.moved_to, new_);
  EXPECT_TRUE(engine_.locked);
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(SetQueueFolderTest, AQueueServedByAnotherServerIsNotTouched) {
  engine_.chosen = new_;
  engine_.lock_refusal = "The queue folder \"" + new_ +
                         "\" is served by another Velmora Server "
                         "(process 42).";
  EXPECT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_), QueueFolderChange::kKept);
  ExpectInOldFolder(engine_);
  // The fake makes $Data in CheckQueueFolders, so its absence shows that the lock is asked for
  // before the folders are checked.
  EXPECT_FALSE(fs::exists(new_ + "$Data")) << "nothing is made in a queue another server serves";
  EXPECT_TRUE(engine_.moved_to.empty());
  EXPECT_EQ(messages_.shown(),
            std::vector<std::string>{"Cannot change queue folder.\n\n" + engine_.lock_refusal +
                                     "\n\nThe queue stays in \"" + old_ + "\"."});
}

TEST_F(SetQueueFolderTest, ClassesAndCalendarGoAlongToANewFolderThatLacksThem) {
  WriteBytes(old_ + "$Data/Classes.dat", "classes\r\n");
  WriteBytes(old_ + "$JobQ/NonWork.dat", "\"2026-12-25\"\r\n");
  engine_.chosen = new_;

  // The new folder has no $Data or $JobQ yet, so the folder check has to make them before the two
  // files can be copied.
  ASSERT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_), QueueFolderChange::kChanged);
  EXPECT_EQ(ReadBytes(new_ + "$Data/Classes.dat"), "classes\r\n");
  EXPECT_EQ(ReadBytes(new_ + "$JobQ/NonWork.dat"), "\"2026-12-25\"\r\n");
  EXPECT_EQ(ReadBytes(old_ + "$Data/Classes.dat"), "classes\r\n") << "the old files stay";
}

// A link in the old folder is not followed into the new one: what it points
// at (any file the server, as root, could read) is not copied, and the
// refusal is logged.
TEST_F(SetQueueFolderTest, ALinkInTheOldFolderIsNotCopiedThrough) {
  WriteBytes(dir_ + "/secret", "not for the queue\r\n");
  fs::create_symlink(dir_ + "/secret", old_ + "$Data/Classes.dat");
  WriteBytes(old_ + "$JobQ/NonWork.dat", "\"2026-12-25\"\r\n");
  engine_.chosen = new_;

  ASSERT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_), QueueFolderChange::kChanged);
  // symlink_status looks at the name itself without following it, so a copied link would be
  // noticed even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_ + "$Data/Classes.dat")));
  // One refused copy neither stops the next one nor fails the change as a whole.
  EXPECT_EQ(ReadBytes(new_ + "$JobQ/NonWork.dat"), "\"2026-12-25\"\r\n");
  const std::string log = ReadBytes(new_ + "$Data/SrvLog.txt");
  EXPECT_NE(log.find("Error occurred while copying \"" + old_ + "$Data/Classes.dat\" to \"" + new_ +
                     "$Data/Classes.dat\"!"),
            std::string::npos)
      << log;
}

TEST_F(SetQueueFolderTest, ANewFolderKeepsItsOwnClassesAndCalendarWhichThenCount) {
  WriteBytes(old_ + "$Data/Classes.dat", "old classes\r\n");
  WriteBytes(old_ + "$JobQ/NonWork.dat", "\"2026-12-25\"\r\n");
  for (const char* sub : {"$Data", "$JobQ"}) fs::create_directories(new_ + sub);
  WriteBytes(new_ + "$Data/Classes.dat", "new classes\r\n");
  // The calendars differ by a day. 24 December 2026 is a Thursday and appears only in the new
  // file, so the calendar check below cannot pass on the old file or on a weekend.
  WriteBytes(new_ + "$JobQ/NonWork.dat", "\"2026-12-24\"\r\n");
  engine_.chosen = new_;

  ASSERT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_), QueueFolderChange::kChanged);
  EXPECT_EQ(ReadBytes(new_ + "$Data/Classes.dat"), "new classes\r\n");
  EXPECT_EQ(ReadBytes(new_ + "$JobQ/NonWork.dat"), "\"2026-12-24\"\r\n");
  using namespace std::chrono;
  const DateTime christmas_eve{local_days{year{2026} / December / 24}};
  EXPECT_TRUE(engine_.state.calendar.IsNonWorkingDay(christmas_eve))
      << "the calendar reads the new folder's file";
}

TEST_F(SetQueueFolderTest, AnUnusableFolderGivesTheOldOneBackAndTheServerGoesOn) {
  struct Case {
    const char* name;
    bool loads;
    bool checks;
  };
  for (const Case c : {Case{"load fails", false, true}, Case{"check fails", true, false}}) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case keeps the recorded saves and moves apart. The settings store is
    // shared, so the second case starts properly only if the first one put ServPath back.
    FakeQueueEngine engine(settings_.settings());
    ASSERT_TRUE(engine.LoadServPath());
    engine.chosen = new_;
    // Set only after the first load, which has to succeed to put the engine in the old folder.
    engine.loads = c.loads;
    engine.checks = c.checks;
    ScriptedMessageService messages;

    EXPECT_EQ(SetQueueFolder(engine, settings_.settings(), messages), QueueFolderChange::kKept);
    ExpectInOldFolder(engine);
    EXPECT_FALSE(engine.locked) << "the new queue's lock is given up";
    EXPECT_TRUE(engine.moved_to.empty());
    EXPECT_EQ(engine.saved_to, std::vector<std::string>{old_ + "$Data/"})
        << "saved before the change, never into the refused folder";
    // No reason is given here, so the heading and the closing sentence are separated by a single
    // blank line.
    EXPECT_EQ(messages.shown(),
              std::vector<std::string>{"Cannot change queue folder.\n\nThe queue stays in \"" +
                                       old_ + "\"."});
  }
}

TEST_F(SetQueueFolderTest, FilesLeftInTheOldInputFolderAreLogged) {
  WriteBytes(old_ + "$InQ/Velmora.ctf", "made");
  engine_.chosen = new_;
  ASSERT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_), QueueFolderChange::kChanged);
  EXPECT_EQ(ReadBytes(new_ + "$Data/SrvLog.txt").find("are not submitted"), std::string::npos)
      << "the folder's own creation file is no waiting file";

  // The roles are now reversed: new_ is the folder being left, and job.tsk is the file waiting in
  // it. The notice goes to the log of the folder moved to, so it is read from old_.
  WriteBytes(new_ + "$InQ/job.tsk", "task");
  engine_.chosen = old_;
  ASSERT_EQ(SetQueueFolder(engine_, settings_.settings(), messages_), QueueFolderChange::kChanged);
  const std::string log = ReadBytes(old_ + "$Data/SrvLog.txt");
  EXPECT_NE(log.find("Files left in \"" + new_ + "$InQ/\" are not submitted; move them to \"" +
                     old_ + "$InQ/\"."),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vx::window
