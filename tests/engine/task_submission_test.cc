/*
 * Runs SubmitTaskFile and CloneTaskEntry against a real queue folder in a temporary directory and
 * checks the outcome code, the table rows, the files on disk and the log text. The fixture is also
 * the set of collaborators that the submission context calls back into, so folder making, task
 * numbers, settings and account lookups end in its own methods and fields. A typical test edits
 * the lines of a valid task file, drops it into $InQ under a chosen owner, submits it by name and
 * compares what is left. Files are handed to other accounts with chown, so the fixture tests skip
 * themselves unless run as root.
 */
#include "engine/task_submission.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "platform/path.h"
#include "store/task_file_reader.h"
#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "tests/support/engine_log.h"
#include "tests/support/task_file_sample.h"
#include "tests/support/test_account.h"

namespace vx::engine {
namespace {

using vx::testing::CrLf;
using vx::testing::Lines;
using vx::testing::MinimalLines;
using vx::testing::SetLine;

// Binary mode keeps the CR LF pairs, which the tests compare byte for byte. A file that cannot be
// opened gives an empty string, so a missing file shows up as a failed comparison.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One object implements the interfaces that the context takes as pointers, so a test can steer
// them through plain fields such as numbers_stored_ and read back what was called from calls_. A
// method added to one of these interfaces as pure virtual has to be implemented here too, or the
// fixture stops compiling.
class TaskSubmissionTest : public ::testing::Test,
                           public TaskFolderMaker,
                           public RunFolderUpkeep,
                           public RunReports,
                           public TaskInfoFile,
                           public ActiveMarkerWriter,
                           public QueueView,
                           public JobNumberSource,
                           public ServerSettingsReader,
                           public AccountDirectory {
 protected:
  // A skip returns from here at once and the test body does not run, but TearDown still does.
  // Whatever TearDown uses must therefore be valid from construction on.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: input files are owned by test accounts";
    // getpwnam hands out one static entry: take each uid before the next call.
    const passwd* user = ::getpwnam(vx::testing::kTestUser);
    // After the second getpwnam call the pointer user is compared with null but no longer read
    // through, because its entry may by then hold the other account.
    if (user != nullptr) uid_ = user->pw_uid;
    const passwd* other = ::getpwnam(vx::testing::kSecondTestUser);
    if (user == nullptr || other == nullptr) {
      GTEST_SKIP() << "test accounts missing: run scripts/setup-test-env.sh as root";
    }
    other_uid_ = other->pw_uid;
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real folder name afterwards.
    std::string pattern = ::testing::TempDir() + "submission_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set after mkdtemp has succeeded, so a failed or skipped SetUp leaves root_ empty and
    // TearDown has nothing to remove.
    root_ = pattern;
    // Drop writes its files here and Submit names them relative to this folder, so it has to exist
    // before the first test step.
    std::filesystem::create_directory(root_ / "$InQ");
    ASSERT_TRUE(QueueFs::Open(root_.string(), &fs_).ok());
    tables_.DefineColumns();
    // The task from TaskLines has class b and asks for priority 4, and this value of 250 is what
    // the tests then expect in its Queue Priority cell, as 000250.
    classes_.table[1].max_queue_priority = 250;
    // Built last, when the file system is open and the columns are defined. It works on the
    // fixture's own members, so a test that changes a field between two submissions changes what
    // the second one sees.
    ctx_ =
        std::make_unique<SubmissionContext>(SubmissionContext{.tables = tables_,
                                                              .fs = fs_,
                                                              .classes = classes_,
                                                              .clock = clock_,
                                                              .numbers = this,
                                                              .settings = this,
                                                              .log = &server_log_,
                                                              .accounts = this,
                                                              .admin_group_name = "Administrators",
                                                              .folders = {.maker = this,
                                                                          .run_folders = this,
                                                                          .reports = this,
                                                                          .info = this,
                                                                          .marker = this,
                                                                          .roots = nullptr,
                                                                          .view = this}});
  }
  // The check for an empty root_ matters after a skip, when no folder was made.
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Folder and report operations that make plain folders and record calls.
  bool CreateTaskFolder(std::string_view, std::string_view, std::string_view path,
                        std::string_view mode) override {
    // The mode goes into the trace, so a test can check both how many folders were asked for and
    // in which order.
    calls_ += "folder " + std::string(mode) + " ";
    // The path comes in absolute while MakeFolders takes one below the queue root, so the root and
    // its separator are cut off: root + "/$LOCALS$/vxtest" becomes "$LOCALS$/vxtest". A path
    // shorter than that prefix makes substr throw.
    std::string rel(path.substr(WithTrailingSeparator(fs_.root_path()).size()));
    return fs_.MakeFolders(rel, 0770).ok();
  }
  // The comma operator appends to the trace first and then yields true as the result.
  bool PruneRunFolders(std::string_view) override { return calls_ += "prune ", true; }
  bool DeleteActiveMarker(std::string_view) override { return true; }
  // Appends the event as one line to the report in the task's run folder. It takes both the folder
  // and the report name from the task row, so the row must be filled by then: with RF ending in
  // Nightly/000001 and JobReport "Nightly", the event "Waiting" lands in
  // Nightly/000001/Nightly.txt. A failed write is ignored here and shows when a test reads the
  // report.
  void WriteRunEvent(std::string_view key, std::string_view event, std::string_view, std::int32_t,
                     int) override {
    (void)fs_.AppendFile(
        RunRel(key) + "/" + std::string(tables_.TaskTable().Cell(key, "JobReport")) + ".txt",
        std::string(event) + "\r\n", 0660);
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  // Notes the step count the info file shows: the rows are complete.
  bool WriteTaskInfoFile(std::string_view key) override {
    // A call made before the step count was set would leave a different text than "info 0001" in
    // the trace.
    calls_ += "info " + std::string(tables_.TaskTable().Cell(key, "AllSteps")) + " ";
    return fs_.ReplaceFile(RunRel(key) + "/Info.vxi", "info\r\n", 0660).ok();
  }
  // Stands in for the marker writer with a fixed text, placed in the folder that the row's RF cell
  // names.
  bool WriteActiveMarker(std::string_view key) override {
    return fs_.ReplaceFile(RunRel(key) + "/ACTIVE.ACT", "Active Task\r\n", 0660).ok();
  }
  void LoadTree() override { calls_ += "tree "; }
  // Task numbers count up; settings are their defaults; root alone is an
  // administrator, account names are the system's.
  std::optional<std::int32_t> TakeNextJobNumber() override {
    // Returns before the counter moves, so a failed store uses up no number.
    if (!numbers_stored_) return std::nullopt;
    // Counts before returning, so the first task of a test gets 1 and the key 000001-Nightly. A
    // number handed out is not given back when the submission fails later.
    return ++job_number_;
  }
  // Hands back the caller's default for each name except AllowSystemAccounts, and for that one too
  // while the flag is off.
  std::string ReadServerSetting(std::string_view name, std::string_view dflt) const override {
    return std::string(name == "AllowSystemAccounts" && allow_system_accounts_ ? "1" : dflt);
  }
  // A file dropped with owner 0 thus counts as an administrator's, which lets a test get past the
  // owner check and reach the rule it is about.
  bool IsAdministrator(uid_t uid) const override { return uid == 0; }
  // Gives no uid for any name; only the lookup from uid to name below reads the system's accounts.
  std::optional<uid_t> AccountUid(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> AccountName(uid_t uid) const override {
    return SystemAccounts().AccountName(uid);
  }
  // Turns the absolute RF cell into a path below the queue root, as the QueueFs calls above need
  // it. RF must already hold a path under the root, since substr throws on a shorter text.
  std::string RunRel(std::string_view key) {
    const std::size_t root_length = WithTrailingSeparator(fs_.root_path()).size();
    return std::string(tables_.TaskTable().Cell(key, "RF").substr(root_length));
  }

  // The valid starting point that the tests change one line at a time. User and submitter are both
  // vxtest, which matches a file dropped with owner uid_, so a refusal comes from the line a test
  // changed.
  static Lines TaskLines() {
    Lines lines = MinimalLines();
    SetLine(lines, "<USER>", "\t<USER>vxtest</USER>");
    SetLine(lines, "<SUBUSER>", "\t<SUBUSER>vxtest</SUBUSER>");
    SetLine(lines, "<QUEUEPRIORITY>", "\t<QUEUEPRIORITY>4</QUEUEPRIORITY>");
    SetLine(lines, "<TASKCLASS>", "\t<TASKCLASS>b</TASKCLASS>");
    return lines;
  }
  // Writes a file into $InQ and gives it to the owner; a file of the same name is overwritten. The
  // check is an EXPECT because the fatal ASSERT form cannot be used in a function that returns a
  // value.
  std::filesystem::path Drop(const std::string& name, const std::string& bytes, uid_t owner) {
    const auto path = root_ / "$InQ" / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the owner changes and before a test submits it.
    std::ofstream(path, std::ios::binary) << bytes;
    // A group of -1 tells chown to leave the group as it is.
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }
  // With a waiting time of zero seconds a file written a moment ago is taken at once; the test for
  // a file still being written passes two seconds instead.
  SubmitOutcome Submit(const std::string& name) {
    return SubmitTaskFile(*ctx_, name, std::chrono::seconds(0));
  }
  // Everything in the queue root besides the empty input folder.
  std::vector<std::string> Leftovers() {
    // The input folder itself is part of the result, so a queue with no traces of a task gives
    // exactly "$InQ". The directory iterator promises no order, so a comparison with more than one
    // name would have to sort first.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      found.push_back(entry.path().lexically_relative(root_).string());
    }
    return found;
  }

  // Empty until SetUp has made the folder, and TearDown relies on that.
  std::filesystem::path root_;
  QueueFs fs_;
  vx::testing::TempSettingsStore settings_store_;
  // Initialised from settings_store_, which therefore has to stay declared above it.
  QueueTables tables_{settings_store_.settings()};
  ResourceClasses classes_ = DefaultResourceClasses();
  // A fixed local time of nine in the morning, so the SubTime cell can be compared as an exact
  // text.
  FakeClock clock_{std::chrono::local_days{std::chrono::year{2024} / 3 / 4} +
                   std::chrono::hours{9}};
  // The last number handed out; tests read it to see whether a refused file used one up.
  std::int32_t job_number_ = 0;
  bool numbers_stored_ = true;  // false: no task number can be stored
  // Collects each message with a line feed added, so a test can compare the whole log or search
  // it. Tests that submit several files clear it in between, so that an earlier message cannot
  // satisfy a later check.
  std::string log_;
  bool allow_system_accounts_ = false;  // the setting AllowSystemAccounts is "1"
  testing::LogTo server_log_{
      [this](std::string_view message) { log_ += std::string(message) + "\n"; }};
  // The trace of collaborator calls in order, each entry followed by a space.
  std::string calls_;
  uid_t uid_ = 0;
  uid_t other_uid_ = 0;
  // Declared last and so destroyed first, before the tables, the clock and the log that it was
  // built from.
  std::unique_ptr<SubmissionContext> ctx_;
};

// A file that cannot be parsed is deleted and counts as handled; only one
// refused after parsing is reported as a failure.
TEST(SubmitSucceededTest, OnlyARejectedFileFails) {
  EXPECT_TRUE(SubmitSucceeded(SubmitResult::kQueued));
  EXPECT_TRUE(SubmitSucceeded(SubmitResult::kNoFile));
  EXPECT_TRUE(SubmitSucceeded(SubmitResult::kNotReady));
  EXPECT_TRUE(SubmitSucceeded(SubmitResult::kInvalid));
  EXPECT_FALSE(SubmitSucceeded(SubmitResult::kRejected));
}

// Follows one valid file through the whole path: outcome, task row, step row, order of the
// collaborator calls, and the files in the run folder.
TEST_F(TaskSubmissionTest, ValidFileGivesTaskAndStepRowsFoldersAndFiles) {
  Lines lines = TaskLines();
  // The value itself contains a "<", and the step's FileRC cell must still show it unchanged.
  SetLine(lines, "<FILERC>", "\t<FILERC>+<F=run.log S=DONE R=8</FILERC>");
  SetLine(lines, "<ENVIRONMENT>", "\t<ENVIRONMENT>SET LANG=C;SET MODE=fast</ENVIRONMENT>");
  const std::string bytes = CrLf(lines);
  const auto input = Drop("a.vxf", bytes, uid_);
  const SubmitOutcome outcome = Submit("a.vxf");
  // Fatal on purpose, since the rest of the test reads rows and files through the returned key.
  // The log is printed because it holds the reason for a refusal.
  ASSERT_EQ(outcome.result, SubmitResult::kQueued) << log_;
  EXPECT_EQ(outcome.task_key, "000001-Nightly");
  const std::string key = outcome.task_key;
  // The run folder is built from domain, user, task name and the six-digit number, in that order
  // below the queue root.
  const std::string rf = WithTrailingSeparator(root_.string()) + "$LOCALS$/vxtest/Nightly/000001";
  // Cells are compared as text, so the zero padding counts: a CurStep of "0" would fail against
  // "0000". Columns listed with an empty text must be empty for a task that has not started.
  const std::map<std::string, std::string> task_cells = {{"ID", "000001"},
                                                         {"Status", "Waiting"},
                                                         {"Class", "b"},
                                                         {"UserName", "vxtest"},
                                                         {"Password", vx::testing::kPassword},
                                                         {"Domain", "$LOCALS$"},
                                                         {"Server", "host1"},
                                                         {"JobReport", "Nightly"},
                                                         {"Dependency", ""},
                                                         {"Queue Priority", "000250"},
                                                         {"CPU", "22"},
                                                         {"SchTime", "2024-03-05 08:00:00"},
                                                         {"Repeat", vx::testing::kRepeat},
                                                         {"AllR", "0001"},
                                                         {"CurRepeat", "0"},
                                                         {"SubTime", "2024-03-04 09:00:00"},
                                                         {"JobIndex", ""},
                                                         {"CurStep", "0000"},
                                                         {"AllSteps", "0001"},
                                                         {"JobRC", "01"},
                                                         {"MaxRC", "08"},
                                                         {"NIzv", ""},
                                                         {"RepCnt", ""},
                                                         {"RF", rf},
                                                         {"MaxRunTime", "000003600"},
                                                         {"PeakMem", "000000000"},
                                                         {"IO", "00000000000000"},
                                                         {"TCPU", "0:00:00:00:000"},
                                                         {"Units", "000000000"},
                                                         {"RepCancel", "0"},
                                                         {"Start", ""},
                                                         {"End", ""}};
  EXPECT_EQ(tables_.TaskTable().RowText(key), "Nightly");
  for (const auto& [column, value] : task_cells) {
    EXPECT_EQ(tables_.TaskTable().Cell(key, column), value) << column;
  }
  // The step's key uses the plain number, Step1, while its visible text is padded, Step 0001.
  const std::string step = key + "-Step1";
  // The Parent cell holds the task's key and is what ties the step to its task.
  const std::map<std::string, std::string> step_cells = {{"StepStatus", "Pending"},
                                                         {"Execute", "Yes"},
                                                         {"StepRC", "00"},
                                                         {"SPeakMem", "000000000"},
                                                         {"SSMem", "0"},
                                                         {"SIO", "00000000000000"},
                                                         {"STCPU", "0:00:00:00:000"},
                                                         {"SUnits", "000000000"},
                                                         {"MinRC", "1"},
                                                         {"MaxRC", "1"},
                                                         {"Command", "echo hello"},
                                                         {"FileRC", "+<F=run.log S=DONE R=8"},
                                                         {"WorkDir", "%VxS%"},
                                                         {"Environ", "SET LANG=C;SET MODE=fast"},
                                                         {"BuffHeight", "0300"},
                                                         {"BuffWidth", "0080"},
                                                         {"Parent", key}};
  EXPECT_EQ(tables_.StepTable().RowText(step), "Step 0001");
  for (const auto& [column, value] : step_cells) {
    EXPECT_EQ(tables_.StepTable().Cell(step, column), value) << column;
  }
  // Info.vxi is written once, from the finished rows.
  EXPECT_EQ(calls_, "folder 1 folder 2 folder 3 folder 4 info 0001 prune tree ");
  // The copy must equal the submitted bytes, line ends included, because a later repetition takes
  // its task file from the run folder.
  EXPECT_EQ(Slurp(rf + "/Original Task File.vxf"), bytes);
  EXPECT_EQ(Slurp(rf + "/VxSubmitUser$.$$$"), "host1/$LOCALS$/vxtest\r\n");
  EXPECT_EQ(Slurp(rf + "/ACTIVE.ACT"), "Active Task\r\n");
  EXPECT_EQ(Slurp(rf + "/Nightly.txt"), "Waiting\r\n");
  // The keyword struct is needed here, as stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(::stat((rf + "/VxSubmitUser$.$$$").c_str(), &info), 0);
  // The mask 07 picks the permission bits for others; none of them may be set, whatever owner and
  // group have.
  EXPECT_EQ(info.st_mode & 07, 0u) << "only root and the administrators may read it";
  EXPECT_TRUE(std::filesystem::exists(input)) << "the caller removes it after saving";
  EXPECT_EQ(log_, "");
}

// Each of these values would become part of a path or a file name. The files belong to root, so
// the owner check cannot be what refuses them.
TEST_F(TaskSubmissionTest, HostileNamesAreRejectedLeavingNothingBehind) {
  // Covers parent steps, both kinds of slash, a wildcard, a control character, names that are too
  // long (33 characters for a task, 41 for a user) and a domain that starts with a dollar sign.
  const struct {
    const char* tag;
    std::string value;
  } cases[] = {
      {"TASKNAME", "../x"},   {"TASKNAME", "a/b"},   {"TASKNAME", "a\\b"},
      {"TASKNAME", "x*"},     {"TASKNAME", ".."},    {"TASKNAME", std::string(33, 'n')},
      {"TASKNAME", "a\x01z"}, {"USER", "../vxtest"}, {"USER", std::string(41, 'u')},
      {"DOMAIN", ".."},       {"DOMAIN", "$jobr"},   {"TASKREPORTFILE", "../../r"},
  };
  for (const auto& c : cases) {
    Lines lines = TaskLines();
    const std::string tag = std::string("<") + c.tag + ">";
    SetLine(lines, tag, "\t" + tag + c.value + "</" + c.tag + ">");
    Drop("h.vxf", CrLf(lines), 0);
    log_.clear();
    EXPECT_EQ(Submit("h.vxf").result, SubmitResult::kRejected) << c.tag << " " << c.value;
    EXPECT_NE(log_.find("is invalid and it will be deleted.\r\nError #: 0 - "), std::string::npos);
    // The input file must be gone too, since a leftover h.vxf would be listed next to the folder.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{"$InQ"}) << c.value;
  }
  // With an empty domain the user name becomes the first folder below the queue root, where $InQ
  // lives as well, so a user name of this form is refused.
  Lines data_user = TaskLines();
  SetLine(data_user, "<DOMAIN>", "\t<DOMAIN></DOMAIN>");
  SetLine(data_user, "<USER>", "\t<USER>$Data</USER>");
  Drop("d.vxf", CrLf(data_user), 0);
  EXPECT_EQ(Submit("d.vxf").result, SubmitResult::kRejected);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"$InQ"});
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
  EXPECT_EQ(tables_.StepTable().RowCount(), 0);
  EXPECT_EQ(job_number_, 0) << "names are checked before a number is taken";
}

