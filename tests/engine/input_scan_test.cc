#include "engine/input_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/account_cache.h"
#include "platform/path.h"
#include "support/counting_accounts.h"
#include "support/temp_settings_store.h"
#include "tests/support/engine_log.h"
#include "tests/support/task_file_sample.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;
using vx::testing::CrLf;
using vx::testing::Lines;
using vx::testing::SetLine;

TEST(TakenFileNameTest, NumberRoundTripsAndOtherNamesAreRefused) {
  EXPECT_EQ(TakenFileName(12), ".taken-000012.vxf");
  for (std::int32_t number : {0, 1, 12, 999999}) {
    EXPECT_EQ(TakenFileNumber(TakenFileName(number)), number);
  }
  for (const char* name :
       {".taken-00012.vxf", ".taken-0000012.vxf", ".taken-00001a.vxf", ".taken-+00012.vxf",
        ".taken- 00012.vxf", "taken-000012.vxf", ".taken-000012.vxf.tmp", ".taken-000012.urf",
        ".TAKEN-000012.vxf", "", "a.vxf"}) {
    EXPECT_EQ(TakenFileNumber(name), std::nullopt) << name;
  }
}

TEST(TaskFileNameTest, VxfSuffixInAnyCaseWithoutLeadingDot) {
  const struct {
    const char* name;
    bool taken;
  } cases[] = {{"a.vxf", true},
               {"JOB.VXF", true},
               {"x.VxF", true},
               {".hidden.vxf", false},
               {".taken-000001.vxf", false},
               {".vxf", false},
               {"vxf", false},
               {"a.vxf.tmp", false},
               {"a.urf", false},
               {"avxf", false}};
  for (const auto& c : cases) EXPECT_EQ(IsTaskFileName(c.name), c.taken) << c.name;
}

// The record of the numbers taken names may hold, below the queue root.
constexpr char kTakenRecord[] = "$Data/TakenFiles.dat";

// Queue file access whose file replacements fail with replace_error while
// it is set, as on a full disk (the record of taken names with
// record_error), whose renames fail with rename_error, and whose sync
// batches fail their commit with commit_error. Folders made, files replaced and batches begun and
// committed are noted in *events when it is set: "mkdir" and "write" in a
// batch, "MKDIR" and "WRITE" outside one, "RECORD" for the record.
class FaultyFs : public QueueFs {
 public:
  FsStatus ReplaceFile(std::string_view rel, std::string_view bytes, mode_t mode,
                       const BeforeRename& before_rename) override {
    const bool record = rel == kTakenRecord;
    Note(record ? "RECORD" : InSyncBatch() ? "write" : "WRITE");
    const int error = record ? record_error : replace_error;
    if (error != 0) return {error, "replace \"" + std::string(rel) + "\": failed"};
    return QueueFs::ReplaceFile(rel, bytes, mode, before_rename);
  }
  FsStatus MakeFolders(std::string_view rel, mode_t mode) override {
    Note(InSyncBatch() ? "mkdir" : "MKDIR");
    return QueueFs::MakeFolders(rel, mode);
  }
  FsStatus Rename(std::string_view from_rel, std::string_view to_rel) override {
    if (rename_error != 0)
      return {rename_error, "rename \"" + std::string(from_rel) + "\": failed"};
    return QueueFs::Rename(from_rel, to_rel);
  }
  void BeginSyncBatch() override {
    Note("begin");
    QueueFs::BeginSyncBatch();
  }
  FsStatus CommitSyncBatch() override {
    Note("commit");
    const FsStatus synced = QueueFs::CommitSyncBatch();
    if (commit_error != 0) return {commit_error, "sync \"run folder\": failed"};
    return synced;
  }
  int replace_error = 0;
  int record_error = 0;
  int commit_error = 0;
  int rename_error = 0;
  std::string* events = nullptr;

 private:
  void Note(std::string_view event) {
    if (events != nullptr) *events += std::string(event) + " ";
  }
};

