// Submission end to end on real files: the queue folders and task reports
// modules bound into the submission, a queue made by the folder check, the
// queue database that hands out the numbers and keeps the task, real access
// lists and the test accounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "engine/queue_folders.h"
#include "engine/runner_slots.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"
#include "platform/settings_store.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/settings.h"
#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "tests/support/acl_scratch.h"
#include "tests/support/engine_log.h"
#include "tests/support/task_file_sample.h"
#include "tests/support/test_account.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;
using vx::testing::AccessText;
using vx::testing::CrLf;
using vx::testing::DefaultText;
using vx::testing::Lines;
using vx::testing::SetLine;

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as "", so a comparison with expected text fails for a
  // missing file too. Binary mode keeps every "\r\n" as it stands.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The access and default lists of a folder, "access|default", read without
// following a link.
std::string Lists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // An ordinary return value, which equals none of the expected lists, so a missing folder or a
  // link in its place shows up as a failed comparison naming the path. O_NOFOLLOW covers only the
  // last part of the path; links further up are still followed.
  if (fd < 0) return "<no folder>";
  std::string text = AccessText(fd) + "|" + DefaultText(fd);
  ::close(fd);
  return text;
}

// Only the access list is read, because default lists exist on folders alone.
std::string FileAccess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<no file>";
  std::string text = AccessText(fd);
  ::close(fd);
  return text;
}

// The report label over 40 dots, built apart from the code under test.
std::string L(const std::string& label) {
  // "Time:" has 5 characters, so it gets 35 dots and a space. A label may have 40 characters at
  // most: beyond that the unsigned subtraction wraps and the string constructor throws.
  return label + std::string(40 - label.size(), '.') + " ";
}

// The lists each folder mode gives ("1": root and domain, "2": account,
// "3"/"4": task name and run folder, "6" to "0": the queue's own folders).
constexpr char kMode1[] =
    "u::rwx,g::---,g:sudo:rwx,m::rwx,o::r-x|u::rwx,g::---,g:sudo:rwx,m::rwx,o::--x";
// The account may list and enter this folder but create nothing in it. The part after the bar is
// what new entries inherit by default.
constexpr char kMode2[] =
    "u::rwx,u:vxtest:r-x,g::---,g:sudo:rwx,m::rwx,o::---|"
    "u::rwx,u:vxtest:--x,g::---,g:sudo:rwx,m::rwx,o::---";
constexpr char kMode34[] =
    "u::rwx,u:vxtest:rwx,g::---,g:sudo:rwx,m::rwx,o::---|"
    "u::rwx,u:vxtest:rwx,g::---,g:sudo:rwx,m::rwx,o::---";
// Others may enter and create files here but not list them, and by default new entries give others
// no rights.
constexpr char kMode6[] =
    "u::rwx,g::---,g:sudo:rwx,m::rwx,o::-wx|u::rwx,g::---,g:sudo:rwx,m::rwx,o::---";
constexpr char kMode7[] =
    "u::rwx,g::---,g:sudo:rwx,m::rwx,o::r-x|u::rwx,g::---,g:sudo:rwx,m::rwx,o::r-x";
constexpr char kMode8[] =
    "u::rwx,g::---,g:sudo:rwx,m::rwx,o::r-x|u::rwx,g::---,g:sudo:rwx,m::rwx,o::r--";
constexpr char kMode0[] =
    "u::rwx,g::---,g:sudo:rwx,m::rwx,o::---|u::rwx,g::---,g:sudo:rwx,m::rwx,o::---";

