/*
 * Starts real steps under a test account on a pseudo terminal and checks what they find there:
 * identity, folder, open descriptors, variables, scheduling and display. The fixture logs the
 * account on, makes a working folder and fills launch_; a test adjusts launch_, calls Start and,
 * if that returned 1, calls Finish to collect the output and reap the process. Failed starts are
 * judged by the reply alone. The tests at the end need no logon: they call the functions that
 * merge a profile with step entries and apply entries to the current process.
 */
#include "runner/step_process.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/display_access.h"
#include "runner/user_logon.h"
#include "store/env_cipher_key.h"
#include "store/env_value_cipher.h"
#include "support/temp_settings_store.h"
#include "support/test_account.h"
#include "support/test_pty.h"
#include "support/test_xvfb.h"

namespace vx::runner {
namespace {

using testing::TerminalLines;
using testing::TestPty;

const std::string kMark(1, kEncipheredMark);

// The enciphered form of plain with the default key table, the one of an
// installation that sets none.
std::string Enciphered(std::string_view plain) {
  // The result carries no mark, so callers put kMark in front of it where an entry needs one.
  SystemRandom random;
  return EncipherValue(plain, kDefaultEnvCipherKey, random);
}

// The key table of an installation whose settings name none: the default.
class DefaultTable {
 public:
  const EnvCipherKeyInUse& get() const { return table_; }

 private:
  // table_ is built from the settings of store_, so store_ must be declared first.
  testing::TempSettingsStore store_;
  EnvCipherKeyInUse table_{store_.settings()};
};

// The numbers of one output line, in order.
std::vector<long> Numbers(const std::string& line) {
  std::istringstream words(line);
  // Reading stops at the first word that is not a number, so unexpected text gives a shorter list
  // and a failed comparison, not an exception.
  return {std::istream_iterator<long>(words), {}};
}

class StepProcessTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can rely on a
  // valid logon and an existing folder.
  void SetUp() override {
    const std::string why = testing::LogonTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(pty_.ok());
    account_ = ::getpwnam(testing::kTestUser);
    ASSERT_NE(account_, nullptr);
    ASSERT_TRUE(logon_.Authenticate(testing::kTestUser, "$LOCALS$", testing::TestPassword(), ""))
        << logon_.failure_reason();
    char folder[] = "/tmp/vx-step-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    work_dir_ = folder;
    // mkdtemp makes the folder with access for its owner only, so the step's account could not
    // enter it without this change of owner.
    ASSERT_EQ(::chown(folder, account_->pw_uid, account_->pw_gid), 0);
    // launch_ only points to the logon and the key table; both are members of the fixture and live
    // as long as it does.
    launch_.logon = &logon_;
    launch_.work_dir = work_dir_;
    launch_.env_key = &table_.get();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no folder to remove.
    if (!work_dir_.empty()) std::system(("rm -rf " + work_dir_).c_str());
  }

  // Returns 1 for a started step and 0 for a refused one. reply_ is filled in both cases, but
  // process_ is used only after a 1.
  int Start() { return StartStepProcessOnTerminal(launch_, pty_.slave(), &reply_, &process_); }

  // Reads the step's output to its end and reaps it; its exit status.
  int Finish(std::vector<std::string>* lines) {
    *lines = TerminalLines(pty_.ReadToHangup());
    // If waitpid fails, status stays -1 and the callers' comparison with 0 fails.
    int status = -1;
    ::waitpid(process_.pid, &status, 0);
    ::close(process_.pidfd);
    // This is the raw wait status, not the exit code: 0 means a normal exit with code 0, while an
    // exit with code 1 would give 256.
    return status;
  }

