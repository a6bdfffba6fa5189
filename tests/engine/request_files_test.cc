#include "engine/request_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "store/vx_error.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

TEST(RequestFileNameTest, UrfSuffixInAnyCaseWithoutLeadingDot) {
  const struct {
    const char* name;
    bool taken;
  } cases[] = {{"a.urf", true},  {"JOB.URF", true},    {".hidden.urf", false}, {".urf", false},
               {"a.vxf", false}, {"a.urf.tmp", false}, {"urf", false},         {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsRequestFileName(c.name), c.taken) << c.name;
}

// A queue root with an input folder, two tasks (000012-Nightly of ann, the
// sender's account, and 000013-Other of bob) and services that record what the
// requests asked for. The sender is the test's own uid, or a plain account
// uid that the files are given when the test runs as root.
// A fault of no error type the requests know, as a library might raise.
struct ForeignFault {};

class RequestFilesTest : public ::testing::Test,
                         public CredentialsAnswer,
                         public TaskFolderMaker,
                         public QueuedTaskControl,
                         public AccountDirectory {
 protected:
  static constexpr uid_t kBob = 5555;

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "request_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "$InQ");
    ASSERT_TRUE(QueueFs::Open(root_.string(), &fs_).ok());
    tables_.DefineColumns();
    AddTask("000012-Nightly", "ann");
    AddTask("000013-Other", "bob");
    ctx_ = std::make_unique<RequestContext>(RequestContext{.fs = fs_,
                                                           .tables = tables_,
                                                           .services = {.credentials = this,
                                                                        .folders = this,
                                                                        .tasks = this,
                                                                        .accounts = this,
                                                                        .log = &server_log_},
                                                           .quiet = std::chrono::seconds(0)});
  }
  bool AnswerCredentials(std::string_view user, std::string_view block, std::string_view domain,
                         std::string_view answer, uid_t requester) override {
    Call("credentials " + Join({user, block, domain, answer}) + "|" + std::to_string(requester));
    return credentials_answered_;
  }
  bool CreateTaskFolder(std::string_view user, std::string_view domain, std::string_view path,
                        std::string_view mode) override {
    Call("folder " + Join({user, domain, path, mode}));
    return true;
  }
  bool CancelQueuedTask(std::string_view key) override {
    if (cancel_shows_rep_cancel_) {
      return Call("cancel with RepCancel " +
                  tables_.GetListValue(ListSelector::kTaskTable, key, "RepCancel"));
    }
    return Call("cancel " + std::string(key));
  }
  bool HoldQueuedTask(std::string_view key) override {
    if (hold_fault_is_foreign_) throw ForeignFault{};
    if (hold_fails_) throw VxError(kErrTypeMismatch, "test", "Type mismatch");
    return Call("hold " + std::string(key));
  }
  bool ResumeQueuedTask(std::string_view key) override {
    return Call("resume " + std::string(key));
  }
  bool IsAdministrator(uid_t uid) const override { return admins_.contains(uid); }
  std::optional<uid_t> AccountUid(std::string_view user, std::string_view domain) const override {
    if (user == "ann" && (domain.empty() || domain == "$LOCALS$" || domain == "LAB"))
      return sender_;
    if (user == "bob") return kBob;
    return std::nullopt;
  }
  std::optional<std::string> AccountName(uid_t) const override { return std::nullopt; }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  void AddTask(const std::string& key, const std::string& user) {
    tables_.TaskTable().AddRow(key, key);
    tables_.TaskTable().SetCell(key, "UserName", user);
    tables_.TaskTable().SetCell(key, "RepCancel", "1");
  }
  bool Call(const std::string& what) {
    calls_ += what + ";";
    return true;
  }
  static std::string Join(std::initializer_list<std::string_view> items) {
    std::string joined;
    for (std::string_view item : items) joined += (joined.empty() ? "" : "|") + std::string(item);
    return joined;
  }
  std::string Root() const { return root_.string(); }
  fs::path Input(const std::string& name) const { return root_ / "$InQ" / name; }
  // Writes a request file owned by the sender.
  void Drop(const std::string& name, const std::string& bytes) {
    std::ofstream(Input(name), std::ios::binary) << bytes;
    ASSERT_EQ(::chown(Input(name).c_str(), sender_, static_cast<gid_t>(-1)), 0);
  }
  std::set<std::string> InputNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "$InQ")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::string Refused(const std::string& verb, const std::string& key) const {
    return "Request refused: " + verb + " " + key + " from uid " + std::to_string(sender_) + ".\n";
  }

  fs::path root_;
  QueueFs fs_;
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  uid_t sender_ = ::geteuid() == 0 ? 4242 : ::geteuid();
  std::set<uid_t> admins_;
  bool credentials_answered_ = true;      // what the credentials check gives
  bool cancel_shows_rep_cancel_ = false;  // a cancel records the task's RepCancel
  bool hold_fails_ = false;               // a hold raises a type mismatch
  bool hold_fault_is_foreign_ = false;    // a hold raises a fault of no known type
  std::string calls_;
  std::string log_;
  testing::LogTo server_log_{
      [this](std::string_view message) { log_ += std::string(message) + "\n"; }};
  std::unique_ptr<RequestContext> ctx_;
};