// The submitter named in the file is compared with the account that owns the file. The first file
// names vxtest but belongs to the second account, and the log tells the real owner.
TEST_F(TaskSubmissionTest, SubmitterMustBeTheFileOwnerUnlessAdministrator) {
  Drop("o.vxf", CrLf(TaskLines()), other_uid_);
  EXPECT_EQ(Submit("o.vxf").result, SubmitResult::kRejected);
  EXPECT_NE(log_.find("is not the owner of the file (vxtest2)"), std::string::npos) << log_;
  // In these cases the owner is right and one submitter line is wrong: an empty name does not
  // default to the owner, a name in other letter case does not match, and a foreign domain is
  // refused whoever the user is.
  for (const auto& [tag, line, why] :
       {std::tuple{"<SUBUSER>", "\t<SUBUSER></SUBUSER>", "is not the owner of the file (vxtest)"},
        std::tuple{"<SUBUSER>", "\t<SUBUSER>VXTEST</SUBUSER>",
                   "is not the owner of the file (vxtest)"},
        std::tuple{"<SUBDOMAIN>", "\t<SUBDOMAIN>CORP</SUBDOMAIN>",
                   "The submitting domain \"CORP\" is not this machine's"}}) {
    Lines lines = TaskLines();
    SetLine(lines, tag, line);
    Drop("s.vxf", CrLf(lines), uid_);
    log_.clear();
    EXPECT_EQ(Submit("s.vxf").result, SubmitResult::kRejected) << line;
    EXPECT_NE(log_.find("Error #: 0 - The submitting "), std::string::npos) << log_;
    EXPECT_NE(log_.find(why), std::string::npos) << log_;
  }
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
  // The same lines that failed under the second account are queued when root owns the file,
  // because an administrator may submit for someone else.
  Drop("r.vxf", CrLf(TaskLines()), 0);
  EXPECT_EQ(Submit("r.vxf").result, SubmitResult::kQueued) << log_;
}