// An input folder in a fresh queue root, a submission context over it whose
// folder operations make plain folders, and a save that records what
// the input folder held when the queue database was saved.
class InputScanTest : public ::testing::Test,
                      public QueueSave,
                      public RequestPass,
                      public TaskFolderMaker,
                      public RunReports,
                      public TaskInfoFile,
                      public ActiveMarkerWriter,
                      public JobNumberSource,
                      public ServerSettingsReader,
                      public AccountDirectory {
 protected:
  bool SaveQueueDatabase() override {
    calls_ += "save ";
    events_ += "save ";
    saw_at_save_.push_back(InputNames());
    numbers_at_save_.push_back(job_number_);
    records_at_save_.push_back(Record());
    return save_succeeds_;
  }
  void ProcessRequests() override { calls_ += "requests "; }
  // Folders are made plainly; every report write succeeds.
  bool CreateTaskFolder(std::string_view, std::string_view, std::string_view path,
                        std::string_view) override {
    return fs_.MakeFolders(path.substr(WithTrailingSeparator(fs_.root_path()).size()), 0770).ok();
  }
  void WriteRunEvent(std::string_view task_key, std::string_view, std::string_view, std::int32_t,
                     int) override {
    (void)RunFolderFileWritten(task_key, "report");
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  bool WriteTaskInfoFile(std::string_view task_key) override {
    return RunFolderFileWritten(task_key, "info file");
  }
  bool WriteActiveMarker(std::string_view task_key) override {
    return RunFolderFileWritten(task_key, "active marker");
  }
  // A file of the task's run folder: written, unless file_fault_ is set;
  // then the failure is logged, as the report module logs it.
  bool RunFolderFileWritten(std::string_view task_key, std::string_view file) {
    if (file_fault_.empty()) return true;
    submission_->log->Log(std::string(task_key) + "\nError occurred while writing the " +
                          std::string(file) + "!\n" + file_fault_);
    return false;
  }
  std::optional<std::int32_t> TakeNextJobNumber() override {
    ++job_number_;
    if (on_number_taken_) on_number_taken_();
    return job_number_;
  }
  std::vector<std::int32_t> ReserveJobNumbers(int count) override {
    events_ += "reserve " + std::to_string(count) + " ";
    if (!numbers_stored_) return {};
    return JobNumberSource::ReserveJobNumbers(count);
  }
  bool RaiseJobNumberTo(std::int32_t number) override {
    events_ += "raise " + std::to_string(number) + " ";
    if (!numbers_stored_) return false;
    job_number_ = std::max(job_number_, number);
    return true;
  }
  // As the queue database: the last numbers taken go back.
  void ReleaseJobNumbers(const std::vector<std::int32_t>& numbers) override {
    if (!numbers.empty() && job_number_ == numbers.back()) job_number_ = numbers.front() - 1;
  }
  std::string ReadServerSetting(std::string_view, std::string_view dflt) const override {
    return std::string(dflt);
  }
  // Every file owner counts as an administrator, so the files this test
  // writes are taken whoever runs it; account names are the system's.
  bool IsAdministrator(uid_t) const override {
    if (accounts_fail_) throw std::runtime_error("the account database failed");
    return true;
  }
  std::optional<uid_t> AccountUid(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> AccountName(uid_t uid) const override {
    return SystemAccounts().AccountName(uid);
  }

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "input_scan_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "$InQ");
    fs::create_directory(root_ / "$Data");
    ASSERT_TRUE(QueueFs::Open(root_.string(), &fs_).ok());
    tables_.DefineColumns();
    submission_ = std::make_unique<SubmissionContext>(SubmissionContext{
        .tables = tables_,
        .fs = fs_,
        .classes = classes_,
        .clock = clock_,
        .numbers = this,
        .settings = this,
        .log = &server_log_,
        .accounts = this,
        .admin_group_name = "Administrators",
        .folders = {.maker = this, .reports = this, .info = this, .marker = this}});
    Restart();
  }
  // A new scan context, as a restarted server has: the tables stay, as the
  // loaded queue.
  void Restart() {
    scan_ = std::make_unique<InputScanContext>(
        InputScanContext{.submission = *submission_,
                         .save = this,
                         .log = &server_log_,
                         .requests = this,
                         // Files here are finished when written; the quiet period has a
                         // test of its own.
                         .quiet = std::chrono::seconds(0),
                         .kept_retry = kKeptFileRetry});
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  static std::string TaskBytes() {
    Lines lines = vx::testing::MinimalLines();
    SetLine(lines, "<USER>", "\t<USER>vxtest</USER>");
    SetLine(lines, "<SUBUSER>", "\t<SUBUSER>vxtest</SUBUSER>");
    return CrLf(lines);
  }
  fs::path Input(const std::string& name) const { return root_ / "$InQ" / name; }
  // Writes a file into the input folder.
  void Drop(const std::string& name, const std::string& bytes) {
    std::ofstream(Input(name), std::ios::binary) << bytes;
  }
  std::set<std::string> InputNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "$InQ")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // The record of taken names as it is on disk; "" when there is none.
  std::string Record() const {
    std::ifstream in(root_ / kTakenRecord, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteRecord(const std::string& text) const {
    std::ofstream(root_ / kTakenRecord, std::ios::binary) << text;
  }
  // The run folders of the task files this test writes.
  std::set<std::string> RunFolders() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "$LOCALS$/vxtest/Nightly", error)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::vector<std::string> TaskKeys() const {
    std::vector<std::string> keys;
    const VxList& tasks = tables_.TaskTable();
    for (int row = 1; row <= tasks.RowCount(); ++row) keys.emplace_back(tasks.RowKeyAt(row));
    return keys;
  }

  fs::path root_;
  FaultyFs fs_;
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  ResourceClasses classes_ = DefaultResourceClasses();
  FakeClock clock_{std::chrono::local_days{std::chrono::year{2024} / 3 / 4} +
                   std::chrono::hours{9}};
  std::int32_t job_number_ = 0;
  std::string file_fault_;                 // why each file of a run folder fails; "": none does
  std::function<void()> on_number_taken_;  // called once a number is taken
  bool numbers_stored_ = true;
  bool accounts_fail_ = false;  // account checks throw
  std::string events_;
  std::string log_;
  testing::LogTo server_log_{
      [this](std::string_view message) { log_ += std::string(message) + "\n"; }};
  std::string calls_;
  bool save_succeeds_ = true;
  std::vector<std::set<std::string>> saw_at_save_;
  std::vector<std::int32_t> numbers_at_save_;  // the last number taken, at each save
  std::vector<std::string> records_at_save_;   // the record of taken names, at each save
  std::unique_ptr<SubmissionContext> submission_;
  std::unique_ptr<InputScanContext> scan_;
};

TEST_F(InputScanTest, DroppedFileIsRenamedBeforeTheSaveAndDeletedAfterIt) {
  Drop("a.vxf", TaskBytes());
  EXPECT_EQ(InputScanTick(*scan_), TickOutcome::kRan);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"}) << log_;
  EXPECT_EQ(calls_, "requests save ");
  EXPECT_EQ(saw_at_save_, std::vector<std::set<std::string>>{{".taken-000001.vxf"}});
  EXPECT_EQ(InputNames(), std::set<std::string>{});
  EXPECT_TRUE(scan_->pending.empty());
  EXPECT_FALSE(scan_->in_tick);
  EXPECT_EQ(log_, "");

  // Nothing taken, nothing pending: no save.
  calls_.clear();
  EXPECT_EQ(InputScanTick(*scan_), TickOutcome::kRan);
  EXPECT_EQ(calls_, "requests ");
}

TEST_F(InputScanTest, FailedSaveKeepsTheDotNameAndNeverQueuesASecondTask) {
  Drop("a.vxf", TaskBytes());
  save_succeeds_ = false;
  InputScanTick(*scan_);
  InputScanTick(*scan_);
  EXPECT_EQ(calls_, "requests save requests save ") << "the pending file is saved again";
  EXPECT_EQ(InputNames(), std::set<std::string>{".taken-000001.vxf"});
  EXPECT_EQ(scan_->pending, std::vector<std::string>{".taken-000001.vxf"});
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"});
  EXPECT_EQ(job_number_, 1);

  save_succeeds_ = true;
  InputScanTick(*scan_);
  EXPECT_EQ(InputNames(), std::set<std::string>{});
  EXPECT_TRUE(scan_->pending.empty());
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"});
}

TEST_F(InputScanTest, FileFailingForAReasonOfTheServersStaysLoggedOnceUntilItCanBeTaken) {
  fs_.replace_error = ENOSPC;
  scan_->kept_retry = std::chrono::hours(1);
  Drop("a.vxf", TaskBytes());
  InputScanTick(*scan_);
  InputScanTick(*scan_);
  // Kept under the name that records its number, which it keeps.
  EXPECT_EQ(InputNames(), std::set<std::string>{".taken-000001.vxf"});
  EXPECT_TRUE(TaskKeys().empty());
  EXPECT_EQ(tables_.StepTable().RowCount(), 0);
  EXPECT_FALSE(fs::exists(root_ / "$LOCALS$/vxtest/Nightly/000001"))
      << "no run folder without a task";
  EXPECT_EQ(job_number_, 1);
  const std::string entry =
      "$InQ/a.vxf\" could not be submitted; it stays in the input folder as \".taken-000001.vxf\"";
  EXPECT_NE(log_.find(entry), std::string::npos) << log_;
  EXPECT_EQ(log_.find(entry), log_.rfind(entry)) << "logged once: " << log_;
  EXPECT_EQ(log_.find("invalid"), std::string::npos) << log_;
  EXPECT_EQ(Record(), "000001\r\n") << "recorded while it is kept";

  // A save that succeeds shows that the server can write again: the kept
  // file is tried at the next scan.
  fs_.replace_error = 0;
  Drop("b.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000002-Nightly"}) << log_;
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000002-Nightly", "000001-Nightly"})) << log_;
  EXPECT_EQ(job_number_, 2);
  EXPECT_TRUE(InputNames().empty());
  EXPECT_TRUE(scan_->kept.empty());
  EXPECT_EQ(Record(), "");
}

// The messages of the server log file at path, in order.
std::vector<std::string> LogEntries(const std::string& path) {
  std::string text;
  if (ReadServerLogFile(path, &text)) return {};
  const std::string head = "-----------------------------------------------\r\n";
  std::vector<std::string> entries;
  for (std::size_t at = text.find(head); at != std::string::npos;) {
    const std::size_t end = text.find("\r\n" + head, at + head.size());
    if (end == std::string::npos) break;
    entries.push_back(text.substr(at + head.size(), end - at - head.size()));
    at = text.find(head, end + 2 + head.size());
  }
  return entries;
}

TEST_F(InputScanTest, KeptFileIsToldInOneEntryOncePerCause) {
  // On a full disk each file of a run folder fails and its writer logs why:
  // that goes into the kept file's one entry, and no retry logs again.
  fs::create_directory(root_ / "$Data");
  ServerLogWriter file(clock_, (root_ / "$Data/").string());
  ServerLogFile log(file);
  submission_->log = &log;
  scan_->log = &log;
  scan_->log_hold = &log;
  scan_->kept_retry = std::chrono::seconds(0);  // every scan tries them again
  file_fault_ = "No space left on device";
  Drop("a.vxf", TaskBytes());
  Drop("b.vxf", TaskBytes());
  for (int scan = 0; scan < 3; ++scan) InputScanTick(*scan_);
  EXPECT_EQ(InputNames(), (std::set<std::string>{".taken-000001.vxf", ".taken-000002.vxf"}));
  std::vector<std::string> entries = LogEntries(file.path());
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  const struct {
    const char* name;
    const char* key;
  } files[] = {{"a.vxf", "000001-Nightly"}, {"b.vxf", "000002-Nightly"}};
  for (std::size_t n = 0; n < 2; ++n) {
    const std::string& entry = entries[n];
    EXPECT_NE(entry.find("$InQ/" + std::string(files[n].name) + "\" could not be submitted"),
              std::string::npos)
        << entry;
    EXPECT_NE(
        entry.find(std::string(files[n].key) + "\nError occurred while writing the active marker!\n"
                                               "No space left on device"),
        std::string::npos)
        << entry;
  }

  // Another cause is told once more for each file.
  file_fault_.clear();
  fs_.replace_error = EIO;
  for (int scan = 0; scan < 3; ++scan) InputScanTick(*scan_);
  entries = LogEntries(file.path());
  ASSERT_EQ(entries.size(), 4u) << ::testing::PrintToString(entries);
  EXPECT_NE(entries[2].find("Original Task File.vxf\": failed"), std::string::npos) << entries[2];

  // Once it clears, both are queued under their numbers without a word.
  fs_.replace_error = 0;
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000001-Nightly", "000002-Nightly"}));
  EXPECT_TRUE(InputNames().empty());
  EXPECT_EQ(LogEntries(file.path()).size(), 4u);
}

TEST_F(InputScanTest, ScanStoresAndRecordsItsNumbersBeforeItsFirstFolderAndSyncsOnce) {
  fs_.events = &events_;
  for (const char* name : {"a.vxf", "b.vxf", "c.vxf"}) Drop(name, TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(),
            (std::vector<std::string>{"000001-Nightly", "000002-Nightly", "000003-Nightly"}))
      << log_;
  EXPECT_EQ(job_number_, 3);
  // One reservation for the three files, recorded as the numbers their
  // taken names may hold before anything is made; every folder and file of
  // the scan written in one batch, synced before the save; the record
  // emptied once the taken files are gone.
  ASSERT_TRUE(events_.starts_with("reserve 3 RECORD begin mkdir ")) << events_;
  EXPECT_TRUE(events_.ends_with(" commit save RECORD ")) << events_;
  EXPECT_EQ(records_at_save_, std::vector<std::string>{"000001\r\n000002\r\n000003\r\n"});
  EXPECT_EQ(Record(), "");
  EXPECT_EQ(events_.find("MKDIR"), std::string::npos) << events_;
  EXPECT_EQ(events_.find("WRITE"), std::string::npos) << events_;
  EXPECT_FALSE(fs_.InSyncBatch());
  EXPECT_TRUE(InputNames().empty());

  // Nothing to take: nothing reserved, no batch.
  events_.clear();
  InputScanTick(*scan_);
  EXPECT_EQ(events_, "");
}

TEST_F(InputScanTest, FailedSyncSavesNothingAndKeepsTheTakenFilesUnderTheirNumbers) {
  // The scan's writes could not be made durable: no task of it may reach
  // the saved queue, and the taken files, the record of those tasks, stay.
  scan_->kept_retry = std::chrono::seconds(0);
  fs_.commit_error = EIO;
  Drop("a.vxf", TaskBytes());
  Drop("b.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(calls_, "requests ") << "no save";
  EXPECT_TRUE(TaskKeys().empty());
  EXPECT_EQ(tables_.StepTable().RowCount(), 0);
  EXPECT_EQ(InputNames(), (std::set<std::string>{".taken-000001.vxf", ".taken-000002.vxf"}));
  EXPECT_TRUE(scan_->pending.empty());
  EXPECT_FALSE(fs::exists(root_ / "$LOCALS$/vxtest/Nightly/000001")) << "no run folder left";
  EXPECT_FALSE(fs::exists(root_ / "$LOCALS$/vxtest/Nightly/000002"));
  const std::string cause = "What its submission wrote could not be synced: sync \"run folder\"";
  EXPECT_NE(log_.find("$InQ/a.vxf\" could not be submitted; it stays in the input folder as "
                      "\".taken-000001.vxf\""),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find(cause), log_.rfind(cause)) << "once for each file: " << log_;

  // Once the sync succeeds they are queued under their own numbers, once.
  fs_.commit_error = 0;
  calls_.clear();
  InputScanTick(*scan_);
  EXPECT_EQ(calls_, "requests save ");
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000001-Nightly", "000002-Nightly"})) << log_;
  EXPECT_EQ(job_number_, 2) << "no new number";
  EXPECT_TRUE(InputNames().empty());
  EXPECT_TRUE(scan_->kept.empty());
}

TEST_F(InputScanTest, NumbersThatCannotBeStoredOrRecordedKeepEveryFileAndMakeNoFolder) {
  // A record write that failed may still have reached the disk (its
  // rename done, its folder's sync failed): its numbers count as recorded
  // and are not given back.
  const struct {
    const char* what;
    bool stored;
    int record_error;
    const char* cause;
    std::int32_t used;
  } cases[] = {
      {"not stored", false, 0, "The task number could not be stored.", 0},
      {"not recorded", true, ENOSPC, "The record of taken task files could not be written: ", 2},
  };
  scan_->kept_retry = std::chrono::seconds(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t before = job_number_;
    const std::size_t tasks = TaskKeys().size();
    const std::set<std::string> folders = RunFolders();
    numbers_stored_ = c.stored;
    fs_.record_error = c.record_error;
    Drop("a.vxf", TaskBytes());
    Drop("b.vxf", TaskBytes());
    InputScanTick(*scan_);
    EXPECT_EQ(TaskKeys().size(), tasks);
    EXPECT_EQ(InputNames(), (std::set<std::string>{"a.vxf", "b.vxf"}));
    EXPECT_EQ(RunFolders(), folders);
    EXPECT_EQ(job_number_, before + c.used);
    EXPECT_EQ(Record(), "");
    EXPECT_NE(log_.find(c.cause), std::string::npos) << log_;

    numbers_stored_ = true;
    fs_.record_error = 0;
    InputScanTick(*scan_);
    EXPECT_EQ(TaskKeys().size(), tasks + 2) << log_;
    EXPECT_EQ(job_number_, before + c.used + 2);
    EXPECT_TRUE(InputNames().empty());
    EXPECT_EQ(Record(), "");
  }
}

TEST_F(InputScanTest, TakenFileThatCannotBeSubmittedAgainIsRetriedUnderItsNumber) {
  job_number_ = 7;
  WriteRecord("000007\r\n");
  Drop(".taken-000007.vxf", TaskBytes());
  fs_.replace_error = EIO;
  scan_->kept_retry = std::chrono::seconds(0);
  EXPECT_EQ(RecoverTakenFiles(*scan_), 0);
  EXPECT_EQ(InputNames(), std::set<std::string>{".taken-000007.vxf"});
  EXPECT_NE(log_.find("could not be submitted"), std::string::npos) << log_;

  fs_.replace_error = 0;
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000007-Nightly"}) << log_;
  EXPECT_EQ(job_number_, 7);
  EXPECT_TRUE(InputNames().empty());
  EXPECT_EQ(Record(), "");
}

TEST_F(InputScanTest, FileThatCannotBeRenamedIsPassedOverUntilTheSaveThenDeleted) {
  fs_.rename_error = EIO;
  Drop("a.vxf", TaskBytes());
  save_succeeds_ = false;
  InputScanTick(*scan_);
  EXPECT_NE(log_.find("could not be renamed"), std::string::npos) << log_;
  EXPECT_EQ(scan_->pending, std::vector<std::string>{"a.vxf"});
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"}) << "taken once only";
  EXPECT_EQ(InputNames(), std::set<std::string>{"a.vxf"});

  save_succeeds_ = true;
  InputScanTick(*scan_);
  EXPECT_EQ(InputNames(), std::set<std::string>{});
  EXPECT_TRUE(scan_->pending.empty());
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"});
}

TEST_F(InputScanTest, OnlyFinishedRegularTaskFilesAreTaken) {
  fs::create_directory(Input("job.vxf"));
  Drop(".hidden.vxf", TaskBytes());
  Drop("notes.txt", TaskBytes());
  Drop("target", TaskBytes());
  fs::create_symlink(Input("target"), Input("link.vxf"));
  Drop("JOB.VXF", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"}) << log_;
  // The link is deleted, its target left alone.
  EXPECT_EQ(InputNames(), (std::set<std::string>{".hidden.vxf", "job.vxf", "notes.txt", "target"}));
  EXPECT_TRUE(fs::is_directory(Input("job.vxf")));
  EXPECT_NE(log_.find("link.vxf\" is a symbolic link; it was deleted without being followed."),
            std::string::npos)
      << log_;
}

TEST_F(InputScanTest, ScanTakesEveryFileHoweverLongTheyTake) {
  // Each file the scan takes costs the time below: on the host's clock, or
  // only on the machine's (a slow or busy machine, the host's clock still).
  struct Case {
    const char* name;
    std::chrono::seconds host_clock_per_file;
    std::chrono::milliseconds machine_time_per_file;
  } const cases[] = {
      {"host's clock moving on", std::chrono::hours(1), std::chrono::milliseconds(0)},
      {"slow machine", std::chrono::seconds(0), std::chrono::milliseconds(1100)},
  };
  // Each number costs the case's time, on the host's clock or the machine's.
  struct TimedNumbers final : JobNumberSource {
    std::optional<std::int32_t> TakeNextJobNumber() override { return take(); }
    std::function<std::int32_t()> take;
  } timed;
  submission_->numbers = &timed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = TaskKeys().size();
    timed.take = [&] {
      clock_.Advance(c.host_clock_per_file);
      std::this_thread::sleep_for(c.machine_time_per_file);
      return ++job_number_;
    };
    Drop("a.vxf", TaskBytes());
    Drop("b.vxf", TaskBytes());
    InputScanTick(*scan_);
    EXPECT_EQ(TaskKeys().size() - before, 2u) << log_;
    EXPECT_TRUE(InputNames().empty());
  }
}

TEST_F(InputScanTest, FileChangedWithinTheQuietPeriodWaits) {
  // The change time counts, which a client cannot set back: a copy that
  // keeps an old modification time is still in writing.
  scan_->quiet = std::chrono::hours(1);
  Drop("new.vxf", TaskBytes());
  const time_t long_ago = ::time(nullptr) - 86400;
  const struct timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Input("new.vxf").c_str(), times, 0), 0);
  InputScanTick(*scan_);
  EXPECT_TRUE(TaskKeys().empty()) << log_;
  EXPECT_EQ(InputNames(), std::set<std::string>{"new.vxf"});
  EXPECT_EQ(job_number_, 0);
}

