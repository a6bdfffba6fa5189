/*
 * Drives the report, info-file and task-log code against a real directory tree under /tmp and
 * compares the resulting text byte for byte. The fixture fills a task row K1 and a step row
 * K1-Step1, then a test changes single cells, calls the text builders or a writer object built
 * over those same tables, and reads the files back with separate helpers. Failures show up in two
 * places, the return value and the captured log, and many tests check both. The clock is fixed, so
 * time lines are predictable. The log tests reuse the same fixture and add a scripted file number
 * and job number.
 */
#include "engine/task_reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"
#include "support/file_bytes.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;
constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;

using testing::ReadBytes;
using testing::WriteBytes;

// The report label built independently of the code under test.
std::string L(const std::string& label) {
  // The subtraction is unsigned, so a label may have at most 40 characters; a longer one would
  // wrap to a huge dot count and make std::string throw. "Time:" has 5 characters and gets 35
  // dots, then the blank.
  return label + std::string(40 - label.size(), '.') + " ";
}

// A queue root with one task "Build" (key K1) whose run folder exists, a
// folder outside the root that nothing may reach, and a captured log.
class TaskReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/vx-reports-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Q() and Outside() build their paths from base_, so it must be set before the folders below
    // are created.
    base_ = pattern;
    fs::create_directories(Q("dom/ann/Build/000123"));
    fs::create_directories(Q("$Data"));
    fs::create_directories(base_ + "/outside");
    WriteBytes(Outside(), "untouched");
    ASSERT_TRUE(QueueFs::Open(base_ + "/q", &qfs_).ok());

    tables_.DefineColumns();
    tables_.TaskTable().AddRow("K1", "Build");
    // Number cells hold zero-padded text. Reports and the info file drop the zeros and group the
    // digits, so PeakMem "000000001234" shows as "1,234 KB", while the task log writes the cell
    // unchanged.
    const std::pair<const char*, const char*> task_cells[] = {{"ID", "000123"},
                                                              {"Status", "Waiting"},
                                                              {"Class", "b"},
                                                              {"UserName", "ann"},
                                                              {"Domain", "dom"},
                                                              {"Server", "host1"},
                                                              {"JobReport", "Build Report"},
                                                              {"JobRC", "00"},
                                                              {"MaxRC", "08"},
                                                              {"TCPU", "0:00:00:01:500"},
                                                              {"PeakMem", "000000001234"},
                                                              {"IO", "00000000012345"},
                                                              {"Units", "000000002500"},
                                                              {"CurStep", "01"},
                                                              {"AllSteps", "02"},
                                                              {"AllR", "3"},
                                                              {"CurRepeat", "0"},
                                                              {"SchTime", "2024-03-05 09:00:00"},
                                                              {"Start", ""},
                                                              {"End", ""}};
    for (const auto& [column, value] : task_cells) Task(column, value);
    // The RF cell holds the absolute run folder. It depends on the temporary folder's name, so it
    // cannot stand in the constant table above.
    Task("RF", Q("dom/ann/Build/000123"));
    // The step's key is the task key, then "-Step" and the step number. Report calls get "K1" and
    // "1" separately, and the step blocks show the cells of this row.
    tables_.StepTable().AddRow("K1-Step1", "make");
    const std::pair<const char*, const char*> step_cells[] = {
        {"Command", "make all\r\nmake install"},
        {"WorkDir", "%VxS%"},
        {"StepRC", "02"},
        {"STCPU", "0:00:00:59:800"},
        {"SPeakMem", "000000000512"},
        {"SIO", "00000000001000"},
        {"SUnits", "000000000100"}};
    for (const auto& [column, value] : step_cells) Step(column, value);

    classes_ = DefaultResourceClasses();
    // Index 1 belongs to class "b", the value of the task's Class cell, so these are the limits
    // the Running block prints. 90061 seconds are 86400 + 3600 + 60 + 1, which gives "1 Day
    // 01:01:01" and shows that every part is carried over.
    ResourceClass& b = classes_.table[1];
    b.max_run_seconds = 3600;
    b.cpu_seconds = 90061;
    b.memory_kb = 1048576;
    b.io_operations = 1234567;
    b.units = 9999;
  }
  // remove_all deletes a symbolic link itself and does not go through it, so tests can leave
  // planted links behind.
  void TearDown() override { fs::remove_all(base_); }

  std::string Q(const std::string& rel) const { return base_ + "/q/" + rel; }
  std::string Run(const std::string& name) const { return Q("dom/ann/Build/000123/" + name); }
  std::string Outside() const { return base_ + "/outside/secret"; }
  // Overwrites one cell of K1. Tests also call this after building a TaskReports, and the next
  // write then uses the new value.
  void Task(const char* column, const std::string& value) {
    tables_.SetListValue(kTasks, "K1", column, value);
  }
  void Step(const char* column, const std::string& value) {
    tables_.SetListValue(kSteps, "K1-Step1", column, value);
  }
  // A TaskReports remembers failures it has already logged, so a test about repeated failures must
  // keep one object and not call this again between writes.
  TaskReports Reports() {
    return TaskReports(qfs_, tables_, classes_, slots_, clock_, server_log_);
  }

  std::string base_;
  QueueFs qfs_;
  vx::testing::TempSettingsStore settings_store_;
  // Members are initialised in declaration order: settings_store_ must stay above this line
  // because its settings are passed in here, and log_ must stay above server_log_ for the same
  // reason.
  QueueTables tables_{settings_store_.settings()};
  ResourceClasses classes_;
  RunnerSlots slots_;
  // The time never moves by itself, so a block built after a write carries the same time line as
  // the one in the file and can serve as the expected text.
  FakeClock clock_{ParseDate("2024-03-05 10:20:30")};
  std::vector<std::string> log_;
  testing::RecordingLog server_log_{log_};
};