// Each text is one request file processed by the scan; "@ROOT@" stands for
// the queue root. The file is deleted in every case.
TEST_F(RequestFilesTest, RecordsAreCarriedOutForTheirSender) {
  const std::string sender = std::to_string(sender_);
  const struct {
    std::string text;
    std::string calls;
    std::string log;  // "refused:VERB key" for a refusal line
  } cases[] = {
      {"hold,000012-Nightly,,,\r\n", "hold 000012-Nightly;", ""},
      {"CANCEL,000012-Nightly,,,\r\nPING,,,,\r\n", "cancel 000012-Nightly;", ""},
      {"RESUME,000012-Nightly,,,\r\n\r\n", "resume 000012-Nightly;", ""},
      {"HOLD,000012-Nightly\r\n,,\r\n", "hold 000012-Nightly;", ""},
      {"HOLD,000099-Missing,,,\r\n", "", ""},
      {"PING,,,,\r\n", "", ""},
      {"CREDENTIALS,ann,\"ab,cd\",lab,a.urr\r\n", "credentials ann|ab,cd|lab|a.urr|" + sender + ";",
       ""},
      {"CANCEL,000013-Other,,,\r\n", "", "refused:CANCEL 000013-Other"},
      {"HOLD,000013-Other,,,\r\nRESUME,000013-Other,,,\r\n", "",
       "refused:HOLD 000013-Other|refused:RESUME 000013-Other"},
      // Folders of the sender's own account.
      {"DIRECTORY,ann,$LOCALS$,@ROOT@/$LOCALS$/ann/Nightly,3\r\n",
       "folder ann|$LOCALS$|@ROOT@/$LOCALS$/ann/Nightly|3;", ""},
      {"directory,ann,LAB,@ROOT@/LAB/ann/Nightly/000012/,4\r\n",
       "folder ann|LAB|@ROOT@/LAB/ann/Nightly/000012/|4;", ""},
      // Outside the root, through "..", or the root itself.
      {"DIRECTORY,ann,,/elsewhere/ann/Nightly,3\r\n", "",
       "refused:DIRECTORY /elsewhere/ann/Nightly"},
      {"DIRECTORY,ann,,@ROOT@x/ann/Nightly,3\r\n", "", "refused:DIRECTORY @ROOT@x/ann/Nightly"},
      {"DIRECTORY,ann,,@ROOT@/ann/../bob/Nightly,3\r\n", "",
       "refused:DIRECTORY @ROOT@/ann/../bob/Nightly"},
      {"DIRECTORY,ann,,@ROOT@/ann/./Nightly,3\r\n", "", "refused:DIRECTORY @ROOT@/ann/./Nightly"},
      {"DIRECTORY,ann,,@ROOT@/,1\r\n", "", "refused:DIRECTORY @ROOT@/"},
      // An answer name that the purge would never remove.
      {"CREDENTIALS,ann,ab,lab,answer.txt\r\n", "", "refused:CREDENTIALS answer.txt"},
      // The queue's own folders, another account's folder, the account
      // folder itself, other modes, no domain (root/ann could be the
      // folder of a domain "ann").
      {"DIRECTORY,ann,,@ROOT@/$inq/ann,3\r\n", "", "refused:DIRECTORY @ROOT@/$inq/ann"},
      {"DIRECTORY,ann,,@ROOT@/$Data/x,3\r\n", "", "refused:DIRECTORY @ROOT@/$Data/x"},
      {"DIRECTORY,ann,,@ROOT@/ann/Nightly,3\r\n", "", "refused:DIRECTORY @ROOT@/ann/Nightly"},
      {"DIRECTORY,bob,,@ROOT@/bob/Nightly,3\r\n", "", "refused:DIRECTORY @ROOT@/bob/Nightly"},
      {"DIRECTORY,ann,,@ROOT@/bob/Nightly,3\r\n", "", "refused:DIRECTORY @ROOT@/bob/Nightly"},
      {"DIRECTORY,ann,,@ROOT@/ann,2\r\n", "", "refused:DIRECTORY @ROOT@/ann"},
      {"DIRECTORY,ann,,@ROOT@/ann/Nightly,6\r\n", "", "refused:DIRECTORY @ROOT@/ann/Nightly"},
      {"DIRECTORY,ann,LAB,@ROOT@/ann/Nightly,3\r\n", "", "refused:DIRECTORY @ROOT@/ann/Nightly"},
  };
  auto rooted = [this](std::string text) {
    for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) {
      text.replace(at, 6, Root());
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    calls_.clear();
    log_.clear();
    Drop("r.urf", rooted(c.text));
    EXPECT_TRUE(ProcessRequestFiles(*ctx_));
    EXPECT_EQ(calls_, rooted(c.calls));
    std::string expected_log;
    std::string_view refusals = c.log;
    while (!refusals.empty()) {
      const std::string_view one = refusals.substr(0, refusals.find('|'));
      const std::string_view what = one.substr(std::string_view("refused:").size());
      const std::size_t space = what.find(' ');
      expected_log +=
          Refused(std::string(what.substr(0, space)), rooted(std::string(what.substr(space + 1))));
      refusals.remove_prefix(std::min(refusals.size(), one.size() + 1));
    }
    EXPECT_EQ(log_, expected_log);
    EXPECT_TRUE(InputNames().empty());
  }
}