TEST_F(InputScanTest, ExplicitSubmissionSkipsTheQuietPeriodOnlyForTheFilesOwner) {
  scan_->quiet = std::chrono::hours(1);
  const uid_t owner = ::geteuid();
  Drop("fresh.vxf", TaskBytes());
  Drop(".part.vxf", TaskBytes());
  Drop("request.urf", TaskBytes());
  // Someone else cannot know that the file is complete: it waits.
  EXPECT_EQ(SubmitInputFile(*scan_, "fresh.vxf", owner + 1).result, SubmitResult::kNotReady);
  // Only task file names are taken.
  EXPECT_EQ(SubmitInputFile(*scan_, ".part.vxf", owner).result, SubmitResult::kNoFile);
  EXPECT_EQ(SubmitInputFile(*scan_, "request.urf", owner).result, SubmitResult::kNoFile);
  EXPECT_TRUE(TaskKeys().empty()) << log_;

  EXPECT_EQ(job_number_, 0) << "no number used";
  const SubmitOutcome taken = SubmitInputFile(*scan_, "fresh.vxf", owner);
  ASSERT_EQ(taken.result, SubmitResult::kQueued) << log_;
  EXPECT_EQ(taken.task_key, "000001-Nightly");
  EXPECT_EQ(Record(), "000001\r\n") << "recorded before its taken name";
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{taken.task_key});
  // Taken and waiting for its save: asking again queues nothing more.
  EXPECT_EQ(SubmitInputFile(*scan_, "fresh.vxf", owner).result, SubmitResult::kNoFile);
  EXPECT_EQ(TaskKeys().size(), 1u);
}