// The label column is exactly 40 wide. A longer label is cut, not allowed to push the value to the
// right: 45 characters come out as 40 and the blank.
TEST(TaskReportTextsTest, LabelOverFortyDotsThenABlank) {
  EXPECT_EQ(ReportLabel("Time:"), "Time:" + std::string(35, '.') + " ");
  EXPECT_EQ(ReportLabel("Total System Units:"), "Total System Units:" + std::string(21, '.') + " ");
  EXPECT_EQ(ReportLabel("Step 12 Status:"), "Step 12 Status:" + std::string(25, '.') + " ");
  EXPECT_EQ(ReportLabel(std::string(45, 'x')), std::string(40, 'x') + " ");
  EXPECT_EQ(ReportLabel(""), std::string(40, '.') + " ");
}

// Info lines use a narrower column of 20: "Task ID" has 7 characters and gets 13 dots. A label of
// exactly 20 gets none, but the colon and blank still follow.
TEST(TaskReportTextsTest, LabelPaddedToTwentyThenColon) {
  EXPECT_EQ(InfoLine("Task ID", "000123"), "Task ID.............: 000123\r\n");
  EXPECT_EQ(InfoLine(std::string(20, 'L'), "v"), std::string(20, 'L') + ": v\r\n");
}

// 3725 seconds are 1 hour, 2 minutes and 5 seconds; for a negative value each part carries its own
// minus sign. Hours run past 24 without turning into days. An empty or unreadable start gives
// "0:00:00" with a single hour digit, which sets the fallback apart from a measured zero,
// "00:00:00".
TEST(TaskReportTextsTest, HmsAndElapsedTimeWithTheirFallbacks) {
  EXPECT_EQ(FormatHms(3725), "01:02:05");
  EXPECT_EQ(FormatHms(-3725), "-01:-02:-05");
  EXPECT_EQ(FormatHms(360000), "100:00:00");
  EXPECT_EQ(FormatHms(0), "00:00:00");
  EXPECT_EQ(FormatElapsedTime("2024-03-05 10:00:00", "2024-03-06 11:01:01"), "1 Day 01:01:01");
  EXPECT_EQ(FormatElapsedTime("2024-03-05 10:00:00", "2024-03-05 10:00:00"), "0 Days 00:00:00");
  EXPECT_EQ(FormatElapsedTime("", "2024-03-05 10:00:00"), "0 Days 0:00:00");
  EXPECT_EQ(FormatElapsedTime("no date", "2024-03-05 10:00:00"), "0 Days 0:00:00");
}