  TestPty pty_;
  const struct passwd* account_ = nullptr;
  UserLogon logon_;
  std::string work_dir_;
  DefaultTable table_;
  StepLaunch launch_;
  protocol::StepStartReply reply_;
  StepProcess process_;
};

TEST_F(StepProcessTest, StepRunsAsTheUserInItsFolderWithOnlyTheTerminal) {
  // Each command prints one line. On a terminal ls sets its names out in columns, so the
  // descriptors share the fifth line.
  launch_.command_line = "/bin/sh -c \"id -u; id -g; id -G; pwd; ls /proc/self/fd\"";
  ASSERT_EQ(Start(), 1) << reply_.reply_text << " " << reply_.reply_code;
  EXPECT_EQ(reply_.reply_text, "STEP OK");
  EXPECT_EQ(reply_.reply_code, 1);
  EXPECT_GT(process_.pid, 0);
  EXPECT_GE(process_.pidfd, 0);
  std::vector<std::string> lines;
  EXPECT_EQ(Finish(&lines), 0);
  ASSERT_EQ(lines.size(), 5u);

  EXPECT_EQ(Numbers(lines[0]), std::vector<long>{static_cast<long>(account_->pw_uid)});
  EXPECT_EQ(Numbers(lines[1]), std::vector<long>{static_cast<long>(account_->pw_gid)});
  // The order in which id prints the groups is not fixed, so both lists are sorted. Equality also
  // proves that no group of the runner itself is passed on.
  std::vector<long> groups = Numbers(lines[2]);
  const struct group* extra = ::getgrnam(testing::kTestGroup);
  ASSERT_NE(extra, nullptr);
  std::sort(groups.begin(), groups.end());
  std::vector<long> expected{static_cast<long>(account_->pw_gid), static_cast<long>(extra->gr_gid)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(lines[3], work_dir_);
  EXPECT_EQ(Numbers(lines[4]), (std::vector<long>{0, 1, 2, 3}));  // 3: the folder ls opened
}

TEST_F(StepProcessTest, StepSeesTheProfileMergedWithItsVariables) {
  // The form ${NAME-unset} prints unset only if the variable is absent, not if it is empty, so it
  // tells removal from an empty value.
  launch_.command_line = "/bin/sh -c \"echo $HOME/$LOGNAME/${VX_A-unset}/$vx_a/${VX_EMPTY-unset}\"";
  launch_.environment = {"VX_A=1", "vx_a=2", "VX_EMPTY=", "HOME=/elsewhere"};
  ASSERT_EQ(Start(), 1) << reply_.reply_text << " " << reply_.reply_code;
  std::vector<std::string> lines;
  EXPECT_EQ(Finish(&lines), 0);
  // HOME comes from the step and LOGNAME from the profile. vx_a=2 replaced VX_A=1 because names
  // merge without case, and the empty VX_EMPTY was left out.
  EXPECT_EQ(lines, std::vector<std::string>{"/elsewhere/vxtest/unset/2/unset"});
}

// Start must return 0 and the reply must carry the same word for each case; only the code tells
// the causes apart.
TEST_F(StepProcessTest, StartFailuresGiveTheirWords) {
  struct Case {
    const char* what;
    std::string command_line;
    std::string work_dir;
    std::string word;
    int code;
  };
  const std::vector<Case> cases = {
      {"missing program", "vx-no-such-program -a", "", "STEP=?", 2},
      {"missing working folder", "/bin/true", "/nonexistent/folder", "STEP=?", 267},
      {"program not executable", "/etc/passwd", "", "STEP=?", 5},
  };
  for (const Case& c : cases) {
    launch_.command_line = c.command_line;
    // An empty folder in a case stands for the fixture's own, so that only the intended cause can
    // fail the start.
    launch_.work_dir = c.work_dir.empty() ? work_dir_ : c.work_dir;
    EXPECT_EQ(Start(), 0) << c.what;
    EXPECT_EQ(reply_.reply_text, c.word) << c.what;
    EXPECT_EQ(reply_.reply_code, c.code) << c.what;
    // Each case starts from a fresh logon: the profile is closed and the account authenticated
    // again before the next Start.
    logon_.CloseProfile();
    ASSERT_TRUE(logon_.Authenticate(testing::kTestUser, "$LOCALS$", testing::TestPassword(), ""));
  }
}

TEST_F(StepProcessTest, NoStepWithoutAValidLogon) {
  launch_.command_line = "/bin/true";
  launch_.logon = nullptr;  // a root runner never runs a step as itself
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(reply_.reply_text, "LOGON ?");
  EXPECT_EQ(reply_.reply_code, 0);

  // A logon object whose Authenticate failed must be refused in the same way as a null pointer.
  UserLogon failed;
  EXPECT_FALSE(failed.Authenticate(testing::kTestUser, "$LOCALS$", "wrong", ""));
  launch_.logon = &failed;
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(reply_.reply_text, "LOGON ?");
}

// The value of an environment variable of this process for one scope.
class ScopedVariable {
 public:
  // A null value clears the variable. The name is kept as a pointer and used again in the
  // destructor, so it must outlive the object; the callers pass literals.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv or unsetenv may invalidate the text getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(StepProcessTest, StepStartsWithTheSchedulingOfItsPriorityCode) {
  // The step reads its own nice value and policy: as the user it could
  // never have given itself this nice value.
  launch_.command_line = "/bin/sh -c \"read pid rest < /proc/self/stat; cat /proc/$pid/stat\"";
  launch_.priority_code = 41;
  ASSERT_EQ(Start(), 1) << reply_.reply_text << " " << reply_.reply_code;
  std::vector<std::string> lines;
  EXPECT_EQ(Finish(&lines), 0);
  ASSERT_EQ(lines.size(), 1u);
  // The second field is the program name in parentheses and may itself hold blanks or parentheses,
  // so splitting starts after the last one. The first word is then field 3, and field n stands at
  // index n - 3.
  std::istringstream fields(lines[0].substr(lines[0].rfind(')') + 2));
  const std::vector<std::string> after{std::istream_iterator<std::string>(fields), {}};
  // The policy is field 41, at index 38, so at least 39 words are needed.
  ASSERT_GE(after.size(), 39u) << lines[0];
  EXPECT_EQ(after[19 - 3], "-12");  // nice
  EXPECT_EQ(after[41 - 3], "0");    // SCHED_OTHER
}

TEST_F(StepProcessTest, StepGetsTheRunnersDisplayAndTheAccountAccessToIt) {
  testing::TestXvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no X library or no Xvfb (scripts/install-deps.sh)";
  // xvfb is declared before display and access, so it is destroyed last and the server outlives
  // both.
  ScopedVariable display("DISPLAY", xvfb.display().c_str());
  DisplayAccess access(work_dir_ + "/holders");
  launch_.display = &access;
  launch_.command_line = "/bin/sh -c \"echo $DISPLAY\"";
  ASSERT_EQ(Start(), 1) << reply_.reply_text << " " << reply_.reply_code;
  std::vector<std::string> lines;
  EXPECT_EQ(Finish(&lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{xvfb.display()});
  // The step has ended and been reaped by now, yet the access is still held: it ends with Release,
  // not with the step.
  EXPECT_TRUE(access.held());
  EXPECT_EQ(testing::LocalUsersWithAccess(xvfb.display()),
            std::vector<std::string>{testing::kTestUser});
  access.Release();
  EXPECT_EQ(testing::LocalUsersWithAccess(xvfb.display()), std::vector<std::string>{});
}

// A missing display is no reason to refuse the step. It starts without DISPLAY, and no access is
// taken.
TEST_F(StepProcessTest, RunnerWithoutADisplayGivesNone) {
  ScopedVariable display("DISPLAY", nullptr);
  DisplayAccess access(work_dir_ + "/holders");
  launch_.display = &access;
  launch_.command_line = "/bin/sh -c \"echo ${DISPLAY-none}\"";
  ASSERT_EQ(Start(), 1) << reply_.reply_text << " " << reply_.reply_code;
  std::vector<std::string> lines;
  EXPECT_EQ(Finish(&lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"none"});
  EXPECT_FALSE(access.held());
}

// step and profile are the two inputs in the order of the call, and block is the exact result,
// order included.
struct MergeCase {
  const char* what;
  std::vector<std::string> step;
  std::vector<std::string> profile;
  std::vector<std::string> block;
};

TEST(MergeProfileEnvironmentTest, FollowsTheMergeRules) {
  const DefaultTable table;
  // In the sorting case B=2x replaces b=1, and the rest follows by byte value: A 0x41, B 0x42, _
  // 0x5F, c 0x63 and 0xC3 for the accented letter. Names match without case only between step
  // entries or between step and profile, since two profile spellings may stay side by side.
  const std::vector<MergeCase> cases = {
      {"an empty step value removes the profile's variable",
       {"PATH="},
       {"HOME=/h", "PATH=/usr/bin"},
       {"HOME=/h"}},
      {"the step's spelling of a name wins over the profile's", {"Path=x"}, {"PATH=y"}, {"Path=x"}},
      {"the later step entry wins", {"A=1", "a=2"}, {}, {"a=2"}},
      {"similar names both stay", {"PATHEXT=.X"}, {"PATH=/bin"}, {"PATH=/bin", "PATHEXT=.X"}},
      {"sorted by byte code",
       {"b=1", "B=2x", "c=6", "_=3", "\xC3\xA9=4"},
       {"A=5"},
       {"A=5", "B=2x", "_=3", "c=6", "\xC3\xA9=4"}},
      {"bare mark, no '=' and nameless profile entries left out",
       {"A=" + kMark, "NOEQUALS"},
       {"=y", "C=3"},
       {"C=3"}},
      {"marked values are deciphered", {"P=" + kMark + Enciphered("abc")}, {}, {"P=abc"}},
      {"undecipherable values are empty", {"P=" + kMark + "abc"}, {}, {"P="}},
      {"profile names that differ in case both stay",
       {},
       {"http_proxy=a", "HTTP_PROXY=b"},
       {"HTTP_PROXY=b", "http_proxy=a"}},
      {"the step's entry replaces both profile spellings",
       {"Http_Proxy=s"},
       {"http_proxy=a", "HTTP_PROXY=b"},
       {"Http_Proxy=s"}},
  };
  for (const MergeCase& c : cases) {
    EXPECT_EQ(MergeProfileEnvironment(c.step, c.profile, table.get()), c.block) << c.what;
  }
}

TEST(MergeProfileEnvironmentTest, ProfileEntriesBeyondTheBlockLimitAreLeftOut) {
  // As a UTF-16 block "A=" and 4998 more characters take 10002 bytes with
  // their NUL; the next entry (10000 bytes) would be cut at 20000 and is left
  // out whole, and so is everything after it.
  const DefaultTable table;
  const std::string first = "A=" + std::string(4998, 'v');
  // C=1 needs only 8 bytes and would still fit behind the first entry, so its absence shows that
  // the first entry that doesn't fit ends the copying.
  EXPECT_EQ(MergeProfileEnvironment({}, {first, "B=" + std::string(4997, 'v'), "C=1"}, table.get()),
            std::vector<std::string>{first});

  const std::string accented = "\xC3\xA9";  // one character of two bytes
  std::string wide;
  // wide is 9994 bytes in UTF-8 but 4997 units in UTF-16. The two entries fill the 20000 bytes
  // exactly only if UTF-16 units are counted, and C=1 then finds no room.
  for (int i = 0; i < 4997; ++i) wide += accented;
  // 2 + 4997 characters + NUL = 5000 characters, 10000 bytes: twice fits exactly.
  EXPECT_EQ(MergeProfileEnvironment({}, {"A=" + wide, "B=" + wide, "C=1"}, table.get()).size(), 2u);
}

TEST(ApplyEnvironmentToSelfTest, SetsRemovesOrKeepsEachVariable) {
  const DefaultTable table;
  ::setenv("VX_T_EMPTY", "old", 1);
  ::setenv("VX_T_MARK", "old", 1);
  ::setenv("VX_T_SHORT", "old", 1);
  ::setenv("VX_T_LONG", "old", 1);
  // This changes the test process itself. An empty value or a bare mark removes the variable, and
  // a marked text too short to decipher leaves the old value, where the merge above would give an
  // empty one.
  ApplyEnvironmentToSelf(
      {"VX_T_SET=new", "VX_T_EMPTY=", "VX_T_MARK=" + kMark, "VX_T_SHORT=" + kMark + "12345",
       "VX_T_LONG=" + kMark + Enciphered("123456"), "VX_T_NOEQUALS"},
      table.get());
  EXPECT_STREQ(::getenv("VX_T_SET"), "new");
  EXPECT_EQ(::getenv("VX_T_EMPTY"), nullptr);
  EXPECT_EQ(::getenv("VX_T_MARK"), nullptr);
  EXPECT_STREQ(::getenv("VX_T_SHORT"), "old");  // too short to decipher: unchanged
  EXPECT_STREQ(::getenv("VX_T_LONG"), "123456");
  EXPECT_EQ(::getenv("VX_T_NOEQUALS"), nullptr);
  // Clears what the call left set, so that later tests in this process don't inherit it;
  // VX_T_EMPTY and VX_T_MARK are already gone.
  for (const char* name : {"VX_T_SET", "VX_T_SHORT", "VX_T_LONG"}) ::unsetenv(name);
}

}  // namespace
}  // namespace vx::runner