TEST_F(TaskSubmissionTest, AnotherAccountsFoldersAreRefused) {
  // A domain that is a local account's name would be that account's folder.
  Lines lines = TaskLines();
  // The folder of this domain would be vxtest2 below the root, the same place that the account
  // vxtest2 gets when its domain is empty.
  SetLine(lines, "<DOMAIN>", "\t<DOMAIN>vxtest2</DOMAIN>");
  Drop("d.vxf", CrLf(lines), 0);
  EXPECT_EQ(Submit("d.vxf").result, SubmitResult::kRejected);
  EXPECT_NE(log_.find("Error #: 0 - The domain \"vxtest2\" is a local account"), std::string::npos)
      << log_;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"$InQ"});
  // An account folder in the root that is a domain's folder.
  lines = TaskLines();
  SetLine(lines, "<DOMAIN>", "\t<DOMAIN>corp</DOMAIN>");
  Drop("c.vxf", CrLf(lines), 0);
  // This task has to be queued, since it creates the folder corp as a domain's folder, which the
  // next file then runs into.
  ASSERT_EQ(Submit("c.vxf").result, SubmitResult::kQueued) << log_;
  lines = TaskLines();
  SetLine(lines, "<DOMAIN>", "\t<DOMAIN></DOMAIN>");
  // Without a domain the account's folder would be corp as well, so two different owners would
  // share one folder. The row count at the end is the one task queued above.
  SetLine(lines, "<USER>", "\t<USER>corp</USER>");
  Drop("u.vxf", CrLf(lines), 0);
  log_.clear();
  EXPECT_EQ(Submit("u.vxf").result, SubmitResult::kRejected);
  EXPECT_NE(log_.find("Error #: 0 - The account folder \"corp\" is a domain's folder."),
            std::string::npos)
      << log_;
  EXPECT_EQ(tables_.TaskTable().RowCount(), 1);
}