// The event argument picks the block, not the Status cell, which stays "Waiting" throughout.
// Waiting and Complete blocks open with the task heading, while Ready and Running blocks carry on
// without one.
TEST_F(TaskReportsTest, TaskBlocksByteForByte) {
  const std::string now = "2024-03-05 10:20:30";
  const std::string waiting =
      "\r\n    Task Build - 000123\r\n\r\n"
      "Task Status:............................ Waiting\r\n"
      "Time:................................... 2024-03-05 10:20:30\r\n";
  const std::string running = L("Task Status:") + "Running\r\n" + L("Start Time:") + now + "\r\n" +
                              "\r\nThis is a class b task.\r\n\r\nMaximums Of Class B:\r\n\r\n" +
                              L("Max Running Time:") + "0 Days 01:00:00\r\n\r\n" +
                              L("Max CPU Time:") + "1 Day 01:01:01\r\n" + L("Max Memory Usage:") +
                              "1,048,576 KB\r\n" + L("Max I/O Count:") + "1,234,567\r\n\r\n" +
                              L("Max System Units:") + "9,999\r\n";
  // Start is empty in the fixture, so the last line shows the fallback "0 Days 0:00:00" and not a
  // measured time.
  const std::string complete = "\r\n    Task Build - 000123\r\n\r\n" + L("Task Status:") +
                               "Complete - Cancelled\r\n" + L("Complete Time:") + now + "\r\n" +
                               L("Task RC:") + "00\r\n" + L("Max RC:") + "08\r\n" + L("CPU Time:") +
                               "0:00:00:01:500\r\n" + L("Peak Memory Usage:") + "1,234 KB\r\n" +
                               L("I/O Count:") + "12,345\r\n" + L("Total System Units:") +
                               "2,500\r\n" + L("Total Time Spend:") + "0 Days 0:00:00\r\n";
  // The free text passed in the loop appears only in the Data block, with a line break before and
  // after it. Events such as "Held" give an empty block.
  const struct {
    const char* event;
    std::string block;
  } cases[] = {
      {"Waiting", waiting},
      {"Ready", L("Task Status:") + "Ready\r\n" + L("Time:") + now + "\r\n"},
      {"Running", running},
      {"Complete - Cancelled", complete},
      {"Data", "\r\nline one\r\nline two\r\n"},
      {"Skipped", ""},
      {"Held", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildReportBlock(tables_, classes_, "K1", c.event, false, "line one\r\nline two",
                               clock_.Now()),
              c.block)
        << c.event;
  }
}

// From 09:19:29 to the fixed clock's 10:20:30 is 1 hour, 1 minute and 1 second, so a slip in any
// of the three parts would show.
TEST_F(TaskReportsTest, CompleteBlockCountsTheTimeSinceStart) {
  Task("Start", "2024-03-05 09:19:29");
  const std::string block =
      BuildReportBlock(tables_, classes_, "K1", "Complete", false, "", clock_.Now());
  EXPECT_NE(block.find(L("Total Time Spend:") + "0 Days 01:01:01\r\n"), std::string::npos);
}

// With the fifth argument true the text argument is the step number. Running and Skipped open with
// a heading and show the command and folder; Complete has neither heading nor command. The line
// break inside the command and the "%VxS%" in the folder are printed as stored.
TEST_F(TaskReportsTest, StepBlocksByteForByte) {
  const std::string now = "2024-03-05 10:20:30";
  const struct {
    const char* event;
    std::string block;
  } cases[] = {
      {"Running", "\r\n    Task Build - 000123 Step 1\r\n\r\n" + L("Step 1 Status:") +
                      "Running\r\n" + L("Start Time:") + now + "\r\n" + L("Command:") +
                      "make all\r\nmake install\r\n" + L("Working Directory:") + "%VxS%\r\n"},
      {"Complete", "\r\n" + L("Step 1 Status:") + "Complete\r\n" + L("Complete Time:") + now +
                       "\r\n" + L("Step Return Code:") + "02\r\n" + L("CPU Time:") +
                       "0:00:00:59:800\r\n" + L("Peak Memory Usage:") + "512 KB\r\n" +
                       L("I/O Count:") + "1,000\r\n" + L("System Units:") + "100\r\n"},
      {"Skipped", "\r\n    Task Build - 000123 Step 1\r\n\r\n" + L("Step 1 Status:") +
                      "Skipped\r\n" + L("Command:") + "make all\r\nmake install\r\n" +
                      L("Working Directory:") + "%VxS%\r\n"},
      {"Waiting", ""},
      {"Ready", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildReportBlock(tables_, classes_, "K1", c.event, true, "1", clock_.Now()), c.block)
        << c.event;
  }
}

// 4294967296 is 2^32, one more than an unsigned 32-bit value can hold, and 3000000000 is above the
// signed limit of 2147483647. Narrowing either figure on its way to the report would change the
// printed number.
TEST_F(TaskReportsTest, FiguresWiderThan32BitsAreShownWhole) {
  Task("Units", "000004294967296");
  Task("PeakMem", "000003000000000");
  const std::string block =
      BuildReportBlock(tables_, classes_, "K1", "Complete", false, "", clock_.Now());
  EXPECT_NE(block.find(L("Total System Units:") + "4,294,967,296\r\n"), std::string::npos);
  EXPECT_NE(block.find(L("Peak Memory Usage:") + "3,000,000,000 KB\r\n"), std::string::npos);
}

