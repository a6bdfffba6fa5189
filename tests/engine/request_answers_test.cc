/*
 * Writes request answers into the $JobR folder of a temporary queue root, and purges old ones,
 * through a real QueueFs. The fixture makes a fresh root for each test and removes it afterwards,
 * so no test sees another's entries. The tests call WriteAnswerFile, AnswerCredentialsRequest or
 * PurgeRequestAnswers and then look at the disk directly, so a result code is checked against what
 * was really left there. Writing gives 0 or a positive errno value, while purging gives a count of
 * deletions or a negated errno value.
 */
#include "engine/request_answers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"
#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_account.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// A queue root holding an empty $JobR, opened as a QueueFs.
class AnswerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "answers_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp replaces the X's inside pattern itself, so the root can only be taken from it after
    // the call.
    root_ = pattern;
    answers_ = root_ / "$JobR";
    fs::create_directory(answers_);
    ASSERT_TRUE(QueueFs::Open(root_.string(), &fs_).ok());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string PathOf(const std::string& name) const { return (answers_ / name).string(); }
  // Uses lstat so that a symbolic link is described itself, not its target; the tests on links
  // rely on this. If the entry is missing, the test is marked failed and a zeroed struct comes
  // back.
  struct stat LinkStat(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(PathOf(name).c_str(), &st), 0) << name;
    return st;
  }

  fs::path root_;
  fs::path answers_;
  QueueFs fs_;
};

TEST_F(AnswerFileTest, WritesTheAnswerLineForTheRequesterAlone) {
  ASSERT_EQ(WriteAnswerFile(fs_, "ann.urr", "Granted", ::getuid()), 0);
  EXPECT_EQ(testing::ReadBytes(PathOf("ann.urr")), "Granted\r\n");
  const struct stat st = LinkStat("ann.urr");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so a stray special
  // bit fails here too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // A later answer of the same requester replaces the first whole.
  ASSERT_EQ(WriteAnswerFile(fs_, "ann.urr", "Access Denied.\n\nbad password", ::getuid()), 0);
  // Line breaks inside the answer stay as given; only the end gets CR LF.
  EXPECT_EQ(testing::ReadBytes(PathOf("ann.urr")), "Access Denied.\n\nbad password\r\n");
}

TEST_F(AnswerFileTest, CredentialsRequestIsDecipheredCheckedAndAnswered) {
  // The block the client sends is the enciphered password in hex; the
  // check sees the password itself, and the answer goes to the requester.
  struct Fake final : AccountChecks, ServerSettingsReader, ServerLog {
    // Resolves whatever name is asked for to uid 1001, just above the first ordinary uid of 1000
    // reported below.
    AccountSid LookUpAccount(std::string_view account) override {
      AccountSid sid;
      sid.text = "1 SIDRC=1 Type=1";
      sid.lookup.account = AccountId{AccountKind::kUser, 1001, 1001, std::string(account)};
      return sid;
    }
    PamCheckResult CheckPassword(std::string_view user, const std::string& password) override {
      checked.push_back(std::string(user) + ":" + password);
      // The password ends in a space on purpose: if deciphering or passing it on trimmed the
      // blank, the comparison would fail and the answer would not be "Granted".
      return password == "s3cret " ? PamCheckResult{PamVerdict::kGranted, ""}
                                   : PamCheckResult{PamVerdict::kRefused, "bad password"};
    }
    std::uint32_t FirstOrdinaryUid() override { return 1000; }
    std::string ReadServerSetting(std::string_view, std::string_view dflt) const override {
      return std::string(dflt);
    }
    void Log(std::string_view) override {}
    std::vector<std::string> checked;
  } fake;
  const std::vector<std::string>& checked = fake.checked;
  const CredentialsServices services{.accounts = &fake, .settings = &fake, .log = &fake};
  FakeClock clock(ParseDate("2026-12-17 10:00:00"));
  CredentialsRateLimiter limiter(clock);
  SystemRandom random;
  // The installation key of an empty settings store: the default one.
  testing::TempSettingsStore store;
  // The same key object enciphers the block here and is handed to the call that deciphers it; with
  // two different keys the check would not see the original password.
  const CipherKeyInUse key(store.settings());
  const std::string block = TextToHex(CipherPassword("s3cret ", "E", key, random), "");

  EXPECT_TRUE(AnswerCredentialsRequest(fs_, limiter, services, key, "ann", block, "$LOCALS$",
                                       "a.urr", ::getuid()));
  EXPECT_EQ(testing::ReadBytes(PathOf("a.urr")), "Granted\r\n");
  EXPECT_EQ(checked, std::vector<std::string>{"ann:s3cret "});

  // The block is the same valid one as before, so only the slash in the answer name can make this
  // call fail. The count staying at 1 shows that the name is judged before the password.
  EXPECT_FALSE(AnswerCredentialsRequest(fs_, limiter, services, key, "ann", block, "$LOCALS$",
                                        "a/b.urr", ::getuid()));
  EXPECT_EQ(checked.size(), 1u) << "a name that cannot be answered checks nothing";
}