// The engine pieces one set of tables works with: the queue folders and task
// reports bound into a submission context, and the queue database.
class QueueEngine final : public JobNumberSource {
 public:
  QueueEngine(ServerState& state, FakeClock& clock, const ResourceClasses& classes,
              MessageService& messages, std::string& log)
      : tables_(state.settings),
        folders_(tables_, state),
        server_log_([&log](std::string_view m) { log += std::string(m) + "\n"; }),
        reports_(folders_.fs(), tables_, classes, slots_, clock, server_log_),
        db_(tables_, messages, folders_.fs(), std::string(kDataFolderName), state.log, clock,
            state.random),
        settings_(state.settings),
        accounts_(GetAdminGroupName(state)),
        ctx_{.tables = tables_,
             .fs = folders_.fs(),
             .classes = classes,
             .clock = clock,
             .numbers = this,
             .settings = &settings_,
             .log = &server_log_,
             .accounts = &accounts_,
             .admin_group_name = GetAdminGroupName(state),
             .folders = TaskFolderServicesOf(folders_, reports_)} {
    // Runs after every member is built, so reports_ and db_ are constructed over tables that have
    // no columns yet. Cells can be used only from here on.
    tables_.DefineColumns();
  }
  // The submission draws its numbers through ctx_.numbers, which leads here, so they come from the
  // same database that later saves the task. An empty result is passed on unchanged.
  std::optional<std::int32_t> TakeNextJobNumber() override { return db_.TakeNextJobNumber(); }

  QueueTables tables_;
  QueueFolders folders_;
  RunnerSlots slots_;
  testing::LogTo server_log_;
  TaskReports reports_;
  QueueDatabase db_;
  StoredServerSettings settings_;
  SystemAccounts accounts_;
  SubmissionContext ctx_;
};

class SubmissionIntegrationTest : public vx::testing::AclScratch {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and drops the test body, but TearDown still runs, so TearDown has
    // to cope with a null engine_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders are granted to test accounts";
    const passwd* user = ::getpwnam(vx::testing::kTestUser);
    if (user == nullptr) GTEST_SKIP() << "account vxtest missing: run scripts/setup-test-env.sh";
    // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
    uid_ = user->pw_uid;
    AclScratch::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be asked for here before root_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directory(root_ + "/outside");
    // Lies beside the queue, not in it, so a test can tell whether anything reached through a link
    // was changed.
    std::ofstream(root_ + "/outside/secret", std::ios::binary) << "untouched";
    queue_ = root_ + "/queue";
    SetQueueRoot(state_, queue_);
    ASSERT_EQ(store_.settings().SaveServerSetting(kSectionServerSettings, "ServPath", queue_ + "/"),
              0);
    classes_.table[1].max_queue_priority = 250;
    engine_ = std::make_unique<QueueEngine>(state_, clock_, classes_, messages_, log_);
    // Makes the queue folders, $InQ among them, so it must succeed before a test can drop a file.
    // On failure the server log is shown as the reason.
    ASSERT_TRUE(engine_->folders_.CheckQueueFolders(queue_ + "/"))
        << ReadAll(queue_ + "/$Data/SrvLog.txt");
  }
  void TearDown() override {
    // The engine goes first, because it works on state_ and on the folders that the following
    // steps reset and tear down.
    engine_.reset();
    SetQueueRoot(state_, "");
    AclScratch::TearDown();
  }

  static Lines TaskLines() {
    Lines lines = vx::testing::MinimalLines();
    SetLine(lines, "<USER>", "\t<USER>vxtest</USER>");
    SetLine(lines, "<SUBUSER>", "\t<SUBUSER>vxtest</SUBUSER>");
    SetLine(lines, "<TASKCLASS>", "\t<TASKCLASS>b</TASKCLASS>");
    return lines;
  }
  // Changes one field of a file that is otherwise accepted, so a refusal can be put down to that
  // value. With("USER", "a/b") yields the line "\t<USER>a/b</USER>"; the value is not escaped.
  static Lines With(const char* tag, const std::string& value) {
    Lines lines = TaskLines();
    const std::string open = std::string("<") + tag + ">";
    SetLine(lines, open, "\t" + open + value + "</" + tag + ">");
    return lines;
  }
  std::string Input(const std::string& name) const { return queue_ + "/$InQ/" + name; }
  // Writes a task file owned by vxtest into the input folder, last changed
  // age ago.
  void Drop(const std::string& name, const std::string& bytes,
            std::chrono::seconds age = std::chrono::seconds(10)) {
    const std::string path = Input(name);
    // The temporary stream is closed at the end of this statement, so all bytes are on disk before
    // the owner and the times are set.
    std::ofstream(path, std::ios::binary) << bytes;
    // A group of -1 leaves the group as it is. A failed assertion here leaves only Drop; the
    // calling test goes on, already marked as failed.
    ASSERT_EQ(::chown(path.c_str(), uid_, static_cast<gid_t>(-1)), 0);
    Age(path, age);
  }
  static void Age(const std::string& path, std::chrono::seconds age) {
    // Counts back from the system's time, not from clock_, which stands in 2024. The times are set
    // by path without opening the file, so this works on a FIFO as well.
    const time_t when = ::time(nullptr) - static_cast<time_t>(age.count());
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Files here are finished when written; the quiet period is tested apart.
  SubmitOutcome Submit(const std::string& name,
                       std::chrono::seconds quiet = std::chrono::seconds(0)) {
    return SubmitTaskFile(engine_->ctx_, name, quiet);
  }

  // Every path below the queue root (links not followed) except the server
  // log, which records the refusals.
  std::set<std::string> Tree() const {
    // Holds relative names such as "$InQ/a.vxf" and no contents, so equal trees mean that nothing
    // was added or removed, not that no file was rewritten.
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(queue_)) {
      const std::string rel = entry.path().lexically_relative(queue_).string();
      if (rel != "$Data/SrvLog.txt") found.insert(rel);
    }
    return found;
  }

  vx::testing::TempSettingsStore store_;
  std::string queue_;
  uid_t uid_ = 0;
  FakeClock clock_{std::chrono::local_days{std::chrono::year{2024} / 3 / 4} +
                   std::chrono::hours{9}};
  SystemRandom random_;
  // Built from clock_, random_ and store_, which therefore have to be declared above it.
  ServerState state_{clock_, random_, store_.settings()};
  ResourceClasses classes_ = DefaultResourceClasses();
  ScriptedMessageService messages_;
  std::string log_;
  std::unique_ptr<QueueEngine> engine_;
};