TEST_F(TaskSubmissionTest, ExistingRunFolderKeepsTheFileAndIsLeftUntouched) {
  // The counter starts at zero, so the submission below takes 1 and arrives at exactly this
  // folder.
  const auto planted = root_ / "$LOCALS$/vxtest/Nightly/000001";
  std::filesystem::create_directories(planted);
  std::ofstream(planted / "Velmora.ctf", std::ios::binary) << "planted";
  Drop("a.vxf", CrLf(TaskLines()), uid_);
  const SubmitOutcome outcome = Submit("a.vxf");
  // Kept is a different outcome from rejected: the file is sound and stays in $InQ, and since the
  // number was used up a later try looks for a different folder.
  EXPECT_EQ(outcome.result, SubmitResult::kKept);
  EXPECT_EQ(outcome.cause, "The run folder \"$LOCALS$/vxtest/Nightly/000001\" exists already.");
  EXPECT_TRUE(std::filesystem::exists(root_ / "$InQ/a.vxf")) << "a later try takes another number";
  std::vector<std::string> inside;
  for (const auto& entry : std::filesystem::directory_iterator(planted)) {
    inside.push_back(entry.path().filename().string());
  }
  // Neither a copy of the task file nor a marker may have been added to a folder that the
  // submission did not make.
  EXPECT_EQ(inside, std::vector<std::string>{"Velmora.ctf"});
  EXPECT_EQ(Slurp(planted / "Velmora.ctf"), "planted");
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
  EXPECT_EQ(job_number_, 1) << "the refused number stays used";
}