TEST_F(TaskReportsTest, AppendedBlocksGetABlankLineAfterThem) {
  TaskReports reports = Reports();
  // A slot of -1 sends the block to the task's own report file, and the final -1 puts it at the
  // end.
  EXPECT_TRUE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  EXPECT_TRUE(reports.WriteTaskReport("K1", "Data", false, "note", -1, -1));
  // The Ready block ends its own line and the writer adds one more break; the Data block then
  // starts with a break of its own. That is why three breaks in a row stand before "note".
  EXPECT_EQ(ReadBytes(Run("Build Report.txt")), L("Task Status:") + "Ready\r\n" + L("Time:") +
                                                    "2024-03-05 10:20:30\r\n\r\n\r\nnote\r\n\r\n");
  EXPECT_TRUE(log_.empty());
}

// An empty Data text counts as success before anything is looked up, so even an unknown key and an
// unopened slot 3 return true. A step event without a block returns false, yet it is not logged as
// an error.
TEST_F(TaskReportsTest, EventsWithoutABlockWriteNothing) {
  TaskReports reports = Reports();
  EXPECT_TRUE(reports.WriteTaskReport("K1", "Data", false, "", -1, -1));
  EXPECT_TRUE(reports.WriteTaskReport("nope", "Data", true, "", 3, -1));
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Waiting", true, "1", -1, -1));
  EXPECT_FALSE(fs::exists(Run("Build Report.txt")));
  EXPECT_TRUE(log_.empty());
}

// The first call lacks the task row, the second only the step row "K1-Step7". Both must stop
// before the report file is created.
TEST_F(TaskReportsTest, MissingRowsAreLoggedAndWriteNothing) {
  TaskReports reports = Reports();
  EXPECT_FALSE(reports.WriteTaskReport("K9", "Ready", false, "", -1, -1));
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Complete", true, "7", -1, -1));
  ASSERT_EQ(log_.size(), 2u);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // What follows in the entry is left open.
  EXPECT_EQ(log_[0].rfind("Error occurred while gethering data for report!\n", 0), 0u);
  EXPECT_FALSE(fs::exists(Run("Build Report.txt")));
}

TEST_F(TaskReportsTest, ActiveReportHeldExclusivelyForTheRun) {
  TaskReports reports = Reports();
  ASSERT_TRUE(reports.WriteTaskReport("K1", "Waiting", false, "", -1, -1));
  const std::string before = ReadBytes(Run("Build Report.txt"));
  // Opening slot 4 starts the active file as a copy of the report so far, so the earlier blocks
  // are kept when it is copied back later.
  ASSERT_TRUE(reports.OpenActiveReport(4, "K1"));
  EXPECT_EQ(ReadBytes(Run("Active-Build Report.txt")), before);

  // Another open cannot take the lock while the run lasts.
  const int other = ::open(Run("Active-Build Report.txt").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);

  // With slot 4 the block goes to the active file, and unlike a write to the report itself it gets
  // no extra blank line.
  ASSERT_TRUE(reports.WriteTaskReport("K1", "Running", true, "1", 4, -1));
  const std::string step_block =
      BuildReportBlock(tables_, classes_, "K1", "Running", true, "1", clock_.Now());
  EXPECT_EQ(ReadBytes(Run("Active-Build Report.txt")), before + step_block);
  // Position 1 is the first byte of the file. The two characters overwrite the leading line break
  // of the Waiting block, and the length stays the same.
  ASSERT_TRUE(reports.WriteSlotText("XY", 4, 1));
  reports.CopySlotFileToReport(4, "K1");
  // Copying back replaces the report and does not append to it: the earlier text appears once,
  // with the overwritten start, and a single line break is added at the end.
  EXPECT_EQ(ReadBytes(Run("Build Report.txt")), "XY" + before.substr(2) + step_block + "\r\n");

  reports.CloseActiveReport(4);
  // The same descriptor that was refused above now gets the lock, which proves that closing the
  // slot released it. It must stay open until here.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_TRUE(fs::exists(Run("Active-Build Report.txt")));
  EXPECT_TRUE(log_.empty());
}

// Slot 5 was never opened and 99 is not in use either. Each of the three calls leaves one log
// entry, including the copy, whose outcome is visible only there.
TEST_F(TaskReportsTest, SlotWithoutAnOpenReportFailsAndLogs) {
  TaskReports reports = Reports();
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Running", true, "1", 5, -1));
  EXPECT_FALSE(reports.WriteSlotText("x", 99, -1));
  reports.CopySlotFileToReport(5, "K1");
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0].rfind("Error occurred while writing to active report!\n", 0), 0u);
  EXPECT_EQ(log_[2].rfind("K1\r\nError occurred while copying task report!\r\n", 0), 0u);
}

