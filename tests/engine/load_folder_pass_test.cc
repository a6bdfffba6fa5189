/*
 * Runs the load's folder preparation for three tasks on a real queue tree, with and without
 * reading ahead. The fixture itself plays the folder maker and file writers that the pass calls
 * through the submission context, and it notes each call in made_ and written_. A test usually
 * runs Pass() once to build the tree, changes something on disk or in the tables, and runs it
 * again to see what the difference causes. The call records and the log accumulate between passes,
 * so a test clears them when it wants only the later calls.
 */
#include "engine/load_folder_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/run_folder_roots.h"
#include "engine/task_reports.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "store/resource_classes.h"
#include "store/task_rows.h"
#include "support/engine_log.h"
#include "support/file_bytes.h"
#include "support/sample_queue.h"
#include "support/temp_settings_store.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

using testing::ReadBytes;
using testing::WriteBytes;

// Tasks under a queue root "q". The folder and file writers are the test's
// own: they do what the server's do to the files (a folder gets its
// creation file, Info.vxi its content) and record each call.
// Every case runs with each task read as it is prepared (batch 0), and with
// the tasks foreseen, their folders read ahead on worker threads in batches
// of one, two (the next batch read while one is prepared) or all.
class LoadFolderPassTest : public ::testing::TestWithParam<std::size_t>,
                           public TaskFolderMaker,
                           public RunReports,
                           public ActiveMarkerWriter,
                           public TaskInfoFile,
                           public JobNumberSource,
                           public ServerSettingsReader {
 protected:
  // The order matters: the root folder must exist before QueueFs opens it, and the columns are
  // defined before rows are added. Tasks 1 and 2 share the name "Build" and so a parent folder,
  // while task 3 has "Other" and a parent of its own.
  void SetUp() override {
    char pattern[] = "/tmp/vx-loadpass-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directories(Q(""));
    ASSERT_TRUE(QueueFs::Open(Q(""), &fs_).ok());
    tables_.DefineColumns();
    for (int number : {1, 2, 3}) {
      vx::testing::AddSampleTask(tables_, number, number == 3 ? "Other" : "Build", 1);
      const std::string key = Key(number);
      // The cell holds the absolute path, whereas Run() gives it relative to the queue root;
      // RunRel() turns one into the other.
      tables_.TaskTable().SetCell(key, "RF", Q(Run(number)));
    }
  }
  void TearDown() override { fs::remove_all(base_); }

  bool CreateTaskFolder(std::string_view, std::string_view, std::string_view path,
                        std::string_view mode) override {
    // Recorded before anything is tried, so a folder that then fails still shows up in made_. An
    // entry reads like "4 $LOCALS$/alice/Build/000001": the mode, then the path with the root
    // prefix cut off.
    made_.push_back(std::string(mode) + " " + std::string(path).substr(Q("").size()));
    std::string rel = std::string(path).substr(Q("").size());
    // A folder that already exists is accepted and only gets its creation file again, which is how
    // task 3 recovers in the test that deletes that file.
    if (!fs_.FolderExists(rel) && !fs_.MakeFolder(rel, 0700).ok()) return false;
    return fs_.ReplaceFile(JoinPath(rel, kFolderCreationFileName), "made\r\n", 0664).ok();
  }
  void WriteRunEvent(std::string_view key, std::string_view event, std::string_view, std::int32_t,
                     int) override {
    // The report is named after the task: the key's first six characters are the number, the
    // seventh separates, and the rest is the name, so task 2 gets "Build.txt".
    written_.push_back("report " + std::string(key));
    EXPECT_EQ(event, kEventWaiting);
    (void)fs_.AppendFile(RunRel(key) + "/" + std::string(key.substr(7)) + ".txt", "Waiting\r\n",
                         0660);
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  bool WriteActiveMarker(std::string_view key) override {
    written_.push_back("marker " + std::string(key));
    return fs_.ReplaceFile(RunRel(key) + "/ACTIVE.ACT", "Active Task\r\n", 0660).ok();
  }
  bool WriteTaskInfoFile(std::string_view key) override {
    written_.push_back("info " + std::string(key));
    // The content comes from BuildInfoFile, the same function the tests compare against, so a
    // change to the tables alters both sides alike.
    return fs_.ReplaceFile(RunRel(key) + "/Info.vxi", BuildInfoFile(tables_, key), 0660).ok();
  }
  std::optional<std::int32_t> TakeNextJobNumber() override { return 1; }
  std::string ReadServerSetting(std::string_view, std::string_view dflt) const override {
    return std::string(dflt);
  }

  std::string Q(const std::string& rel) const { return base_ + "/q/" + rel; }
  static std::string Key(int number) {
    return vx::testing::SampleTaskKey(number, number == 3 ? "Other" : "Build");
  }
  static std::string Run(int number) {
    return "$LOCALS$/alice/" + Key(number).substr(7) + "/" + Key(number).substr(0, 6);
  }
  std::string RunRel(std::string_view key) const {
    // Cutting by length assumes that the cell starts with the queue root, slash included; Q("")
    // ends in that slash, so the result has no leading one.
    return std::string(tables_.TaskTable().Cell(key, "RF")).substr(Q("").size());
  }
  // Runs one pass over every task as the load does; the keys held.
  std::vector<std::string> Pass() {
    // Each call makes a new pass, so nothing carries over in memory from the last one and folders
    // found current must be recognised from the disk.
    LoadFolderPass pass(ctx_, GetParam());
    if (GetParam() > 0) {
      // This list lives only until the end of the block, so the pass has to take what it needs
      // from it during Foresee.
      const std::vector<std::string> keys = {Key(1), Key(2), Key(3)};
      pass.Foresee(keys);
    }
    std::vector<std::string> held;
    for (int number : {1, 2, 3}) {
      // False means the task was held: its status becomes "Waiting - Hold" and the log gets the
      // reason, while the loop goes on with the next task.
      if (!PrepareLoadedTaskOrHold(ctx_, pass, Key(number))) held.push_back(Key(number));
    }
    // Unlike the call records, the leftovers are replaced on each pass and describe the latest one
    // alone.
    leftovers_.clear();
    for (const LeftoverFile& file : pass.TakeLeftovers()) {
      leftovers_.push_back(JoinPath(file.folder, file.name));
    }
    return held;
  }

  std::string base_;
  QueueFs fs_;
  vx::testing::TempSettingsStore settings_store_;
  // Built from the settings of settings_store_, so it must stay declared after that member.
  QueueTables tables_{settings_store_.settings()};
  ResourceClasses classes_ = DefaultResourceClasses();
  FakeClock clock_{DateTime{}};
  std::vector<std::string> log_;
  std::vector<std::string> made_;
  std::vector<std::string> written_;
  std::vector<std::string> leftovers_;
  testing::RecordingLog server_log_{log_};
  // Holds references and pointers to the members above and to the fixture itself, so it comes
  // last: members are initialised in declaration order and destroyed in reverse.
  SubmissionContext ctx_{.tables = tables_,
                         .fs = fs_,
                         .classes = classes_,
                         .clock = clock_,
                         .numbers = this,
                         .settings = this,
                         .log = &server_log_,
                         .accounts = nullptr,
                         .admin_group_name = "Administrators",
                         .folders = {.maker = this, .reports = this, .info = this, .marker = this}};
};

TEST_P(LoadFolderPassTest, MakesWhatIsMissingOnceAndLeavesWhatIsCurrent) {
  EXPECT_TRUE(Pass().empty()) << ::testing::PrintToString(log_);
  // The digit is the folder's level below the root. Three tasks with four levels each would make
  // twelve calls; sharing the upper folders leaves seven, with "Build" made once for tasks 1 and
  // 2.
  EXPECT_EQ(made_, (std::vector<std::string>{"1 $LOCALS$", "2 $LOCALS$/alice",
                                             "3 $LOCALS$/alice/Build", "4 " + Run(1), "4 " + Run(2),
                                             "3 $LOCALS$/alice/Other", "4 " + Run(3)}))
      << "each folder above the run folders is made once";
  // Three files for each of three tasks: report, marker and info file.
  EXPECT_EQ(written_.size(), 9u);
  for (int number : {1, 2, 3}) {
    EXPECT_EQ(ReadBytes(Q(Run(number)) + "/Info.vxi"), BuildInfoFile(tables_, Key(number)));
  }

  // Everything is there and current: nothing is made or written again.
  made_.clear();
  written_.clear();
  // The inode number reveals a rewrite that comparing bytes would miss, since a file replaced by
  // an identical one is still a different file.
  struct stat before;
  ASSERT_EQ(::stat((Q(Run(2)) + "/Info.vxi").c_str(), &before), 0);
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(made_, std::vector<std::string>{});
  EXPECT_EQ(written_, std::vector<std::string>{});
  struct stat after;
  ASSERT_EQ(::stat((Q(Run(2)) + "/Info.vxi").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Only the files that are missing or whose content would change are
  // written; a hard-linked info file is replaced, never read as the task's.
  tables_.TaskTable().SetCell(Key(1), "Status", "Waiting - Hold");
  fs::remove(Q(Run(2)) + "/Build.txt");
  fs::remove(Q(Run(3)) + "/ACTIVE.ACT");
  // The other file has exactly the bytes task 3 needs, so comparing content alone would find
  // nothing to do. The expected "info" call shows that the link itself forces a write.
  WriteBytes(base_ + "/other", BuildInfoFile(tables_, Key(3)));
  fs::remove(Q(Run(3)) + "/Info.vxi");
  fs::create_hard_link(base_ + "/other", Q(Run(3)) + "/Info.vxi");
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(made_, std::vector<std::string>{});
  // The order is checked too: tasks in the order they are prepared and, within task 3, the marker
  // before the info file.
  EXPECT_EQ(written_, (std::vector<std::string>{"info " + Key(1), "report " + Key(2),
                                                "marker " + Key(3), "info " + Key(3)}));
  EXPECT_EQ(ReadBytes(Q(Run(1)) + "/Info.vxi"), BuildInfoFile(tables_, Key(1)));
  // The count drops from two to one because the run folder's name now points to a new file;
  // writing through the link would have kept it at two.
  EXPECT_EQ(fs::hard_link_count(base_ + "/other"), 1u);
  EXPECT_EQ(log_, std::vector<std::string>{});
}

TEST_P(LoadFolderPassTest, ListsEachFolderOnceForTheLeftoversOfAnEarlierServer) {
  // The first pass creates the folders in which the leftovers are then planted.
  ASSERT_TRUE(Pass().empty());
  const std::vector<std::string> planted = {
      "$LOCALS$/.vxtmp-999999999-1", "$LOCALS$/alice/Build/.vxtmp-999999999-2",
      Run(1) + "/.vxtmp-999999999-3", Run(3) + "/.vxtmp-999999999-4"};
  for (const std::string& rel : planted) WriteBytes(Q(rel), "x");
  WriteBytes(Q(Run(2)) + "/work.tmp.12", "x");  // no name of the server's
  WriteBytes(Q(".vxtmp-999999999-5"), "x");     // the root is no task's folder
  fs::create_directories(Q("$LOCALS$/alice/Gone/000009"));
  WriteBytes(Q("$LOCALS$/alice/Gone/000009/.vxtmp-999999999-6"), "x");  // no loaded task's
  EXPECT_TRUE(Pass().empty());
  // Both lists are sorted because listing order is not under test. Duplicates would still fail the
  // comparison, so a leftover in "$LOCALS$", which all three tasks share, must be reported exactly
  // once.
  std::vector<std::string> found = leftovers_;
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected = planted;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

TEST_P(LoadFolderPassTest, ARunFolderNotMadeByTheServerHoldsItsTaskAlone) {
  ASSERT_TRUE(Pass().empty());
  made_.clear();
  fs::remove_all(Q(Run(2)));
  // The target is a real directory, so a check that followed links would take it for an existing
  // run folder.
  fs::create_directory_symlink("/etc", Q(Run(2)));
  // A run folder without its creation file goes to the maker, whose
  // judgement stands (the server's refuses it; this one takes it).
  fs::remove(Q(Run(3)) + "/Velmora.ctf");
  EXPECT_EQ(Pass(), (std::vector<std::string>{Key(2)}));
  // Only the two doubtful run folders reach the maker. Task 1 and the shared parents are still
  // current and cause no call.
  EXPECT_EQ(made_, (std::vector<std::string>{"4 " + Run(2), "4 " + Run(3)}));
  EXPECT_EQ(tables_.TaskTable().Cell(Key(2), "Status"), "Waiting - Hold");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("Task (" + Key(2) +
                         ") is held: its folders cannot be prepared.\n"
                         "The run folder \"" +
                         Q(Run(2)) + "\" is a link, which the server does not follow."),
            std::string::npos)
      << log_[0];
}

TEST_P(LoadFolderPassTest, ATaskWhoseNamesAreRefusedIsHeldUntouchedAndItsFoldersStillListed) {
  ASSERT_TRUE(Pass().empty());
  made_.clear();
  written_.clear();
  // Its run folder cell still names its own folder, which is read ahead
  // with the others: what was read must not stand for the refused check.
  TaskRow(tables_, Key(2)).SetReportName("a/b");
  // Removing the marker gives the pass something it would normally write again, so its continued
  // absence proves that the held task was left alone.
  fs::remove(Q(Run(2)) + "/ACTIVE.ACT");
  WriteBytes(Q(Run(2)) + "/.vxtmp-999999999-1", "x");
  WriteBytes(Q("$LOCALS$/alice/Build/.vxtmp-999999999-2"), "x");
  EXPECT_EQ(Pass(), (std::vector<std::string>{Key(2)}));
  EXPECT_EQ(made_, std::vector<std::string>{});
  EXPECT_EQ(written_, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Q(Run(2)) + "/ACTIVE.ACT"));
  std::vector<std::string> found = leftovers_;
  std::sort(found.begin(), found.end());
  // A refused task still has its run folder and the folders above it searched, so both planted
  // files are reported.
  EXPECT_EQ(found, (std::vector<std::string>{"$LOCALS$/alice/Build/.vxtmp-999999999-2",
                                             Run(2) + "/.vxtmp-999999999-1"}));
  ASSERT_EQ(log_.size(), 2u) << ::testing::PrintToString(log_);
  EXPECT_NE(log_[1].find("Task (" + Key(2) +
                         ") is held: its folders cannot be prepared.\n"
                         "The task report file \"a/b\" cannot name a folder."),
            std::string::npos)
      << log_[1];
}

// The tasks are foreseen as 3, 2, 1 but prepared as 1, 2, 3, so with small batches the first one
// asked for is not the first one read.
TEST_P(LoadFolderPassTest, TasksPreparedOutOfTheirForeseenOrderAreEachReadWhenPrepared) {
  ASSERT_TRUE(Pass().empty());
  fs::remove(Q(Run(1)) + "/Info.vxi");
  WriteBytes(Q(Run(3)) + "/.vxtmp-999999999-1", "x");
  written_.clear();
  LoadFolderPass pass(ctx_, GetParam());
  const std::vector<std::string> foreseen = {Key(3), Key(2), Key(1)};
  if (GetParam() > 0) pass.Foresee(foreseen);
  std::string why;
  // Prepare is called directly here, without the step that holds a task, so a failure shows up as
  // false with its reason in why.
  for (int number : {1, 2, 3}) EXPECT_TRUE(pass.Prepare(Key(number), &why)) << why;
  EXPECT_EQ(written_, std::vector<std::string>{"info " + Key(1)});
  const std::vector<LeftoverFile> leftovers = pass.TakeLeftovers();
  // Task 3's folder may be read ahead and looked at again when it is prepared, yet its leftover
  // must be reported once.
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].folder, Run(3));
  EXPECT_EQ(log_, std::vector<std::string>{});
}

// Zero turns reading ahead off. The values must all differ, because each one becomes part of a
// test name, such as "Batch2" for 2, and GoogleTest requires those to be unique.
INSTANTIATE_TEST_SUITE_P(ReadAheadOrNot, LoadFolderPassTest,
                         ::testing::Values(0, 1, 2, LoadFolderPass::kBatchTasks),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("OneByOne")
                                                  : "Batch" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace vx::engine