TEST_F(TaskSubmissionTest, SystemAccountsAreRefusedUnlessAllowed) {
  // Root owns these files, so even an administrator's file cannot name a system account while the
  // setting is off.
  for (const char* user : {"root", "daemon"}) {
    Lines lines = TaskLines();
    SetLine(lines, "<USER>", std::string("\t<USER>") + user + "</USER>");
    Drop("s.vxf", CrLf(lines), 0);
    log_.clear();
    EXPECT_EQ(Submit("s.vxf").result, SubmitResult::kRejected) << user;
    EXPECT_NE(
        log_.find(std::string("Error #: 0 - The account \"") + user + "\" is a system account"),
        std::string::npos)
        << log_;
  }
  EXPECT_EQ(tables_.TaskTable().RowCount(), 0);
  // Read through ReadServerSetting at the next submission, without building the context again.
  allow_system_accounts_ = true;
  Lines lines = TaskLines();
  SetLine(lines, "<USER>", "\t<USER>daemon</USER>");
  Drop("s.vxf", CrLf(lines), 0);
  EXPECT_EQ(Submit("s.vxf").result, SubmitResult::kQueued) << log_;
}

// What the task-file reader refuses is logged with the reader's own reason
// and stage: submission reads the file once and checks it with the reader's
// checks, so that the two never tell one failure apart.
TEST_F(TaskSubmissionTest, RefusedInputsAreLoggedWithTheReadersReasonAndStage) {
  const std::string task = CrLf(TaskLines());
  // Pads the task to exactly the size limit. The file is still queued, so the limit itself is
  // allowed and the bytes after the task do no harm. The task must be shorter than the limit, or
  // the unsigned subtraction would wrap.
  const std::string largest = task + std::string(vx::kMaxTaskFileSize - task.size(), 'x');
  Drop("largest.vxf", largest, uid_);
  EXPECT_EQ(Submit("largest.vxf").result, SubmitResult::kQueued) << log_;
  // One byte over the limit is enough for a refusal.
  Drop("too_big.vxf", largest + "x", uid_);
  Drop("version.vxf", "Velmora File Version 2.0\r\n", uid_);
  // Lies outside $InQ but under the same root, because a hard link cannot cross file systems. It
  // is a valid task file, so what gets refused is the kind of link and not the content.
  const auto elsewhere = root_ / "victim.vxf";
  std::ofstream(elsewhere, std::ios::binary) << task;
  std::filesystem::create_symlink(elsewhere, root_ / "$InQ/link.vxf");
  std::filesystem::create_hard_link(elsewhere, root_ / "$InQ/hard.vxf");
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((root_ / "$InQ/fifo.vxf").c_str(), 0666), 0);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  // Zeroed first, because the copy below adds no terminating null byte; the strict size check
  // leaves room for one.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (root_ / "$InQ/socket.vxf").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding creates the socket file in $InQ, and the file stays there after the descriptor is
  // closed.
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(socket);
  const std::string not_regular = "Path/File access error: not a regular file";
  // The symbolic link is reported as not a regular file although its target is one, so the link
  // itself is judged and not what it points to. The hard link is a regular file and gets a reason
  // of its own.
  const struct {
    const char* name;
    std::string reason;
    int stage;
  } cases[] = {
      {"too_big.vxf", "File too big.", 2},
      {"link.vxf", not_regular, 1},
      {"hard.vxf", "Path/File access error: hard-linked file", 1},
      {"fifo.vxf", not_regular, 1},
      {"socket.vxf", not_regular, 1},
      {"version.vxf", "Invalid File Version.", 6},
  };
  for (const auto& c : cases) {
    log_.clear();
    EXPECT_EQ(Submit(c.name).result, SubmitResult::kInvalid) << c.name;
    const std::string path = (root_ / "$InQ" / c.name).string();
    // Compares the whole log, so a second message about the same failure would be noticed.
    EXPECT_EQ(log_, "File \"" + path + "\" is invalid and it will be deleted.\r\n" +
                        vx::testing::ExpectedError(path, c.reason, c.stage) + "\n");
    // symlink_status looks at the link itself. Plain exists would follow it, and would also report
    // false if the target had been deleted and the link left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "$InQ" / c.name)))
        << c.name << " is deleted";
  }
  EXPECT_EQ(tables_.TaskTable().RowCount(), 1);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  // largest.vxf still lies in $InQ, since a queued file is left for the caller to remove, so a
  // name expanded as a pattern would find something here.
  EXPECT_EQ(Submit("*.vxf").result, SubmitResult::kNoFile);
  // This path leads to a task file that does exist, yet it counts as no file, and the check after
  // it shows that the file was not deleted either.
  EXPECT_EQ(Submit("../victim.vxf").result, SubmitResult::kNoFile);
  EXPECT_EQ(Submit("gone.vxf").result, SubmitResult::kNoFile);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