TEST_F(InputScanTest, ExplicitSubmissionReservesAndRecordsOnlyWhenItTakesANumber) {
  // Any account may ask for any name: one that gives no task costs no
  // store of the counter and no write of the record.
  scan_->quiet = std::chrono::hours(1);
  const uid_t owner = ::geteuid();
  fs_.events = &events_;
  Drop("other.vxf", TaskBytes());
  Drop("bad.vxf", CrLf(vx::testing::MinimalLines("Velmora File Version 2.0")));
  EXPECT_EQ(SubmitInputFile(*scan_, "absent.vxf", owner).result, SubmitResult::kNoFile);
  EXPECT_EQ(SubmitInputFile(*scan_, "other.vxf", owner + 1).result, SubmitResult::kNotReady);
  EXPECT_EQ(SubmitInputFile(*scan_, "bad.vxf", owner).result, SubmitResult::kInvalid);
  EXPECT_EQ(events_, "");
  EXPECT_FALSE(fs::exists(root_ / kTakenRecord));

  // A file that takes a number has it stored and recorded before its
  // taken name, outside any batch.
  const SubmitOutcome taken = SubmitInputFile(*scan_, "other.vxf", owner);
  ASSERT_EQ(taken.result, SubmitResult::kQueued) << log_;
  EXPECT_TRUE(events_.starts_with("reserve 1 RECORD ")) << events_;
  EXPECT_EQ(InputNames(), std::set<std::string>{".taken-000001.vxf"});
}