TEST_F(SubmissionIntegrationTest, TaskFileBecomesARunFolderWithItsFilesAndRights) {
  const std::string bytes = CrLf(TaskLines());
  Drop("a.vxf", bytes);
  const SubmitOutcome outcome = Submit("a.vxf");
  ASSERT_EQ(outcome.result, SubmitResult::kQueued) << log_;
  // The first number of a new queue, padded to six digits, then the task name. The same six digits
  // name the run folder.
  ASSERT_EQ(outcome.task_key, "000001-Nightly");
  const std::string domain = queue_ + "/$LOCALS$";
  const std::string account = domain + "/vxtest";
  const std::string task = account + "/Nightly";
  const std::string rf = task + "/000001";
  EXPECT_EQ(engine_->tables_.TaskTable().Cell(outcome.task_key, "RF"), rf);

  EXPECT_EQ(ReadAll(rf + "/Original Task File.vxf"), bytes);
  EXPECT_EQ(ReadAll(rf + "/VxSubmitUser$.$$$"), "host1/$LOCALS$/vxtest\r\n");
  // There is no entry for vxtest, although the run folder's default list would hand one down: the
  // file must carry its own list instead of the inherited one.
  EXPECT_EQ(FileAccess(rf + "/VxSubmitUser$.$$$"), "u::rw-,g::---,g:sudo:rwx,m::rwx,o::---");
  EXPECT_EQ(ReadAll(rf + "/ACTIVE.ACT"), "Active Task\r\n");
  // The first block, appended directly, with the blank line that follows it.
  EXPECT_EQ(ReadAll(rf + "/Nightly.txt"), "\r\n    Task Nightly - 000001\r\n\r\n" +
                                              L("Task Status:") + "Waiting\r\n" + L("Time:") +
                                              "2024-03-04 09:00:00\r\n\r\n");
  EXPECT_EQ(ReadAll(rf + "/Info.vxi"),
            "Task Name...........: Nightly\r\n"
            "Task ID.............: 000001\r\n"
            "Task Status.........: Waiting\r\n"
            "Progress............: Step 0 Of 1\r\n"
            "Next Run Time.......: 2024-03-05 08:00:00\r\n"
            "Task Repetition.....: 0001\r\n"
            "Peak Mem Usage......: 0 KB\r\n"
            "I/O Count...........: 0\r\n"
            "CPU Time............: 0:00:00:00:000\r\n"
            "System Units........: 0\r\n"
            "Report File.........: Nightly\r\n");
  EXPECT_TRUE(fs::exists(Input("a.vxf"))) << "the caller removes it once the database is saved";

  const struct {
    std::string folder;
    const char* lists;
  } folders[] = {
      {queue_, kMode1},
      {domain, kMode1},
      {account, kMode2},
      {task, kMode34},
      {rf, kMode34},
      {queue_ + "/$InQ", kMode6},
      {queue_ + "/$JobQ", kMode7},
      {queue_ + "/$JobR", kMode8},
      {queue_ + "/$Data", kMode0},
  };
  for (const auto& f : folders) {
    EXPECT_EQ(Lists(f.folder), f.lists) << f.folder;
    EXPECT_TRUE(fs::is_regular_file(f.folder + "/Velmora.ctf")) << f.folder;
  }
  struct stat input_folder {};
  ASSERT_EQ(::stat((queue_ + "/$InQ").c_str(), &input_folder), 0);
  // Others may write to $InQ, so the sticky bit is what keeps one account from deleting or
  // renaming another's files. The list text does not show it, hence the separate stat.
  EXPECT_NE(input_folder.st_mode & S_ISVTX, 0u);

  // Saved and loaded again, the task passes the load's folder check.
  ASSERT_TRUE(engine_->db_.SaveQueueDatabase()) << log_;
  const std::string report = ReadAll(rf + "/Nightly.txt");
  // A second engine with empty tables over the same state and files, so whatever it knows of the
  // task can only come from the saved database.
  QueueEngine loaded(state_, clock_, classes_, messages_, log_);
  std::string why;
  ASSERT_TRUE(loaded.folders_.OpenQueueRoot(queue_, &why)) << why;
  std::vector<std::string> prepared;
  // Set before the load, which calls it for the task it reads. The lambda captures locals by
  // reference, and both outlive the load.
  loaded.db_.SetPrepareTaskFolders([&](const std::string& key) {
    prepared.push_back(key);
    return PrepareTaskFolders(loaded.ctx_, key);
  });
  ASSERT_TRUE(loaded.db_.LoadQueueDatabase()) << log_;
  EXPECT_EQ(prepared, std::vector<std::string>{"000001-Nightly"});
  EXPECT_EQ(loaded.tables_.TaskTable().Cell("000001-Nightly", "RF"), rf);
  EXPECT_EQ(ReadAll(rf + "/Nightly.txt"), report) << "the task has its first block already";
  // Both engines append to log_, so this covers the submission, the save and the load together.
  EXPECT_EQ(log_, "");
}