TEST_F(TaskReportsTest, PlantedLinksAreNeitherFollowedNorWritten) {
  TaskReports reports = Reports();
  fs::create_symlink(Outside(), Run("Build Report.txt"));
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  fs::remove(Run("Build Report.txt"));
  // A hard link is an ordinary file to open(), so refusing to follow symbolic links does not catch
  // it; this case needs its own check. The symbolic link is removed first because creating a link
  // over an existing name fails.
  fs::create_hard_link(Outside(), Run("Build Report.txt"));
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].rfind("K1\nError occurred while writing to task report!\n", 0), 0u);

  // A rewrite replaces a planted link instead of writing through it.
  fs::create_symlink(Outside(), Run("Info.vxi"));
  EXPECT_TRUE(reports.WriteTaskInfoFile("K1"));
  EXPECT_FALSE(fs::is_symlink(Run("Info.vxi")));
  EXPECT_EQ(ReadBytes(Outside()), "untouched");
}

// The RF cell still names a path inside the root, so comparing path text would accept it. The
// refusal has to come from meeting the link in the folder position, and it must hold for
// appending, rewriting and opening an active report.
TEST_F(TaskReportsTest, RunFolderSwappedForALinkIsRefused) {
  fs::rename(Q("dom/ann/Build/000123"), Q("dom/ann/Build/moved"));
  fs::create_symlink(base_ + "/outside", Q("dom/ann/Build/000123"));
  TaskReports reports = Reports();
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  EXPECT_FALSE(reports.WriteTaskInfoFile("K1"));
  EXPECT_FALSE(reports.OpenActiveReport(1, "K1"));
  EXPECT_EQ(fs::directory_iterator(base_ + "/outside")->path().filename(), "secret");
  EXPECT_EQ(ReadBytes(Outside()), "untouched");
}

TEST_F(TaskReportsTest, PathsOutsideTheQueueOrNotPlainAreRefused) {
  TaskReports reports = Reports();
  Task("RF", base_ + "/outside");
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  // The good folder is restored so that the report name with its "../" parts is the only reason
  // for the second refusal.
  Task("RF", Q("dom/ann/Build/000123"));
  Task("JobReport", "../../../outside/x");
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  EXPECT_EQ(log_.size(), 2u);
}

// Repeated failures are remembered per task together with their cause. A different cause, a
// success, or the task leaving the queue makes the next failure count as new.
TEST_F(TaskReportsTest, AFailingFileOfATaskIsLoggedOnceUntilItsCauseChanges) {
  TaskReports reports = Reports();
  Task("RF", base_ + "/outside");
  for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(reports.WriteTaskInfoFile("K1"));
  ASSERT_EQ(log_.size(), 1u) << "one entry, not one per tick";
  EXPECT_EQ(log_[0].rfind("Error occurred while writing task info file! (K1)\n", 0), 0u);

  // Still outside the queue, but the path differs, and that is enough to count as another cause.
  Task("RF", base_ + "/elsewhere");
  EXPECT_FALSE(reports.WriteTaskInfoFile("K1"));
  EXPECT_EQ(log_.size(), 2u) << "another cause is logged";
  Task("RF", Q("dom/ann/Build/000123"));
  EXPECT_TRUE(reports.WriteTaskInfoFile("K1"));
  Task("RF", base_ + "/elsewhere");
  EXPECT_FALSE(reports.WriteTaskInfoFile("K1"));
  EXPECT_EQ(log_.size(), 3u) << "after a success the failure is news again";

  // A task that left the queue is forgotten: a new task of that key is news.
  VxList& tasks = tables_.TaskTable();
  // Removing the row drops its cells, so they are copied first and put back afterwards. The
  // returning task then has the same key and the same bad folder.
  std::vector<std::pair<std::string, std::string>> cells;
  for (int c = 2; c <= tasks.ColumnCount(); ++c) {
    cells.emplace_back(tasks.ColumnKeyAt(c), tasks.Cell("K1", tasks.ColumnKeyAt(c)));
  }
  tasks.RemoveRow("K1");
  // This has to run while the row is gone. Once K1 is back, the new task could not be told from
  // the old one by its key.
  reports.ForgetGoneTasks();
  tasks.AddRow("K1", "Build");
  for (const auto& [column, value] : cells) Task(column.c_str(), value);
  EXPECT_FALSE(reports.WriteTaskInfoFile("K1"));
  ASSERT_EQ(log_.size(), 4u);
  // Equal text shows that the cause did not change, so only the forgotten memory can explain the
  // fourth entry.
  EXPECT_EQ(log_[3], log_[2]);
}