TEST_F(InputScanTest, AtMostTheCapOfFilesIsTakenPerScanInNameOrder) {
  // Unreadable files are deleted by the submission and count too.
  for (int n = 0; n < kMaxTaskFilesPerScan; ++n)
    Drop("bad" + std::to_string(1000 + n) + ".vxf", "x");
  Drop("good.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(InputNames(), std::set<std::string>{"good.vxf"});
  EXPECT_EQ(calls_, "requests ") << "nothing queued, nothing to save";
  EXPECT_TRUE(TaskKeys().empty());

  InputScanTick(*scan_);
  EXPECT_EQ(InputNames(), std::set<std::string>{});
  // The first scan reserved a number for each file it took: unused, they
  // went back.
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"});
}

TEST_F(InputScanTest, ScanThatIsAlreadyRunningOrCannotListTheFolder) {
  Drop("a.vxf", TaskBytes());
  scan_->in_tick = true;
  EXPECT_EQ(InputScanTick(*scan_), TickOutcome::kSkipped);
  EXPECT_EQ(calls_, "");
  EXPECT_EQ(InputNames(), std::set<std::string>{"a.vxf"});

  scan_->in_tick = false;
  fs::remove_all(root_ / "$InQ");
  EXPECT_EQ(InputScanTick(*scan_), TickOutcome::kFailed);
  EXPECT_NE(log_.find("The input folder cannot be listed"), std::string::npos) << log_;
  EXPECT_EQ(calls_, "requests ") << "the requests are still run";
  EXPECT_FALSE(scan_->in_tick);
}

// A fault of no error type the scan knows, as a library might raise.
struct ForeignFault {};

TEST_F(InputScanTest, FaultsOfNoKnownTypeAndAFailingLogAreNotSwallowed) {
  // Request passes, logs and number sources that fail as the case says.
  struct ForeignRequests final : RequestPass {
    void ProcessRequests() override { throw ForeignFault{}; }
  } foreign_requests;
  struct FailingRequests final : RequestPass {
    void ProcessRequests() override { throw std::runtime_error("requests failed"); }
  } failing_requests;
  struct ForeignLog final : ServerLog {
    void Log(std::string_view) override { throw ForeignFault{}; }
  } foreign_log;
  struct ForeignNumbers final : JobNumberSource {
    std::optional<std::int32_t> TakeNextJobNumber() override { throw ForeignFault{}; }
  } foreign_numbers;

  scan_->requests = &foreign_requests;
  EXPECT_THROW(InputScanTick(*scan_), ForeignFault);
  EXPECT_FALSE(scan_->in_tick);

  scan_->requests = &failing_requests;
  ServerLog* const log = scan_->log;
  scan_->log = &foreign_log;
  EXPECT_THROW(InputScanTick(*scan_), ForeignFault);

  scan_->requests = nullptr;
  scan_->log = log;
  submission_->numbers = &foreign_numbers;
  Drop("a.vxf", TaskBytes());
  EXPECT_THROW(InputScanTick(*scan_), ForeignFault);
  EXPECT_EQ(log_, "");
}

TEST_F(InputScanTest, RecoveryTakesOnlyRecordedNamesAndLogsEveryFileItDeletes) {
  Drop("a.vxf", TaskBytes());
  InputScanTick(*scan_);
  ASSERT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"}) << log_;
  calls_.clear();
  saw_at_save_.clear();

  // Task 1 was saved before its file was deleted: the file goes, no task
  // comes. A taken name the record does not hold is no file the server
  // took (a client planted it): refused and deleted. A client's dot-file
  // in writing stays.
  WriteRecord("000001\r\n");
  Drop(".taken-000001.vxf", TaskBytes());
  Drop(".taken-000002.vxf", TaskBytes());
  Drop(".hidden.vxf", TaskBytes());
  Restart();
  EXPECT_EQ(RecoverTakenFiles(*scan_), 0);
  EXPECT_EQ(InputNames(), std::set<std::string>{".hidden.vxf"});
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"});
  EXPECT_EQ(calls_, "");
  EXPECT_EQ(job_number_, 1);
  EXPECT_EQ(Record(), "");
  EXPECT_NE(log_.find("The taken task file \"$InQ/.taken-000001.vxf\" was deleted: its task is "
                      "in the saved queue."),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("File \"" + Input(".taken-000002.vxf").string() +
                      "\" is invalid and it will be deleted.\r\nError #: 0 - The server took no "
                      "task file under this name."),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find(".hidden.vxf"), std::string::npos) << log_;

  // Task 42 never reached the saved queue: submitted again under its own
  // number, in place of the run folder its interrupted submission made.
  job_number_ = 42;
  WriteRecord("000042\r\n");
  Drop(".taken-000042.vxf", TaskBytes());
  const fs::path leftover = root_ / "$LOCALS$/vxtest/Nightly/000042";
  fs::create_directories(leftover);
  std::ofstream(leftover / ".vxtmp-1-0") << "half written";
  Restart();
  EXPECT_EQ(RecoverTakenFiles(*scan_), 1);
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000001-Nightly", "000042-Nightly"})) << log_;
  EXPECT_EQ(job_number_, 42) << "no new number is taken";
  EXPECT_FALSE(fs::exists(leftover / ".vxtmp-1-0"));
  EXPECT_TRUE(fs::exists(leftover / "Original Task File.vxf"));
  EXPECT_EQ(calls_, "save ");
  EXPECT_EQ(saw_at_save_,
            (std::vector<std::set<std::string>>{{".hidden.vxf", ".taken-000042.vxf"}}));
  EXPECT_EQ(records_at_save_.back(), "000042\r\n");
  EXPECT_EQ(InputNames(), std::set<std::string>{".hidden.vxf"});
  EXPECT_TRUE(scan_->pending.empty());
  EXPECT_EQ(Record(), "");
}

TEST_F(InputScanTest, WhatAClientPlantedUnderATakenNameNeverKeepsAFileFromIt) {
  // Any account may make a folder in the input folder named as the next
  // taken name: it would keep the file from taking that name, and a crash
  // after the save would then queue the file a second time.
  fs::create_directories(Input(".taken-000001.vxf") / "inner");
  std::ofstream(Input(".taken-000001.vxf") / "inner" / "x") << "planted";
  Drop("a.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"}) << log_;
  EXPECT_EQ(saw_at_save_, std::vector<std::set<std::string>>{{".taken-000001.vxf"}}) << log_;
  EXPECT_TRUE(InputNames().empty());
  EXPECT_NE(log_.find("The input folder entry \"" + Input(".taken-000001.vxf").string() +
                      "\" held the taken name of task number 000001 before the server gave it; "
                      "it was deleted."),
            std::string::npos)
      << log_;

  // The start-up deletes folders under taken names, recorded or not, with
  // what is in them, logged.
  log_.clear();
  WriteRecord("000007\r\n");
  fs::create_directories(Input(".taken-000007.vxf") / "inner");
  fs::create_directories(Input(".taken-000008.vxf"));
  Restart();
  EXPECT_EQ(RecoverTakenFiles(*scan_), 0);
  EXPECT_TRUE(InputNames().empty()) << log_;
  for (const char* name : {".taken-000007.vxf", ".taken-000008.vxf"}) {
    EXPECT_NE(log_.find("The input folder entry \"" + Input(name).string() +
                        "\" is a folder under a taken name; it was deleted with what it held."),
              std::string::npos)
        << log_;
  }
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000001-Nightly"});
}