TEST_F(TaskSubmissionTest, FileStillBeingWrittenIsLeftForLaterScan) {
  const auto input = Drop("w.vxf", CrLf(TaskLines()), uid_);
  // The same content is queued at once when the waiting time is zero. Here it is put off before a
  // task number is taken, and the file stays in place.
  EXPECT_EQ(SubmitTaskFile(*ctx_, "w.vxf", std::chrono::seconds(2)).result,
            SubmitResult::kNotReady);
  EXPECT_TRUE(std::filesystem::exists(input));
  EXPECT_EQ(job_number_, 0);
}

// The table shows how return codes are filled in. A task maximum of "" or "0" becomes 08, while 12
// is kept. A step minimum of 0 is raised to 1, and a maximum below the minimum is raised to it: 0
// and 0 give 1 and 1, 3 and 2 give 3 and 3, 1 and 5 stay. An execute value of 3 gives Yes; 2 and 0
// give No.
TEST_F(TaskSubmissionTest, ReturnCodeRulesAndFailuresAfterTheNumber) {
  const struct {
    std::string task_max, min, max, execute;
    std::string want_task_max, want_min, want_max, want_execute;
  } cases[] = {
      {"", "0", "0", "3", "08", "1", "1", "Yes"},
      {"0", "3", "2", "2", "08", "3", "3", "No"},
      {"12", "1", "5", "0", "12", "1", "5", "No"},
  };
  for (const auto& c : cases) {
    Lines lines = TaskLines();
    lines[vx::testing::LineOf(lines, "<MAXRC>")] = "\t<MAXRC>" + c.task_max + "</MAXRC>";
    SetLine(lines, "<MINRC>", "\t<MINRC>" + c.min + "</MINRC>");
    // The tag <MAXRC> occurs for the task and again for the step, so the step's line is reached by
    // its distance from <STEPNAME>. A change to the layout of the sample lines has to be matched
    // here.
    lines[vx::testing::LineOf(lines, "<STEPNAME>") + 8] = "\t<MAXRC>" + c.max + "</MAXRC>";
    SetLine(lines, "<EXECUTE>", "\t<EXECUTE>" + c.execute + "</EXECUTE>");
    Drop("c.vxf", CrLf(lines), uid_);
    const SubmitOutcome outcome = Submit("c.vxf");
    ASSERT_EQ(outcome.result, SubmitResult::kQueued) << log_;
    EXPECT_EQ(tables_.TaskTable().Cell(outcome.task_key, "MaxRC"), c.want_task_max);
    const std::string step = outcome.task_key + "-Step1";
    EXPECT_EQ(tables_.StepTable().Cell(step, "MinRC"), c.want_min);
    EXPECT_EQ(tables_.StepTable().Cell(step, "MaxRC"), c.want_max);
    EXPECT_EQ(tables_.StepTable().Cell(step, "Execute"), c.want_execute);
  }
  const int rows = tables_.TaskTable().RowCount();
  // An empty minimum is refused, unlike the "0" above that is raised to 1. Both files fail after
  // their number was taken and must leave neither a task row nor a step row.
  for (const auto& [tag, value] : {std::pair{"<MINRC>", "\t<MINRC></MINRC>"},
                                   std::pair{"<PASSWORD>", "\t<PASSWORD>0123</PASSWORD>"}}) {
    Lines lines = TaskLines();
    SetLine(lines, tag, value);
    Drop("f.vxf", CrLf(lines), uid_);
    EXPECT_EQ(Submit("f.vxf").result, SubmitResult::kRejected) << tag;
  }
  EXPECT_EQ(tables_.TaskTable().RowCount(), rows);
  // Each task here has one step, so the two tables hold the same number of rows.
  EXPECT_EQ(tables_.StepTable().RowCount(), rows);
  Drop("n.vxf", CrLf(TaskLines()), uid_);
  // Three queued files and two refused ones have used the numbers 1 to 5.
  EXPECT_EQ(Submit("n.vxf").task_key, "000006-Nightly") << "refused files keep their numbers";
}