// The run folder lies under another root than the one the queue uses now. Such a path is refused
// until a QueueRoots is set that recognises it.
TEST_F(TaskReportsTest, ARunUnderTheRootTheQueueLeftIsWrittenThere) {
  fs::create_directories(base_ + "/old/dom/ann/Build/000123");
  QueueFs old_root;
  ASSERT_TRUE(QueueFs::Open(base_ + "/old", &old_root).ok());
  Task("RF", base_ + "/old/dom/ann/Build/000123");
  TaskReports reports = Reports();
  EXPECT_FALSE(reports.WriteTaskInfoFile("K1")) << "no former root known yet";

  struct OldRoot final : QueueRoots {
    OldRoot(std::string prefix_in, QueueFs* root_in)
        : prefix(std::move(prefix_in)), root(root_in) {}
    QueueFs* RootOf(std::string_view path, std::string* rel) override {
      // The prefix ends in a slash, so a folder whose name merely starts with "old" does not
      // match, and the remainder is relative to the old root. Null means the path is not under
      // this root.
      if (!path.starts_with(prefix)) return nullptr;
      *rel = std::string(path.substr(prefix.size()));
      return root;
    }
    std::string prefix;
    QueueFs* root;
  } roots(base_ + "/old/", &old_root);
  reports.SetFormerRoots(&roots);
  EXPECT_TRUE(reports.WriteTaskInfoFile("K1"));
  EXPECT_TRUE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  EXPECT_TRUE(fs::exists(base_ + "/old/dom/ann/Build/000123/Info.vxi"));
  EXPECT_TRUE(fs::exists(base_ + "/old/dom/ann/Build/000123/Build Report.txt"));
  EXPECT_FALSE(fs::exists(Run("Info.vxi"))) << "nothing goes to the new root";
}

// A file layer whose appends fail, as when another process holds the file.
class BusyAppendFs : public QueueFs {
 public:
  // Only appending is replaced, so looking up the row and building the block still work and the
  // failure comes at the write itself.
  FsStatus AppendFile(std::string_view, std::string_view, mode_t) override {
    return {EBUSY, "the file is in use"};
  }
};

TEST_F(TaskReportsTest, FailedAppendIsLoggedWithTheTaskKey) {
  BusyAppendFs busy;
  // Open fills the object it is given, so the queue is served by this derived instance and its
  // override is the one called.
  ASSERT_TRUE(QueueFs::Open(base_ + "/q", &busy).ok());
  TaskReports reports(busy, tables_, classes_, slots_, clock_, server_log_);
  EXPECT_FALSE(reports.WriteTaskReport("K1", "Ready", false, "", -1, -1));
  ASSERT_EQ(log_.size(), 1u);
  // The whole entry is compared here: task key, fixed text, then the message from the file layer's
  // status, separated by single line breaks.
  EXPECT_EQ(log_[0], "K1\nError occurred while writing to task report!\nthe file is in use");
}

// The status line joins two cells: return code 00 does not exceed the allowed 08, so it reads
// "Complete (0)". The next run is "Never" although SchTime is filled, because the task is
// complete.
TEST_F(TaskReportsTest, InfoFileByteForByte) {
  Task("Status", "Complete");
  WriteBytes(Run("Info.vxi"), std::string(4096, 'x'));  // an older, longer file goes whole
  TaskReports reports = Reports();
  ASSERT_TRUE(reports.WriteTaskInfoFile("K1"));
  EXPECT_EQ(ReadBytes(Run("Info.vxi")),
            "Task Name...........: Build\r\n"
            "Task ID.............: 000123\r\n"
            "Task Status.........: Complete (0)\r\n"
            "Progress............: Step 1 Of 2\r\n"
            "Next Run Time.......: Never\r\n"
            "Task Repetition.....: 3\r\n"
            "Peak Mem Usage......: 1,234 KB\r\n"
            "I/O Count...........: 12,345\r\n"
            "CPU Time............: 0:00:00:01:500\r\n"
            "System Units........: 2,500\r\n"
            "Report File.........: Build Report\r\n");
}