TEST_F(SubmissionIntegrationTest, HostileNamesAreRefusedAndLeaveNothing) {
  const std::set<std::string> before = Tree();
  const struct {
    const char* tag;
    const char* value;
  } cases[] = {{"TASKNAME", "../x"}, {"USER", "a/b"}, {"DOMAIN", ".."}, {"DOMAIN", "a/../b"}};
  for (const auto& c : cases) {
    Drop("h.vxf", CrLf(With(c.tag, c.value)));
    EXPECT_EQ(Submit("h.vxf").result, SubmitResult::kRejected) << c.tag << " " << c.value;
    // The tree matches the one taken before the drop, so the rejected file itself must also be
    // gone from $InQ.
    EXPECT_EQ(Tree(), before) << c.tag << " " << c.value;
  }
  EXPECT_EQ(engine_->tables_.TaskTable().RowCount(), 0);
  EXPECT_EQ(engine_->tables_.StepTable().RowCount(), 0);
  // Tree() sees only what lies below the queue, so a path that climbed out of it needs its own
  // check.
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_FALSE(fs::exists(queue_ + "/a"));
}

TEST_F(SubmissionIntegrationTest, RunFolderSwappedForALinkKeepsTheFileAndTheTargetUntouched) {
  Drop("a.vxf", CrLf(TaskLines()));
  ASSERT_EQ(Submit("a.vxf").result, SubmitResult::kQueued) << log_;
  fs::remove(Input("a.vxf"));
  // The task's user may write into its task-name folder and plants the next
  // run folder there.
  const std::string outside = root_ + "/outside";
  const std::string outside_lists = Lists(outside);
  // The first task took number 1, so the next run folder will be 000002, and the link already
  // holds that name.
  ASSERT_EQ(::symlink(outside.c_str(), (queue_ + "/$LOCALS$/vxtest/Nightly/000002").c_str()), 0);
  const std::set<std::string> before = Tree();
  const int rows = engine_->tables_.TaskTable().RowCount();

  Drop("b.vxf", CrLf(TaskLines()));
  // Not the file's fault: it stays for a later try under another number.
  EXPECT_EQ(Submit("b.vxf").result, SubmitResult::kKept) << log_;
  std::set<std::string> after = before;
  after.insert("$InQ/b.vxf");
  // The waiting input file is the only difference, so no half-made run folder stays behind.
  EXPECT_EQ(Tree(), after);
  EXPECT_EQ(engine_->tables_.TaskTable().RowCount(), rows);
  // Had the link been followed, the run folder's lists would have been set on this folder.
  EXPECT_EQ(Lists(outside), outside_lists);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadAll(outside + "/secret"), "untouched");
}