// A check whose answer cannot be written (another account's file of that
// name in $JobR, a block that cannot be deciphered) answers nothing: the
// request was refused, and the log says so.
TEST_F(RequestFilesTest, UnansweredCredentialsCheckIsLoggedAsRefused) {
  credentials_answered_ = false;
  Drop("r.urf", "CREDENTIALS,ann,00,lab,theirs.urr\r\n");
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_EQ(calls_, "credentials ann|00|lab|theirs.urr|" + std::to_string(sender_) + ";");
  EXPECT_EQ(log_, Refused("CREDENTIALS", "theirs.urr"));
}

TEST_F(RequestFilesTest, CancelMarksTheTaskNotToRepeatBeforeCancelling) {
  cancel_shows_rep_cancel_ = true;
  Drop("r.urf", "CANCEL,000012-Nightly,,,\r\n");
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_EQ(calls_, "cancel with RepCancel 0;");
}

TEST_F(RequestFilesTest, AdministratorsActOnEveryAccount) {
  admins_.insert(sender_);
  const std::string folder = Root() + "/LAB/victim";
  Drop("r.urf", "CANCEL,000013-Other,,,\r\nDIRECTORY,bob,LAB," + folder + ",2\r\n");
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_EQ(calls_, "cancel 000013-Other;folder bob|LAB|" + folder + "|2;");
  EXPECT_EQ(log_, "");
}

TEST_F(RequestFilesTest, RecordCutShortIsLoggedAfterTheRecordsBeforeIt) {
  Drop("r.urf", "HOLD,000012-Nightly,,,\r\nHOLD,000012-Nightly\r\n");
  EXPECT_FALSE(ProcessRequestFile(*ctx_, "r.urf"));
  EXPECT_EQ(calls_, "hold 000012-Nightly;");
  EXPECT_EQ(log_, "Error occurred while reading user request!\nFilename: " + Root() +
                      "/$InQ/r.urf\nInput past end of file\n");
  EXPECT_EQ(InputNames(), std::set<std::string>{"r.urf"});
  // The scan deletes it all the same.
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_TRUE(InputNames().empty());
}