TEST_F(TaskReportsTest, InfoStatusAndRunningFigures) {
  auto line = [this](const std::string& label) {
    const std::string file = BuildInfoFile(tables_, "K1");
    const std::size_t at = file.find(label);
    // Values start 22 characters after the label: 20 for the padded column and 2 for the colon and
    // blank. The label passed in must occur in the file.
    return file.substr(at + 22, file.find("\r\n", at) - at - 22);
  };
  Task("Status", "Complete");
  Task("JobRC", "12");
  // 12 is above the allowed 8, so the word "Complete" gives way to "Abended" with both numbers. A
  // status with a suffix, as in the next case, is shown unchanged.
  EXPECT_EQ(line("Task Status"), "Abended (12 > 8)");
  Task("Status", "Complete - Cancelled");
  EXPECT_EQ(line("Task Status"), "Complete - Cancelled");
  // While a task runs, the step's figures are added to the task totals: 12345 + 1000 is 13,345 and
  // 2500 + 100 is 2,600. For CPU time, 1.5 s + 59.8 s is 61.3 s, so the seconds must carry into
  // the minutes. The "- Hold" suffix does not stop this.
  Task("Status", "Running - Hold");
  EXPECT_EQ(line("I/O Count"), "13,345");
  EXPECT_EQ(line("System Units"), "2,600");
  EXPECT_EQ(line("CPU Time"), "0:00:01:01:300");
  EXPECT_EQ(line("Next Run Time"), "2024-03-05 09:00:00");
}

// A complete task never runs again, whatever its repeat time. Otherwise an empty or "0" repeat
// falls back to SchTime, which is shown as stored, while a repeat date is parsed and gains
// "00:00:00" if it has no time. An unreadable repeat, no time at all or a missing row gives
// "Unknown".
TEST_F(TaskReportsTest, NextRunText) {
  const struct {
    const char* status;
    const char* repeat;
    const char* sch_time;
    const char* text;
  } cases[] = {
      {"Complete - Hold", "2024-04-01 08:00:00", "", "Never"},
      {"Waiting", "0", "2024-03-06", "2024-03-06"},
      {"Waiting", "", "2024-03-06 07:00:00", "2024-03-06 07:00:00"},
      {"Waiting", "2024-04-01", "", "2024-04-01 00:00:00"},
      {"Waiting", "2024-04-01 08:00:00", "", "2024-04-01 08:00:00"},
      {"Waiting - Hold", "garbage", "", "Unknown"},
      {"Waiting", "0", "", "Unknown"},
  };
  for (const auto& c : cases) {
    Task("Status", c.status);
    Task("CurRepeat", c.repeat);
    Task("SchTime", c.sch_time);
    EXPECT_EQ(GetNextRunText(tables_, "K1"), c.text) << c.status << " " << c.repeat;
  }
  EXPECT_EQ(GetNextRunText(tables_, "K9"), "Unknown");
}

// The task log over a data folder "$Data" with scripted settings.
class TaskReportsLogTest : public TaskReportsTest {
 protected:
  // LogNum and the job number as the test sets them.
  class Numbers final : public TaskLogNumbers {
   public:
    // Keeps a reference to the fixture and looks at its members on every call, so a test can
    // change the numbers or make saving fail at any moment.
    explicit Numbers(TaskReportsLogTest& test) : test_(test) {}
    std::string ReadLogNumber() override { return test_.log_number_; }
    bool SaveLogNumber(std::string_view value) override {
      // A failed save leaves the stored number as it was.
      if (!test_.save_works_) return false;
      test_.log_number_ = std::string(value);
      return true;
    }
    std::int32_t JobNumber() override { return test_.job_number_; }

   private:
    TaskReportsLogTest& test_;
  };

  TaskLog Log() { return TaskLog(qfs_, "$Data", numbers_, server_log_); }
  std::string Data(const std::string& name) const { return Q("$Data/" + name); }

  // Text, as a setting would return it. The file name pads it to six digits: "12" gives
  // TaskLog000012.csv.
  std::string log_number_ = "12";
  bool save_works_ = true;
  std::int32_t job_number_ = 57;
  Numbers numbers_{*this};
};

TEST_F(TaskReportsLogTest, LineOfSixteenFieldsAfterTheHeader) {
  Task("Start", "2024-03-05 09:00:00");
  Task("End", "2024-03-05 10:02:05");
  Task("Status", "Complete");
  TaskLog log = Log();
  // -1 means that no number has been read yet; the first append fetches it from the settings.
  EXPECT_EQ(log.task_log_number(), -1);
  log.AppendTaskLog(tables_, "K1");
  EXPECT_EQ(log.task_log_number(), 12);
  const std::string line =
      "000123;Build;ann;dom;host1;b;02;00;08;00000000012345;000000001234;0:00:00:01:500;"
      "000000002500;2024-03-05 09:00:00;2024-03-05 10:02:05;01:02:05;\r\n";
  EXPECT_EQ(ReadBytes(Data("TaskLog000012.csv")),
            "TaskID;Task Name;UserName;Domain;Server;Class;All Steps;Task RC;Max RC;I/O;"
            "Peak Memory;CPU Time;System Units;Start;End;Duration;\r\n" +
                line);
  // The header is written only when the file is new. The constant has no line break, so 2 is added
  // to skip it and compare the two lines alone.
  log.AppendTaskLog(tables_, "K1");
  EXPECT_EQ(ReadBytes(Data("TaskLog000012.csv")).substr(std::string(kTaskLogHeader).size() + 2),
            line + line);
  EXPECT_TRUE(log_.empty());
}