TEST_F(SubmissionIntegrationTest, InputsThatAreNoPlainFinishedFilesAreNotTaken) {
  const std::set<std::string> before = Tree();
  const std::string victim = root_ + "/outside/victim.vxf";
  std::ofstream(victim, std::ios::binary) << CrLf(TaskLines());
  ASSERT_EQ(::chown(victim.c_str(), uid_, static_cast<gid_t>(-1)), 0);
  Age(victim, std::chrono::seconds(10));
  // The file is regular, complete, aged and owned by vxtest; only its second link sets it apart
  // from one that is taken.
  ASSERT_EQ(::link(victim.c_str(), Input("hard.vxf").c_str()), 0);
  // A plain blocking open for reading would wait here for a writer and hang the test.
  ASSERT_EQ(::mkfifo(Input("x.vxf").c_str(), 0666), 0);
  Age(Input("x.vxf"), std::chrono::seconds(10));
  for (const char* name : {"x.vxf", "hard.vxf"}) {
    EXPECT_EQ(Submit(name).result, SubmitResult::kInvalid) << name;
  }
  EXPECT_EQ(ReadAll(victim), CrLf(TaskLines()));

  // A file changed a moment ago may still be in writing: it stays for a
  // later scan and takes no number.
  Drop("w.vxf", CrLf(TaskLines()), std::chrono::seconds(0));
  EXPECT_EQ(Submit("w.vxf", std::chrono::hours(1)).result, SubmitResult::kNotReady);
  EXPECT_TRUE(fs::exists(Input("w.vxf")));
  // None of the three submissions used up a number.
  EXPECT_EQ(engine_->db_.JobNumber(), 0);

  std::set<std::string> after = Tree();
  after.erase("$InQ/w.vxf");
  // With w.vxf set aside the tree is as before, so both invalid names were removed from $InQ,
  // while the victim's contents outside were left alone.
  EXPECT_EQ(after, before);
  EXPECT_EQ(engine_->tables_.TaskTable().RowCount(), 0);
}

}  // namespace
}  // namespace vx::engine