TEST_F(TaskSubmissionTest, CloneMakesTheNextRepetition) {
  Drop("a.vxf", CrLf(TaskLines()), uid_);
  const std::string key = Submit("a.vxf").task_key;
  ASSERT_EQ(key, "000001-Nightly") << log_;
  // The old entry gets values that differ from a fresh submission, to tell what a clone carries
  // over from what it works out anew. The repeat count goes from 0003 to 0004 and the dependency
  // is copied, while the priority returns to 000250 and the finished step starts again as Pending.
  tables_.TaskTable().SetCell(key, "AllR", "0003");
  tables_.TaskTable().SetCell(key, "Queue Priority", "000001");
  tables_.TaskTable().SetCell(key, "Dependency", "$a");
  tables_.StepTable().SetCell(key + "-Step1", "StepStatus", "Complete");
  const VxResult<std::string> cloned = CloneTaskEntry(*ctx_, key);
  ASSERT_TRUE(cloned.ok()) << cloned.error().description();
  // Points into cloned, which has to outlive each use of it below.
  const std::string* const clone = &cloned.value();
  EXPECT_EQ(*clone, "000002-Nightly");
  EXPECT_EQ(log_.find("Error"), std::string::npos) << log_;
  const VxList& tasks = tables_.TaskTable();
  EXPECT_EQ(tasks.Cell(*clone, "AllR"), "0004");
  EXPECT_EQ(tasks.Cell(*clone, "ID"), "000002");
  EXPECT_EQ(tasks.Cell(*clone, "Queue Priority"), "000250");
  EXPECT_EQ(tasks.Cell(*clone, "Dependency"), "$a");
  EXPECT_EQ(tasks.Cell(*clone, "Status"), "Waiting");
  const std::string rf(tasks.Cell(*clone, "RF"));
  EXPECT_TRUE(rf.ends_with("/Nightly/000002")) << rf;
  // The step row is made anew under the clone's key, and its Parent must name the clone, not the
  // task it was copied from.
  EXPECT_EQ(tables_.StepTable().Cell(*clone + "-Step1", "StepStatus"), "Pending");
  EXPECT_EQ(tables_.StepTable().Cell(*clone + "-Step1", "Parent"), *clone);
  EXPECT_EQ(tables_.StepTable().Cell(key + "-Step1", "StepStatus"), "Complete");
  EXPECT_EQ(Slurp(rf + "/Original Task File.vxf"), CrLf(TaskLines()));
  EXPECT_EQ(tasks.Cell(key, "AllR"), "0003") << "the old entry stays as it was";
}