// Without a start and end the duration is "0:00:00". Empty cells still get their semicolon, and
// the name is written as it stands, without quotes.
TEST_F(TaskReportsLogTest, NeverStartedRunAndSemicolonInTheName) {
  tables_.TaskTable().AddRow("K2", "a;b");
  for (const char* column : {"ID", "UserName", "Domain", "Server", "Class", "AllSteps", "JobRC",
                             "MaxRC", "IO", "PeakMem", "TCPU", "Units", "Start", "End"}) {
    tables_.SetListValue(kTasks, "K2", column, "");
  }
  EXPECT_EQ(BuildTaskLogLine(tables_, "K2"), ";a;b;;;;;;;;;;;;;;0:00:00;\r\n");
}

TEST_F(TaskReportsLogTest, FileAboveTheLimitMovesToTheJobNumber) {
  // The limit itself is still allowed: the size is checked before the append, so this line goes
  // into the old file and takes it past the limit.
  WriteBytes(Data("TaskLog000012.csv"), std::string(kTaskLogMaxBytes, 'x'));
  TaskLog log = Log();
  log.AppendTaskLog(tables_, "K1");
  EXPECT_EQ(ReadBytes(Data("TaskLog000012.csv")).size(),
            kTaskLogMaxBytes + BuildTaskLogLine(tables_, "K1").size());

  // One byte above the limit makes the next append switch. The job number 57 becomes the file
  // number and is saved, and the new file starts with the header.
  WriteBytes(Data("TaskLog000012.csv"), std::string(kTaskLogMaxBytes + 1, 'x'));
  log.AppendTaskLog(tables_, "K1");
  EXPECT_EQ(log.task_log_number(), 57);
  EXPECT_EQ(log_number_, "57");
  EXPECT_EQ(ReadBytes(Data("TaskLog000057.csv")),
            std::string(kTaskLogHeader) + "\r\n" + BuildTaskLogLine(tables_, "K1"));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "Task Log File Number Has Been Successfully Changed.\n"
            "New Task Log File: \"TaskLog000057.csv\"\n"
            "Old Task Log File: \"TaskLog000012.csv\"");
}

// When the job number equals the current number, the switch leads back to the same file. The line
// must still be written there, without a second header and without trying again endlessly.
TEST_F(TaskReportsLogTest, SameJobNumberKeepsAppendingToTheLargeFile) {
  job_number_ = 12;
  const std::string big(kTaskLogMaxBytes + 1, 'x');
  WriteBytes(Data("TaskLog000012.csv"), big);
  TaskLog log = Log();
  log.AppendTaskLog(tables_, "K1");
  log.AppendTaskLog(tables_, "K1");
  const std::string line = BuildTaskLogLine(tables_, "K1");
  EXPECT_EQ(ReadBytes(Data("TaskLog000012.csv")), big + line + line);
  EXPECT_EQ(log_.size(), 2u);  // the success message, once per append
}

// Nothing has been appended yet, so this call also has to read the current number itself. As
// saving fails, 12 stays in use, and the returned text names that one file only.
TEST_F(TaskReportsLogTest, FailedStoreKeepsTheNumber) {
  save_works_ = false;
  TaskLog log = Log();
  EXPECT_EQ(log.AdvanceTaskLogNumber(),
            "Task Log File Number Has Not Been Successfully Changed.\n"
            "Task Log File: \"TaskLog000012.csv\"");
  EXPECT_EQ(log.task_log_number(), 12);
  EXPECT_EQ(log_.size(), 1u);
}

// A lost line must not pass silently: the log entry starts with the task's key, so it can be
// traced to the run it belonged to.
TEST_F(TaskReportsLogTest, LinkedLogFileIsRefusedAndTheLossLogged) {
  fs::create_symlink(Outside(), Data("TaskLog000012.csv"));
  TaskLog log = Log();
  log.AppendTaskLog(tables_, "K1");
  EXPECT_EQ(ReadBytes(Outside()), "untouched");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("K1\nError occurred while writing to task log!\n", 0), 0u);
}

}  // namespace
}  // namespace vx::engine