TEST_F(InputScanTest, RecordedFileWhoseRecoveryFailedStaysRecordedForTheNextStart) {
  job_number_ = 7;
  WriteRecord("000005\r\n000006\r\n");
  Drop(".taken-000005.vxf", TaskBytes());
  accounts_fail_ = true;
  EXPECT_EQ(RecoverTakenFiles(*scan_), 0);
  EXPECT_NE(log_.find("the account database failed"), std::string::npos) << log_;
  // Its file reached no outcome: its number stays; 6 has no file and goes.
  EXPECT_EQ(Record(), "000005\r\n");
  EXPECT_EQ(InputNames(), std::set<std::string>{".taken-000005.vxf"});
  // A scan meanwhile does not drop it either.
  Drop("a.vxf", TaskBytes());
  accounts_fail_ = false;
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000008-Nightly"}) << log_;
  EXPECT_EQ(Record(), "000005\r\n");

  Restart();
  EXPECT_EQ(RecoverTakenFiles(*scan_), 1);
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000008-Nightly", "000005-Nightly"})) << log_;
  EXPECT_TRUE(InputNames().empty());
  EXPECT_EQ(Record(), "");
}

TEST_F(InputScanTest, StartUpMovesTheCounterPastEveryRecordedNumber) {
  // Every recorded number must be at or below the stored counter, or a new
  // file would take the name of a recorded one.
  job_number_ = 3;
  WriteRecord("000009\r\n000012\r\n");
  Drop(".taken-000009.vxf", TaskBytes());
  fs_.events = &events_;
  EXPECT_EQ(RecoverTakenFiles(*scan_), 1);
  EXPECT_TRUE(events_.starts_with("raise 12 ")) << "stored before anything: " << events_;
  EXPECT_EQ(job_number_, 12);
  Drop("a.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000009-Nightly", "000013-Nightly"})) << log_;

  // A counter that cannot be stored is logged; no new file takes the name
  // of a file the record holds meanwhile.
  numbers_stored_ = false;
  job_number_ = 3;
  WriteRecord("000004\r\n");
  Drop(".taken-000004.vxf", TaskBytes());
  Restart();
  accounts_fail_ = true;
  (void)RecoverTakenFiles(*scan_);
  accounts_fail_ = false;
  EXPECT_NE(log_.find("The task number could not be moved past the recorded taken task files: "
                      "up to 000004."),
            std::string::npos)
      << log_;
  numbers_stored_ = true;
  Drop("b.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_TRUE(fs::exists(Input(".taken-000004.vxf"))) << log_;
  EXPECT_EQ(TaskKeys().back(), "000005-Nightly") << log_;
}