// Once its entry is made the next run is queued: a task file that cannot
// be copied into its run folder is logged, not taken for an ended series.
TEST_F(TaskSubmissionTest, CloneWhoseTaskFileCannotBeCopiedQueuesTheRunAndLogsWhy) {
  Drop("a.vxf", CrLf(TaskLines()), uid_);
  const std::string key = Submit("a.vxf").task_key;
  ASSERT_EQ(key, "000001-Nightly") << log_;
  const std::string rf(tables_.TaskTable().Cell(key, "RF"));
  // remove returns true only if the file was there, so this also checks that the submission had
  // stored it.
  ASSERT_TRUE(std::filesystem::remove(rf + "/Original Task File.vxf"));
  const VxResult<std::string> clone = CloneTaskEntry(*ctx_, key);
  // The missing file does not turn the result into an error: the new key is returned and its row
  // waits like any other.
  ASSERT_TRUE(clone.ok()) << clone.error().description();
  EXPECT_EQ(clone.value(), "000002-Nightly");
  EXPECT_EQ(tables_.TaskTable().Cell(clone.value(), "Status"), "Waiting");
  EXPECT_NE(log_.find("Error occurred while repeating task 000001-Nightly!\n"), std::string::npos)
      << log_;
  EXPECT_NE(log_.find("Original Task File.vxf"), std::string::npos) << log_;
}

// A clone that makes no entry says why, worded to follow "because" in the
// series-end line its caller logs.
TEST_F(TaskSubmissionTest, CloneRefusesBadNamesAnExistingRunFolderAndATakenKey) {
  Drop("a.vxf", CrLf(TaskLines()), uid_);
  const std::string key = Submit("a.vxf").task_key;
  ASSERT_EQ(key, "000001-Nightly") << log_;
  const std::string why = "its next run could not be queued: ";
  // The first task took number 1, so the clone's attempt takes 2 and meets this folder.
  const auto planted = root_ / "$LOCALS$/vxtest/Nightly/000002";
  std::filesystem::create_directories(planted);
  VxResult<std::string> clone = CloneTaskEntry(*ctx_, key);
  ASSERT_FALSE(clone.ok());
  // The reason has no full stop, as it is meant to sit inside a longer sentence, while the logged
  // message ends with one.
  EXPECT_EQ(clone.error().description(),
            why + "The run folder \"$LOCALS$/vxtest/Nightly/000002\" exists already");
  EXPECT_NE(log_.find("000002\" exists already."), std::string::npos) << log_;
  EXPECT_TRUE(std::filesystem::is_empty(planted));
  EXPECT_EQ(tables_.TaskTable().RowCount(), 1);
  // The key of the next number is taken (numbers came round): the store
  // refuses the row, and nothing of the clone stays.
  tables_.TaskTable().AddRow("000003-Nightly", "Nightly");
  // The attempt before used up number 2 although it failed, so this one asks for the key
  // 000003-Nightly, which the planted row holds.
  clone = CloneTaskEntry(*ctx_, key);
  ASSERT_FALSE(clone.ok());
  EXPECT_EQ(clone.error().description(), why + "Key is not unique in collection");
  // Takes the planted row away again, so that the counts below show whether the clone left a row
  // of its own.
  tables_.TaskTable().RemoveRow("000003-Nightly");
  EXPECT_EQ(tables_.TaskTable().RowCount(), 1);
  EXPECT_EQ(tables_.StepTable().RowCount(), 1);
  // The bad name is put into the table row and not into a task file: cloning builds its folder
  // from the row, so it has to check the names again.
  tables_.TaskTable().SetCell(key, "UserName", "../vxtest2");
  const std::int32_t taken = job_number_;
  clone = CloneTaskEntry(*ctx_, key);
  ASSERT_FALSE(clone.ok());
  EXPECT_EQ(clone.error().description(), why + "The user \"../vxtest2\" cannot name a folder");
  EXPECT_EQ(job_number_, taken) << "names are checked before a number is taken";
  EXPECT_EQ(tables_.TaskTable().RowCount(), 1);
}

TEST_F(TaskSubmissionTest, NoStoredTaskNumberKeepsTheFileAndMakesNoRepetition) {
  Drop("a.vxf", CrLf(TaskLines()), uid_);
  const std::string key = Submit("a.vxf").task_key;
  ASSERT_EQ(key, "000001-Nightly") << log_;
  // From here on TakeNextJobNumber returns nothing, for a submission and for a clone alike.
  numbers_stored_ = false;
  Drop("b.vxf", CrLf(TaskLines()), uid_);
  const SubmitOutcome outcome = Submit("b.vxf");
  // As with a run folder that exists already, the cause lies outside the file, so the file is kept
  // and not deleted.
  EXPECT_EQ(outcome.result, SubmitResult::kKept);
  EXPECT_EQ(outcome.cause, "The task number could not be stored.");
  EXPECT_TRUE(std::filesystem::exists(root_ / "$InQ/b.vxf")) << "a later try takes a number";
  // The clone logs nothing itself: its caller logs the end of the series
  // with this reason.
  const std::string logged = log_;
  const VxResult<std::string> clone = CloneTaskEntry(*ctx_, key);
  ASSERT_FALSE(clone.ok());
  EXPECT_EQ(clone.error().description(),
            "its next run could not be queued: no task number could be stored");
  EXPECT_EQ(log_, logged);
  EXPECT_EQ(tables_.TaskTable().RowCount(), 1);
  EXPECT_EQ(tables_.StepTable().RowCount(), 1);
  // Number 2 would have been next, so this folder would exist if the clone had gone ahead without
  // a stored number.
  EXPECT_FALSE(std::filesystem::exists(root_ / "$LOCALS$/vxtest/Nightly/000002"));
}

}  // namespace
}  // namespace vx::engine