TEST_F(RequestFilesTest, FailingRequestEndsTheFileWhichIsDeletedAllTheSame) {
  hold_fails_ = true;
  Drop("r.urf", "HOLD,000012-Nightly,,,\r\nRESUME,000012-Nightly,,,\r\n");
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_EQ(calls_, "");
  EXPECT_EQ(log_, "Error occurred while reading user request!\nFilename: " + Root() +
                      "/$InQ/r.urf\nType mismatch\n");
  EXPECT_TRUE(InputNames().empty());
}

TEST_F(RequestFilesTest, FaultOfNoKnownTypeAndAFailingLogAreNotSwallowed) {
  hold_fault_is_foreign_ = true;
  Drop("r.urf", "HOLD,000012-Nightly,,,\r\n");
  EXPECT_THROW(ProcessRequestFile(*ctx_, "r.urf"), ForeignFault);
  EXPECT_EQ(log_, "");

  hold_fault_is_foreign_ = false;
  hold_fails_ = true;
  struct ForeignLog final : ServerLog {
    void Log(std::string_view) override { throw ForeignFault{}; }
  } foreign_log;
  ctx_->services.log = &foreign_log;
  EXPECT_THROW(ProcessRequestFile(*ctx_, "r.urf"), ForeignFault);
}

TEST_F(RequestFilesTest, CredentialsChecksAreCappedPerFile) {
  std::string text;
  for (int i = 0; i < kMaxCredentialsPerFile + 2; ++i) text += "CREDENTIALS,ann,00,,a.urr\r\n";
  text += "HOLD,000012-Nightly,,,\r\n";
  Drop("r.urf", text);
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  std::string expected;
  for (int i = 0; i < kMaxCredentialsPerFile; ++i) {
    expected += "credentials ann|00||a.urr|" + std::to_string(sender_) + ";";
  }
  EXPECT_EQ(calls_, expected + "hold 000012-Nightly;");
  EXPECT_EQ(log_, "The request file \"r.urf\" of uid " + std::to_string(sender_) +
                      " asks for more than 10 credentials checks; the rest were not answered.\n");
}

TEST_F(RequestFilesTest, RefusalsOfOneFileAreLoggedUpToTheirCap) {
  std::string text;
  for (int i = 0; i < kMaxRefusalLinesPerFile + 5; ++i) text += "CANCEL,000013-Other,,,\r\n";
  Drop("r.urf", text);
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  std::string expected;
  for (int i = 0; i < kMaxRefusalLinesPerFile; ++i) expected += Refused("CANCEL", "000013-Other");
  expected += "Request refused: the further refused requests of this file from uid " +
              std::to_string(sender_) + " are not logged.\n";
  EXPECT_EQ(log_, expected);
  // The next file starts afresh.
  log_.clear();
  Drop("s.urf", "HOLD,000013-Other,,,\r\n");
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_EQ(log_, Refused("HOLD", "000013-Other"));
}

TEST_F(RequestFilesTest, OnlyFinishedRegularRequestFilesAreTaken) {
  Drop(".hidden.urf", "HOLD,000012-Nightly,,,\r\n");
  Drop("job.vxf", "HOLD,000012-Nightly,,,\r\n");
  fs::create_directory(Input("x.urf"));
  fs::create_symlink(Input(".hidden.urf"), Input("link.urf"));
  Drop("JOB.URF", "RESUME,000012-Nightly,,,\r\n");
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_EQ(calls_, "resume 000012-Nightly;");
  EXPECT_EQ(InputNames(), (std::set<std::string>{".hidden.urf", "job.vxf", "x.urf", "link.urf"}));

  // A file changed within the quiet period is left for a later scan.
  ctx_->quiet = std::chrono::seconds(3600);
  Drop("late.urf", "HOLD,000012-Nightly,,,\r\n");
  calls_.clear();
  EXPECT_TRUE(ProcessRequestFiles(*ctx_));
  EXPECT_EQ(calls_, "");
  EXPECT_TRUE(InputNames().contains("late.urf"));
  EXPECT_EQ(log_, "");
}

TEST_F(RequestFilesTest, UnlistableInputFolderIsLogged) {
  fs::remove_all(root_ / "$InQ");
  EXPECT_FALSE(ProcessRequestFiles(*ctx_));
  EXPECT_TRUE(log_.starts_with("Error occurred while checking for requests!\n")) << log_;
}

}  // namespace
}  // namespace vx::engine