TEST_F(AnswerFileTest, RefusedNamesWriteNothing) {
  // The last name is 252 + 4 = 256 bytes, one more than the usual file name limit of 255. The
  // accepted name at the end of the test is 251 + 4 = 255, and its upper-case ending shows that
  // the extension's case does not matter.
  const std::string names[] = {"",
                               ".",
                               "..",
                               ".hidden.urr",
                               "a/b.urr",
                               "a\\b.urr",
                               "c:b.urr",
                               "a\nb.urr",
                               "answer.txt",
                               "a.urr.tmp",
                               std::string(252, 'x') + ".urr"};
  for (const std::string& name : names) {
    EXPECT_EQ(WriteAnswerFile(fs_, name, "Granted", ::getuid()), EINVAL) << name;
  }
  // An empty folder also proves that no temporary file was left behind by a refused write.
  EXPECT_TRUE(fs::is_empty(answers_));
  // The longest name allowed still passes.
  EXPECT_EQ(WriteAnswerFile(fs_, std::string(251, 'x') + ".URR", "Denied", ::getuid()), 0);
}

TEST_F(AnswerFileTest, ALinkAtTheNameIsReplacedNeverFollowed) {
  const std::string target = (root_ / "target").string();
  testing::WriteBytes(target, "keep");
  fs::create_symlink(target, answers_ / "ann.urr");
  ASSERT_EQ(WriteAnswerFile(fs_, "ann.urr", "Denied", ::getuid()), 0);
  EXPECT_EQ(testing::ReadBytes(target), "keep");
  EXPECT_TRUE(S_ISREG(LinkStat("ann.urr").st_mode));
}

TEST_F(AnswerFileTest, AFolderAtTheNameFailsAndStays) {
  fs::create_directory(answers_ / "dir.urr");
  EXPECT_NE(WriteAnswerFile(fs_, "dir.urr", "Granted", ::getuid()), 0);
  EXPECT_TRUE(fs::is_directory(answers_ / "dir.urr"));
}