TEST_F(InputScanTest, TakenFilesWithoutAnyRecordAreSetAsideNotDeleted) {
  // A server from before the record left taken files: none of them can be
  // told from a planted one, and none is the server's to delete.
  job_number_ = 6;
  Drop(".taken-000004.vxf", TaskBytes());
  Drop(".taken-000006.vxf", TaskBytes());
  EXPECT_EQ(RecoverTakenFiles(*scan_), 0);
  EXPECT_EQ(InputNames(),
            (std::set<std::string>{".unrecorded-000004.vxf", ".unrecorded-000006.vxf"}));
  EXPECT_TRUE(TaskKeys().empty());
  const std::string entry = "The taken task files \".taken-000004.vxf\", \".taken-000006.vxf\"";
  EXPECT_NE(log_.find(entry), std::string::npos) << log_;
  EXPECT_EQ(log_.find(entry), log_.rfind(entry)) << "one entry: " << log_;
  // They stay set aside, whatever later starts and scans do.
  Drop("a.vxf", TaskBytes());
  InputScanTick(*scan_);
  Restart();
  (void)RecoverTakenFiles(*scan_);
  EXPECT_EQ(InputNames(),
            (std::set<std::string>{".unrecorded-000004.vxf", ".unrecorded-000006.vxf"}));
}

TEST_F(InputScanTest, RecordThatCannotBeRewrittenIsLoggedOncePerCause) {
  // Number 3 has no file any more and should leave the record.
  WriteRecord("000003\r\n");
  job_number_ = 3;
  fs_.record_error = ENOSPC;
  (void)RecoverTakenFiles(*scan_);
  (void)RecoverTakenFiles(*scan_);
  const std::string entry =
      "The record of taken task files could not be rewritten: replace "
      "\"$Data/TakenFiles.dat\": failed\r\nIts numbers stay recorded.";
  EXPECT_NE(log_.find(entry), std::string::npos) << log_;
  EXPECT_EQ(log_.find(entry), log_.rfind(entry)) << "once: " << log_;
  EXPECT_EQ(Record(), "000003\r\n");
  fs_.record_error = 0;
  (void)RecoverTakenFiles(*scan_);
  EXPECT_EQ(Record(), "");
}

