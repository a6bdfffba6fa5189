/*
 * Drives ServerTask through its public members and checks who may do what to the queue. The
 * fixture itself plays the services behind it: calls that reach one are appended to calls_, and
 * log messages go to log_, so a test can compare the result, the forwarded calls and the refusal
 * lines together. Requests run against a real temporary queue folder, because file ownership and
 * paths decide several of the answers. SetUp has to open that folder and fill the tables before it
 * builds the request context, and the context before the ServerTask that uses it.
 */
#include "engine/server_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "engine/server_start.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

// A queue root with an input folder, tasks 000012-Nightly of ann (the
// caller's own account) and 000013-Other of bob, and services that record what
// the members asked for.
class ServerTaskTest : public ::testing::Test,
                       public CredentialsAnswer,
                       public TaskFolderMaker,
                       public QueuedTaskControl,
                       public AccountDirectory,
                       public TaskFileSubmission,
                       public CredentialsCheck,
                       public TaskInfoFile,
                       public QueueLocation {
 protected:
  // These uids need no accounts on the machine: AccountUid and IsAdministrator below give them
  // their meaning. Files are still really owned by them, through the chown in Drop.
  static constexpr uid_t kAnn = 4242;
  static constexpr uid_t kBob = 5555;
  static constexpr uid_t kAdmin = 6000;

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "server_task_XXXXXX";
    // mkdtemp replaces the X characters inside pattern itself, so pattern holds the real path only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "$InQ");
    ASSERT_TRUE(QueueFs::Open(root_.string(), &fs_).ok());
    tables_.DefineColumns();
    AddTask("000012-Nightly", "ann");
    AddTask("000013-Other", "bob");
    // With a quiet time of zero, a file just written already counts as finished. The test of the
    // empty path raises it later to tell quiet files from fresh ones.
    requests_ = std::make_unique<RequestContext>(RequestContext{.fs = fs_,
                                                                .tables = tables_,
                                                                .services = {.credentials = this,
                                                                             .folders = this,
                                                                             .tasks = this,
                                                                             .accounts = this,
                                                                             .log = &server_log_},
                                                                .quiet = std::chrono::seconds(0)});
    // The task works on the same RequestContext that requests_ owns, not on a copy, so a test can
    // change the quiet time after this point and the next call follows it.
    task_ = std::make_unique<ServerTask>(ServerTaskContext{.requests = *requests_,
                                                           .submission = this,
                                                           .credentials = this,
                                                           .info = this,
                                                           .location = this});
  }
  bool AnswerCredentials(std::string_view, std::string_view, std::string_view, std::string_view,
                         uid_t) override {
    return Call("credentials");
  }
  bool CreateTaskFolder(std::string_view user, std::string_view, std::string_view path,
                        std::string_view mode) override {
    return Call("folder " + std::string(user) + " " + std::string(path) + " " + std::string(mode));
  }
  bool CancelQueuedTask(std::string_view key) override {
    return Call("cancel " + std::string(key));
  }
  bool HoldQueuedTask(std::string_view key) override { return Call("hold " + std::string(key)); }
  bool ResumeQueuedTask(std::string_view key) override {
    return Call("resume " + std::string(key));
  }
  // Root is deliberately not an administrator here: where uid 0 gets its way in a test, ServerTask
  // must have allowed it by a rule of its own.
  bool IsAdministrator(uid_t uid) const override { return uid == kAdmin; }
  std::optional<uid_t> AccountUid(std::string_view user, std::string_view) const override {
    if (user == "ann") return kAnn;
    if (user == "bob") return kBob;
    return std::nullopt;
  }
  std::optional<std::string> AccountName(uid_t) const override { return std::nullopt; }
  bool SubmitTaskFile(uid_t caller, std::string_view name) override {
    return Call("submit " + std::string(name) + " by " + std::to_string(caller));
  }
  // The fixed answer shows that the text comes back to the caller unchanged, while the recorded
  // call shows which sender and user were passed on.
  std::string CheckCredentials(uid_t sender, std::string_view user, std::string_view,
                               std::string_view) override {
    Call("check " + std::string(user) + " by " + std::to_string(sender));
    return "Granted";
  }
  bool WriteTaskInfoFile(std::string_view key) override { return Call("info " + std::string(key)); }
  std::string QueueRootPath() const override { return Root() + "/"; }
  // The root is still empty when mkdtemp failed, and then there is nothing to remove.
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // RepCancel starts at "1" because an accepted cancel, hold or resume sets it to "0"; a refused
  // one must leave the "1" standing.
  void AddTask(const std::string& key, const std::string& user) {
    tables_.TaskTable().AddRow(key, key);
    tables_.TaskTable().SetCell(key, "UserName", user);
    tables_.TaskTable().SetCell(key, "RepCancel", "1");
  }
  // Succeeds every time, so a false result in these tests comes from ServerTask's own checks and
  // not from a service. The text keeps the order of calls, each ended by a semicolon.
  bool Call(const std::string& what) {
    calls_ += what + ";";
    return true;
  }
  std::string Root() const { return root_.string(); }
  std::string Input(const std::string& name) const { return (root_ / "$InQ" / name).string(); }
  // Writes a request file holding text, owned by owner.
  void Drop(const std::string& name, const std::string& text, uid_t owner) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // owner changes.
    std::ofstream(Input(name), std::ios::binary) << text;
    // Giving a file to another uid normally needs root, so the tests that drop files depend on
    // running with that right. The group argument of -1 leaves the group as it is.
    ASSERT_EQ(::chown(Input(name).c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  std::string RepCancel(const std::string& key) {
    return tables_.GetListValue(ListSelector::kTaskTable, key, "RepCancel");
  }

  fs::path root_;
  QueueFs fs_;
  vx::testing::TempSettingsStore settings_store_;
  // Built from the store declared just above; members are initialised in declaration order, so the
  // two must not change places.
  QueueTables tables_{settings_store_.settings()};
  std::string calls_;
  std::string log_;
  testing::LogTo server_log_{
      [this](std::string_view message) { log_ += std::string(message) + "\n"; }};
  // Declared after the tables, the file access and the log they use, and so destroyed before them;
  // task_ in turn goes before the context it works on.
  std::unique_ptr<RequestContext> requests_;
  std::unique_ptr<ServerTask> task_;
};

TEST_F(ServerTaskTest, FactsOfTheServer) {
  EXPECT_EQ(task_->ServerType(), 1);
  // The version is the three build constants joined by dots, so raising one of them needs no
  // change here.
  EXPECT_EQ(task_->ServerVersion(), std::to_string(kVersionMajor) + "." +
                                        std::to_string(kVersionMinor) + "." +
                                        std::to_string(kVersionRevision));
  EXPECT_EQ(task_->QueueLocation(), Root() + "/");
  EXPECT_TRUE(task_->TaskExist("000012-Nightly"));
  EXPECT_FALSE(task_->TaskExist("000099-None"));
}

// Cancel, hold and resume: root, an administrator and the task's own
// account may; anyone else is refused with one log line; a missing task is
// false without a line.
TEST_F(ServerTaskTest, TaskControlFollowsTheSenderRules) {
  const struct {
    uid_t caller;
    const char* key;
    bool result;
    const char* calls;
  } cases[] = {
      {kAnn, "000012-Nightly", true,
       "cancel 000012-Nightly;hold 000012-Nightly;resume 000012-Nightly;"},
      {0, "000013-Other", true, "cancel 000013-Other;hold 000013-Other;resume 000013-Other;"},
      {kAdmin, "000013-Other", true, "cancel 000013-Other;hold 000013-Other;resume 000013-Other;"},
      {kAnn, "000013-Other", false, ""},
      {kAnn, "000099-None", false, ""},
  };
  for (const auto& c : cases) {
    // Both recorders and both cells are reset for each case, since an earlier accepted case has
    // already turned its RepCancel to "0".
    calls_.clear();
    log_.clear();
    tables_.TaskTable().SetCell("000012-Nightly", "RepCancel", "1");
    tables_.TaskTable().SetCell("000013-Other", "RepCancel", "1");
    const std::string key = c.key;
    EXPECT_EQ(task_->CancelTask(c.caller, key), c.result) << c.caller << " " << key;
    EXPECT_EQ(task_->HoldTask(c.caller, key), c.result);
    EXPECT_EQ(task_->ResumeTask(c.caller, key), c.result);
    EXPECT_EQ(calls_, c.calls);
    // The unknown key has no row, so there is no cell to compare.
    if (tables_.TaskTable().HasRow(key)) {
      EXPECT_EQ(RepCancel(key), c.result ? "0" : "1");
    }
    // Tells the two kinds of false apart: ann on 000013-Other meets an existing row and must be
    // logged, while ann on 000099-None finds no row and must leave the log empty.
    const bool refused = !c.result && tables_.TaskTable().HasRow(key);
    EXPECT_EQ(log_.empty(), !refused) << log_;
    if (refused) {
      EXPECT_NE(log_.find("Request refused: CancelTask " + key + " from uid " +
                          std::to_string(c.caller) + "."),
                std::string::npos)
          << log_;
    }
  }
}

// For an ordinary caller the user must be the caller's own account, the domain must be given, the
// path must lie below that account's folder and the mode must be a task mode. An administrator may
// go further, as the row for root/bob with mode 6 shows, but even uid 0 cannot reach the queue's
// own $InQ folder or a path that leaves the root through "..".
TEST_F(ServerTaskTest, FoldersOnlyInsideTheQueueAndForTheCallersOwnAccount) {
  const std::string root = Root();
  const struct {
    uid_t caller;
    std::string user;
    std::string domain;
    std::string path;
    std::string mode;
    bool made;
    bool logged;  // a refusal line
  } cases[] = {
      {kAnn, "ann", "$LOCALS$", root + "/$LOCALS$/ann/Nightly", "3", true, false},
      {kAnn, "ann", "$LOCALS$", root + "/$LOCALS$/ann/Nightly", "6", false, true},  // no task mode
      {kAnn, "bob", "$LOCALS$", root + "/$LOCALS$/bob/Nightly", "3", false, true},  // not ann's
      {kAnn, "ann", "$LOCALS$", root + "/$LOCALS$/ann", "3", false, true},  // the account folder
      // Without a domain root/ann could be the folder of a domain "ann".
      {kAnn, "ann", "", root + "/ann/Nightly", "3", false, true},
      {kAnn, "ann", "$LOCALS$", root + "/$InQ/$LOCALS$/ann/x", "3", false, true},
      {kAdmin, "bob", "", root + "/bob", "6", true, false},
      {0, "bob", "", root + "/$InQ/x", "3", false, true},  // the queue's own folder
      {0, "bob", "", root + "/../x", "3", false, true},    // outside
      {0, "bob", "", "/tmp/x", "3", false, true},
  };
  for (const auto& c : cases) {
    calls_.clear();
    log_.clear();
    EXPECT_EQ(task_->MkVxDir(c.caller, c.user, c.domain, c.path, c.mode), c.made) << c.path;
    // A refused folder must not reach the folder maker at all, so an empty record is as important
    // as the false result.
    EXPECT_EQ(calls_.empty(), !c.made) << c.path;
    EXPECT_EQ(log_.starts_with("Request refused: MkVxDir " + c.path + " from uid "), c.logged)
        << c.path << ": " << log_;
  }
}

TEST_F(ServerTaskTest, RaiseChkIfReqTakesOnlyTheCallersRequestFile) {
  Drop("mine.urf", "HOLD,000012-Nightly,,,\r\n", kAnn);
  Drop("other.urf", "HOLD,000012-Nightly,,,\r\n", kBob);
  // Owned by the caller on purpose: the refusal can then only come from the kind of file, not from
  // its owner.
  Drop("task.vxf", "x", kAnn);
  const struct {
    std::string path;
    bool result;
  } refusals[] = {
      {Input("other.urf"), false},    // another uid's file
      {Input("task.vxf"), false},     // not a request file
      {Root() + "/mine.urf", false},  // outside the input folder
      {Input("../$InQ/mine.urf"), false}, {Input("missing.urf"), false},
  };
  for (const auto& c : refusals) EXPECT_EQ(task_->RaiseChkIfReq(kAnn, c.path), c.result) << c.path;
  EXPECT_EQ(calls_, "");
  // The refusals of ours are logged; a path outside or a missing file is none.
  EXPECT_EQ(log_,
            "Request refused: RaiseChkIfReq other.urf from uid 4242.\n"
            "Request refused: RaiseChkIfReq " +
                Input("task.vxf") + " from uid 4242.\n");
  // A refused file stays where it is, so its owner's request is not lost when somebody else names
  // it.
  EXPECT_TRUE(fs::exists(Input("other.urf")));
  EXPECT_TRUE(fs::exists(Input("task.vxf")));

  // Acceptance covers both steps: the HOLD record reaches the task control, and the file is
  // removed so that it cannot run a second time.
  EXPECT_TRUE(task_->RaiseChkIfReq(kAnn, Input("mine.urf")));
  EXPECT_EQ(calls_, "hold 000012-Nightly;");
  EXPECT_FALSE(fs::exists(Input("mine.urf")));
  EXPECT_TRUE(fs::exists(Input("other.urf")));

  // An administrator may take any request file, whose records still act
  // for the file's owner: bob may not hold ann's task.
  calls_.clear();
  // True says that the file was taken, not that its records were granted. Here bob's HOLD on ann's
  // task is turned down, no call is recorded, and the file is gone all the same.
  EXPECT_TRUE(task_->RaiseChkIfReq(kAdmin, Input("other.urf")));
  EXPECT_EQ(calls_, "");
  EXPECT_FALSE(fs::exists(Input("other.urf")));
  // "" takes every quiet file and the caller's own at once: the caller has
  // finished writing those, others may still be writing theirs.
  requests_->quiet = std::chrono::hours(1);
  // Both files are seconds old and so far from quiet under the one-hour limit; only ownership can
  // pick one. Bob's call must leave ann's file, and ann's own call then takes it.
  Drop("mine.urf", "RESUME,000012-Nightly,,,\r\n", kAnn);
  Drop("bobs.urf", "HOLD,000013-Other,,,\r\n", kBob);
  EXPECT_TRUE(task_->RaiseChkIfReq(kBob, ""));
  EXPECT_EQ(calls_, "hold 000013-Other;");
  EXPECT_TRUE(fs::exists(Input("mine.urf")));
  EXPECT_TRUE(task_->RaiseChkIfReq(kAnn, ""));
  // The record was not cleared in between, so bob's earlier hold still stands in front.
  EXPECT_EQ(calls_, "hold 000013-Other;resume 000012-Nightly;");
  EXPECT_FALSE(fs::exists(Input("mine.urf")));
}

// A path names no file of the input folder: SubmitTask refuses it with
// false and a log line, and submits nothing. A plain name is the
// submission's to judge, also one that is not there (the scan may have
// taken it already).
TEST_F(ServerTaskTest, SubmitTaskRefusesAPath) {
  // The last path does point into the input folder and is refused too: SubmitTask wants a bare
  // name, whereas RaiseChkIfReq accepts a full path there.
  for (const std::string& path : {std::string("/etc/passwd"), std::string("sub/job.vxf"),
                                  std::string("../job.vxf"), Input("job.vxf")}) {
    SCOPED_TRACE(path);
    log_.clear();
    EXPECT_FALSE(task_->SubmitTask(kAnn, path));
    EXPECT_EQ(log_, "Request refused: SubmitTask " + path + " from uid 4242.\n");
  }
  EXPECT_EQ(calls_, "");
  log_.clear();
  // The result comes from the submission service, which answers true here; ServerTask does not
  // look for the file first.
  EXPECT_TRUE(task_->SubmitTask(kBob, "absent.vxf"));
  EXPECT_EQ(calls_, "submit absent.vxf by 5555;");
  EXPECT_EQ(log_, "");
}

TEST_F(ServerTaskTest, PassThroughMembers) {
  EXPECT_TRUE(task_->SubmitTask(kAnn, "job.vxf"));
  // The caller's uid travels along as the sender, so the check can tell bob asking about ann from
  // ann asking for herself.
  EXPECT_EQ(task_->ValidateCredentials(kBob, "ann", "secret", "", "ignored"), "Granted");
  EXPECT_TRUE(task_->WriteTaskInfo("000012-Nightly"));
  // An unknown key writes nothing and logs nothing.
  EXPECT_FALSE(task_->WriteTaskInfo("000099-None"));
  // One text covers the whole test, and the unknown key adds nothing to it.
  EXPECT_EQ(calls_, "submit job.vxf by 4242;check ann by 5555;info 000012-Nightly;");
  EXPECT_EQ(log_, "");
}

}  // namespace
}  // namespace vx::engine