TEST_F(AnswerFileTest, AnotherAccountsAnswerIsNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  // getpwnam reuses one buffer, so each uid is copied at once.
  const passwd* entry = ::getpwnam(vx::testing::kTestUser);
  if (entry == nullptr) GTEST_SKIP() << "account vxtest missing";
  const uid_t user = entry->pw_uid;
  entry = ::getpwnam(vx::testing::kSecondTestUser);
  if (entry == nullptr) GTEST_SKIP() << "account vxtest2 missing";
  const uid_t other = entry->pw_uid;

  ASSERT_EQ(WriteAnswerFile(fs_, "ann.urr", "Granted", user), 0);
  EXPECT_EQ(LinkStat("ann.urr").st_uid, user);
  EXPECT_EQ(WriteAnswerFile(fs_, "ann.urr", "Denied", other), EPERM);
  EXPECT_EQ(testing::ReadBytes(PathOf("ann.urr")), "Granted\r\n");

  // A link owned by another account counts as that account's entry.
  fs::create_symlink("/etc/passwd", answers_ / "bob.urr");
  // lchown changes the link itself. Plain chown would follow it and hand the system's own
  // /etc/passwd to the test account. A gid of -1 leaves the group as it is.
  ASSERT_EQ(::lchown(PathOf("bob.urr").c_str(), other, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(WriteAnswerFile(fs_, "bob.urr", "Granted", user), EPERM);
  EXPECT_TRUE(S_ISLNK(LinkStat("bob.urr").st_mode));
}

// Whole seconds, so that the ages set below are exact.
system_clock::time_point WholeSecondsNow() {
  return std::chrono::floor<seconds>(system_clock::now());
}

enum class Kind { kFile, kFolder, kLink };

// One entry to lay out before the purge, and whether it must be gone afterwards. The age limit is
// exclusive: 60 seconds is kept, 61 is deleted.
struct PurgeCase {
  const char* name;
  Kind kind;
  int age_seconds;
  bool deleted;
};

TEST_F(AnswerFileTest, PurgeDeletesOnlyOldAnswerFiles) {
  const PurgeCase cases[] = {
      {"old.urr", Kind::kFile, 61, true},      {"OLD.URR", Kind::kFile, 61, true},
      {"edge.urr", Kind::kFile, 60, false},    {"young.urr", Kind::kFile, 59, false},
      {".hidden.urr", Kind::kFile, 61, false}, {"a.urr", Kind::kFolder, 61, false},
      {"link.urr", Kind::kLink, 61, false},    {"other.txt", Kind::kFile, 61, false},
      {"x.urr.tmp", Kind::kFile, 61, false},
  };
  const system_clock::time_point now = WholeSecondsNow();
  for (const PurgeCase& c : cases) {
    const fs::path path = answers_ / c.name;
    switch (c.kind) {
      case Kind::kFile:
        testing::WriteBytes(path.string(), "Granted\r\n");
        break;
      case Kind::kFolder:
        fs::create_directory(path);
        break;
      case Kind::kLink:
        // The target does not exist, so later calls on this entry must not follow the link.
        fs::create_symlink(root_ / "nowhere", path);
        break;
    }
    const timespec when{system_clock::to_time_t(now - seconds(c.age_seconds)), 0};
    const timespec times[2] = {when, when};
    // Without AT_SYMLINK_NOFOLLOW this would fail on the dangling link; with it, the link gets its
    // own age of 61 seconds and is kept for being a link, not for being young.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
  }

  // The two are old.urr and OLD.URR.
  EXPECT_EQ(PurgeRequestAnswers(fs_, now), 2);
  for (const PurgeCase& c : cases) {
    // symlink_status looks at the link itself; fs::exists on the path alone would call the
    // dangling link.urr missing although it was kept.
    EXPECT_EQ(!fs::exists(fs::symlink_status(answers_ / c.name)), c.deleted) << c.name;
  }
}

// A QueueFs whose deletes of one name fail, as for an entry that changed
// between listing and deleting.
class FailingRemoveFs : public QueueFs {
 public:
  FsStatus Remove(std::string_view rel) override {
    // The path is relative to the queue root and includes the folder, so the leading slash limits
    // the match to the exact name b.urr.
    if (rel.ends_with("/b.urr")) return FsStatus{EACCES, "refused"};
    return QueueFs::Remove(rel);
  }
};

TEST_F(AnswerFileTest, PurgeGoesOnPastAnEntryThatCannotBeDeletedAndReportsIt) {
  FailingRemoveFs failing;
  ASSERT_TRUE(QueueFs::Open(root_.string(), &failing).ok());
  const system_clock::time_point now = WholeSecondsNow();
  for (const char* name : {"a.urr", "b.urr", "c.urr"}) {
    testing::WriteBytes(PathOf(name), "Denied\r\n");
    const timespec when{system_clock::to_time_t(now - seconds(120)), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, PathOf(name).c_str(), times, 0), 0);
  }
  // The error takes the place of the count, so a caller does not learn from the result that two
  // files were deleted. With files wanted gone on either side of b.urr by name, stopping at the
  // failure would leave at least one behind if they are listed in name order.
  EXPECT_EQ(PurgeRequestAnswers(failing, now), -EACCES);
  EXPECT_FALSE(fs::exists(answers_ / "a.urr"));
  EXPECT_TRUE(fs::exists(answers_ / "b.urr"));
  EXPECT_FALSE(fs::exists(answers_ / "c.urr"));
}

TEST_F(AnswerFileTest, PurgeWithoutAnswerFolderGivesTheError) {
  // fs_ was opened in SetUp while the folder still existed, so the error comes from the purge and
  // not from opening the root. fs::remove suffices because the folder is empty.
  fs::remove(answers_);
  EXPECT_EQ(PurgeRequestAnswers(fs_, system_clock::now()), -ENOENT);
}

}  // namespace
}  // namespace vx::engine