TEST_F(InputScanTest, NewQueueRootStartsFromItsOwnRecord) {
  // The old queue: a taken file pending after a failed save, a number
  // recorded.
  Drop("a.vxf", TaskBytes());
  save_succeeds_ = false;
  InputScanTick(*scan_);
  ASSERT_EQ(scan_->pending, std::vector<std::string>{".taken-000001.vxf"}) << log_;
  save_succeeds_ = true;
  const fs::path old_root = root_;

  // The new queue holds a taken file an earlier server of it recorded.
  std::string pattern = ::testing::TempDir() + "input_scan_new_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  fs::create_directory(root_ / "$InQ");
  fs::create_directory(root_ / "$Data");
  WriteRecord("000005\r\n");
  Drop(".taken-000005.vxf", TaskBytes());
  job_number_ = 3;  // behind the new queue's record
  ASSERT_TRUE(QueueFs::Open(root_.string(), &fs_).ok());
  ForgetQueueRoot(*scan_);

  Drop("b.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys().back(), "000006-Nightly") << log_;
  // The old queue's number never reaches the new record; the new queue's
  // own recorded number stays for its next start.
  EXPECT_EQ(records_at_save_.back(), "000005\r\n000006\r\n");
  EXPECT_EQ(Record(), "000005\r\n");
  EXPECT_TRUE(scan_->pending.empty());
  // The old queue keeps its taken file and its record for a start on it.
  EXPECT_TRUE(fs::exists(old_root / "$InQ/.taken-000001.vxf"));
  EXPECT_EQ(log_.find("000001.vxf\" could not be deleted"), std::string::npos) << log_;
  fs::remove_all(old_root);
}

TEST_F(InputScanTest, UnreadableRecordLeavesTheTakenFilesAndTakesNoNewOne) {
  // A record that cannot be read tells no taken name from a planted one:
  // the taken files wait, and no file may take a name meanwhile.
  scan_->kept_retry = std::chrono::seconds(0);
  WriteRecord("3\r\n");
  Drop(".taken-000003.vxf", TaskBytes());
  EXPECT_EQ(RecoverTakenFiles(*scan_), 0);
  EXPECT_NE(log_.find("The record of taken task files cannot be read: "), std::string::npos)
      << log_;
  Drop("a.vxf", TaskBytes());
  InputScanTick(*scan_);
  EXPECT_EQ(InputNames(), (std::set<std::string>{".taken-000003.vxf", "a.vxf"}));
  EXPECT_TRUE(TaskKeys().empty());
  EXPECT_NE(log_.find("The record of taken task files could not be read: "), std::string::npos)
      << log_;

  // Readable again: new files are taken, and the numbers the start-up left
  // stay recorded for the next start, which takes its file.
  job_number_ = 3;
  WriteRecord("000003\r\n");
  InputScanTick(*scan_);
  EXPECT_EQ(TaskKeys(), std::vector<std::string>{"000004-Nightly"}) << log_;
  EXPECT_EQ(Record(), "000003\r\n");
  Restart();
  EXPECT_EQ(RecoverTakenFiles(*scan_), 1);
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000004-Nightly", "000003-Nightly"})) << log_;
  EXPECT_TRUE(InputNames().empty());
  EXPECT_EQ(Record(), "");
}

TEST_F(InputScanTest, RefusedFilesUseNoNumberAndUnusedNumbersGoBackBeforeTheSave) {
  // Each scan in turn: good files are taken, bad ones (a version the
  // reader refuses) are deleted before any number is taken.
  const std::string bad = CrLf(vx::testing::MinimalLines("Velmora File Version 2.0"));
  const std::vector<std::vector<std::string>> scans = {
      {"a-good"}, {"b-bad"}, {"c-good"}, {"d-bad", "e-good", "f-bad"}, {"g-bad"}, {"h-good"}};
  for (const std::vector<std::string>& names : scans) {
    for (const std::string& name : names) {
      Drop(name + ".vxf", name.ends_with("good") ? TaskBytes() : bad);
    }
    InputScanTick(*scan_);
    EXPECT_TRUE(InputNames().empty()) << log_;
  }
  EXPECT_EQ(TaskKeys(), (std::vector<std::string>{"000001-Nightly", "000002-Nightly",
                                                  "000003-Nightly", "000004-Nightly"}));
  // Each save stores the last number handed out, and the record holds no
  // number that was given back.
  EXPECT_EQ(numbers_at_save_, (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(records_at_save_,
            (std::vector<std::string>{"000001\r\n", "000002\r\n", "000003\r\n", "000004\r\n"}));
  EXPECT_EQ(job_number_, 4);
}

TEST_F(InputScanTest, AScanLooksSettingsAndAccountsUpOnceAndTheNextScanAfresh) {
  testing::CountingAccounts accounts;
  accounts.users["vxtest"] = 50000;
  accounts.groups["sudo"] = 27;
  AccountLookupCache cache(accounts);
  submission_->account_database = &cache;
  const ServerSettings settings = settings_store_.settings();
  scan_->lookups = {.settings = &settings, .accounts = &cache};
  classes_.table[0].max_queue_priority = 1000;
  // The task files ask for normal priority (JQPN); every number taken
  // changes it, so that a file read after another within one scan would
  // see another value.
  ASSERT_EQ(settings.SaveServerSetting(kSectionServerSettings, "JQPN", "250"), kStatusOk);
  on_number_taken_ = [&] {
    (void)settings.SaveServerSetting(kSectionServerSettings, "JQPN",
                                     std::to_string(300 + job_number_));
  };
  auto priorities = [this] {
    std::vector<std::string> texts;
    for (const std::string& key : TaskKeys()) {
      texts.emplace_back(tables_.TaskTable().Cell(key, "Queue Priority"));
    }
    return texts;
  };

  Drop("a.vxf", TaskBytes());
  Drop("b.vxf", TaskBytes());
  ASSERT_EQ(InputScanTick(*scan_), TickOutcome::kRan);
  ASSERT_EQ(TaskKeys().size(), 2u) << log_;
  EXPECT_EQ(priorities(), (std::vector<std::string>{"000250", "000250"}));
  const int first_scan = accounts.asked;
  EXPECT_GT(first_scan, 0);
  EXPECT_EQ(submission_->settings, static_cast<const ServerSettingsReader*>(this))
      << "the scan gave the context its own reader back";

  Drop("c.vxf", TaskBytes());
  ASSERT_EQ(InputScanTick(*scan_), TickOutcome::kRan);
  EXPECT_EQ(priorities(), (std::vector<std::string>{"000250", "000250", "000302"})) << log_;
  EXPECT_EQ(accounts.asked, 2 * first_scan)
      << "two files were looked up as often as one, and the next scan asked again";
  EXPECT_EQ(log_, "");
}

}  // namespace
}  // namespace vx::engine
