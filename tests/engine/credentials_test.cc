/*
 * Checks the texts CheckUserCredentials answers, which lookups and PAM questions lead to them, and
 * the limiter that refuses a sender after too many failures. One fake plays the account lookup,
 * PAM, the settings and the log, and records its calls, so a test can tell a refusal made before
 * PAM from one PAM gave. The limiter runs on a clock the tests move by hand, so a minute passes
 * without waiting. The last test swaps in the system's own accounts and PAM and keeps the fake for
 * settings and log.
 */
#include "engine/credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_account.h"

namespace vx::engine {
namespace {

constexpr char kRequiresLogon[] =
    "Velmora Server Requires Logon. Please Change Your Logon To Run As Specific User.";

// A fault of no error type the check knows, as a library might raise.
struct ForeignFault {};

// Services that know the accounts "ann" (uid 1001), "lab\ann" (uid 1002),
// "root" (uid 0), "daemon" (uid 1) and the everybody entry "Everyone";
// password "right" is granted, "locked" refused without text, "broken"
// cannot be checked, "throw" makes the lookup throw, "foreign" makes it
// throw a ForeignFault; anything else is refused with PAM's text. Every
// call is recorded.
class FakeServices final : public AccountChecks, public ServerSettingsReader, public ServerLog {
 public:
  // The call is recorded before anything can throw, so a lookup that fails still shows in lookups.
  // The lookup is not handed the password; the two throwing cases read it from password_seen,
  // which must be set before the check starts.
  AccountSid LookUpAccount(std::string_view account) override {
    lookups.emplace_back(account);
    AccountSid sid;
    auto user = [&](uint32_t uid, std::string name) {
      sid.text = "1 SIDRC=1 Type=1";
      sid.lookup.account = AccountId{AccountKind::kUser, uid, uid, std::move(name)};
    };
    if (password_seen == "throw") throw std::runtime_error("lookup exploded");
    if (password_seen == "foreign") throw ForeignFault{};
    if (account == "ann")
      user(1001, "ann");
    else if (account == "lab\\ann")
      user(1002, "ann@lab");
    else if (account == "root")
      user(0, "root");
    else if (account == "daemon")
      user(1, "daemon");
    else if (account == "Everyone") {
      // The text starts with 1 as it does for a user; only the type and the account kind tell that
      // this entry is no user.
      sid.text = "1 SIDRC=1 Type=5";
      sid.lookup.account = AccountId{AccountKind::kOther, 0, 0, ""};
    } else
      sid.text = "0 Error: Unable to Lookup the Current User Account: " + std::string(account);
    return sid;
  }
  // Records the user and the exact password bytes before it answers, so refused and failed checks
  // count as questions to PAM too.
  PamCheckResult CheckPassword(std::string_view user, const std::string& password) override {
    pam_users.emplace_back(user);
    pam_passwords.push_back(password);
    if (password == "right") return PamCheckResult{PamVerdict::kGranted, ""};
    if (password == "locked") return PamCheckResult{PamVerdict::kRefused, ""};
    if (password == "broken") return PamCheckResult{PamVerdict::kFailed, "No such service"};
    return PamCheckResult{PamVerdict::kRefused, "Authentication failure"};
  }
  // Puts root (0) and daemon (1) below the limit and both ann accounts (1001 and 1002) above it.
  std::uint32_t FirstOrdinaryUid() override { return 1000; }
  // Any other setting, and this one while allow_system is false, gets the caller's own default.
  std::string ReadServerSetting(std::string_view name, std::string_view dflt) const override {
    return name == "AllowSystemAccounts" && allow_system ? std::string("1") : std::string(dflt);
  }
  void Log(std::string_view entry) override { log.emplace_back(entry); }

  std::string Check(std::string_view user, std::string_view password, std::string_view domain) {
    password_seen = password;
    return CheckUserCredentials(user, password, domain, services);
  }

  // These pointers lead back to this very object, so a copy of the fake would still use the one it
  // was copied from.
  CredentialsServices services{.accounts = this, .settings = this, .log = this};
  bool allow_system = false;
  std::string password_seen;
  std::vector<std::string> lookups, pam_users, pam_passwords, log;
};

// Besides the answer, a case states how far the check may get: an empty lookup means it ends
// before the accounts are asked, an empty pam_user that it ends before PAM.
struct CredentialsCase {
  const char* name;
  const char* user;
  const char* password;
  const char* domain;
  std::optional<std::string> lookup;    // the account looked up, none when no lookup
  std::optional<std::string> pam_user;  // the user PAM checks, none when PAM is not asked
  std::string answer;
};

TEST(CheckUserCredentialsTest, AnswersEachCase) {
  const CredentialsCase cases[] = {
      {"local user", "ann", "right", "", "ann", "ann", "Granted"},
      {"$ADS$ is no domain", "ann", "right", "$ads$", "ann", "ann", "Granted"},
      {"$LOCALS$ with a principal name", "ann@lab", "right", "$LOCALS$", "lab\\ann", "ann@lab",
       "Granted"},
      {"principal name, domain up to the dot", "ann@lab.example", "right", "", "lab\\ann",
       "ann@lab", "Granted"},
      {"a given domain keeps the at sign", "ann@lab", "right", "lab", "lab\\ann@lab", std::nullopt,
       "Denied"},
      {"domain dot looks the user up alone", "ann", "right", ".", "ann", "ann", "Granted"},
      {"$localuser$ asks nothing", "$localuser$", "right", "", std::nullopt, std::nullopt,
       kRequiresLogon},
      {"$LOCALUSER$ in a principal name", "$LOCALUSER$@lab", "right", "", std::nullopt,
       std::nullopt, kRequiresLogon},
      {"unknown user", "bob", "right", "", "bob", std::nullopt, "Denied"},
      {"the everybody entry is no user", "Everyone", "right", "", "Everyone", std::nullopt,
       "Denied"},
      {"bad password", "ann", "wrong", "", "ann", "ann",
       "Access Denied.\n\nAuthentication failure"},
      {"refusal without text", "ann", "locked", "", "ann", "ann", "Denied"},
      {"root refused", "root", "right", "", "root", std::nullopt, "Denied"},
      {"system account refused", "daemon", "right", "", "daemon", std::nullopt, "Denied"},
  };
  for (const CredentialsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps the recorded calls of one case out of the next; comparing
    // whole vectors also catches a second lookup or PAM question.
    FakeServices fake;
    EXPECT_EQ(fake.Check(c.user, c.password, c.domain), c.answer);
    EXPECT_EQ(fake.lookups,
              c.lookup ? std::vector<std::string>{*c.lookup} : std::vector<std::string>{});
    EXPECT_EQ(fake.pam_users,
              c.pam_user ? std::vector<std::string>{*c.pam_user} : std::vector<std::string>{});
    EXPECT_TRUE(fake.log.empty());
  }
}

TEST(CheckUserCredentialsTest, PassesThePasswordBytesUnchanged) {
  FakeServices fake;
  // The length covers all 18 bytes, including the blank at the front and the blank, CR and LF at
  // the end, which trimming would lose.
  const std::string password(" pw\twith blanks \r\n", 18);
  fake.Check("ann", password, "");
  EXPECT_EQ(fake.pam_passwords, std::vector<std::string>{password});
}

TEST(CheckUserCredentialsTest, SettingAllowsSystemAccounts) {
  FakeServices fake;
  fake.allow_system = true;
  EXPECT_EQ(fake.Check("root", "right", ""), "Granted");
  // PAM's text in the answer shows that daemon got as far as PAM; without the setting the answer
  // is a bare "Denied".
  EXPECT_EQ(fake.Check("daemon", "wrong", ""), "Access Denied.\n\nAuthentication failure");
}

TEST(CheckUserCredentialsTest, ErrorsAnswerDeniedAndAreLoggedWithoutThePassword) {
  FakeServices fake;
  // Two ways to fail: the lookup throws, or PAM reports that it cannot check. The log entries are
  // compared in full, so a password added to either would show.
  EXPECT_EQ(fake.Check("ann", "throw", ""), "Denied");
  EXPECT_EQ(fake.Check("ann", "broken", ""), "Denied");
  ASSERT_EQ(fake.log.size(), 2u);
  EXPECT_EQ(fake.log[0], "Unknown Error Occurred On Logon Procedure.\n\nlookup exploded");
  EXPECT_EQ(
      fake.log[1],
      "Unknown Error Occurred On Logon Procedure.\n\nPAM could not be asked: No such service");
}

TEST(CheckUserCredentialsTest, AFaultOfNoKnownTypeIsNotTurnedIntoDenied) {
  FakeServices fake;
  EXPECT_THROW(fake.Check("ann", "foreign", ""), ForeignFault);
  EXPECT_TRUE(fake.log.empty());
}

class CredentialsRateLimiterTest : public ::testing::Test {
 protected:
  // Goes to the limiter directly, past the fake's own Check, so password_seen has to be set here.
  std::string Check(std::uint32_t sender, const char* password) {
    fake_.password_seen = password;
    return limiter_.Check(sender, "ann", password, "", fake_.services);
  }
  // Fails sender's check n times.
  void Fail(std::uint32_t sender, int n) {
    // A refusal by the limiter passes here as well, so this alone does not prove that PAM was
    // asked.
    for (int i = 0; i < n; ++i) ASSERT_NE(Check(sender, "wrong"), "Granted");
  }

  FakeServices fake_;
  // Stands before limiter_, which is constructed from it: members are initialized in the order of
  // their declaration.
  FakeClock clock_{std::chrono::local_days{std::chrono::year{2024} / 3 / 4} +
                   std::chrono::hours{9}};
  CredentialsRateLimiter limiter_{clock_};
};

// Four failures at 0 s and one at 30 s make five within a minute, so even the right password is
// refused at 30 s. At 60 s the first four are exactly a minute old and no longer count, which
// leaves one.
TEST_F(CredentialsRateLimiterTest, RefusesWithoutPamAfterFiveFailuresInAMinute) {
  Fail(1001, 4);
  clock_.Advance(std::chrono::seconds{30});
  Fail(1001, 1);
  const std::size_t asked = fake_.pam_users.size();
  EXPECT_EQ(Check(1001, "right"), "Denied");
  EXPECT_EQ(Check(1001, "right"), "Denied");
  EXPECT_EQ(fake_.pam_users.size(), asked);
  EXPECT_EQ(fake_.log, std::vector<std::string>{
                           "Credentials checks of uid 1001 are refused for a minute: too many "
                           "failures."});
  // Another sender is not affected.
  EXPECT_EQ(Check(1002, "right"), "Granted");
  // A minute after the first four only the fifth failure counts.
  clock_.Advance(std::chrono::seconds{30});
  EXPECT_EQ(Check(1001, "right"), "Granted");
}

TEST_F(CredentialsRateLimiterTest, LogsTheRefusalOnceAMinute) {
  Fail(1001, 5);
  // The last round is at 58 s: at 60 s the five failures would have aged out and the right
  // password would be granted. The 118 refusals in between leave one log line and no further PAM
  // question.
  for (int second = 0; second < 59; ++second) {
    EXPECT_EQ(Check(1001, "right"), "Denied");
    Fail(1001, 1);  // refused too, and not counted as a check
    clock_.Advance(std::chrono::seconds{1});
  }
  EXPECT_EQ(fake_.log.size(), 1u);
  EXPECT_EQ(fake_.pam_users.size(), 5u);
}

TEST_F(CredentialsRateLimiterTest, GrantsAndRequiresLogonAnswersAreNoFailures) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Check(1001, "right"), "Granted");
    EXPECT_EQ(limiter_.Check(1001, "$LOCALUSER$", "x", "", fake_.services), kRequiresLogon);
  }
  // Four failures are one short of the limit, so if any of the twenty answers before had counted,
  // the right password would now be refused.
  Fail(1001, 4);
  EXPECT_EQ(Check(1001, "right"), "Granted");
}

// After the step back the failures lie an hour ahead of the clock. If they were kept, the sender
// would stay locked out until the clock had caught up with them.
TEST_F(CredentialsRateLimiterTest, ClockSetBackForgetsFailures) {
  Fail(1001, 5);
  clock_.Advance(-std::chrono::hours{1});
  EXPECT_EQ(Check(1001, "right"), "Granted");
}

class RealPamCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = vx::testing::LogonTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(RealPamCheckTest, GrantsTheTestAccountsPasswordWithItsTrailingBlank) {
  // The system's accounts, with the settings and the log of the fake.
  FakeServices fake;
  SystemAccountChecks system;
  const CredentialsServices services{.accounts = &system, .settings = &fake, .log = &fake};
  EXPECT_EQ(CheckUserCredentials(vx::testing::kTestUser, vx::testing::TestPassword(), "$LOCALS$",
                                 services),
            "Granted");
  const std::string& password = vx::testing::TestPassword();
  // Drops just the trailing blank; the refusal shows that PAM received that blank in the granted
  // check.
  const std::string trimmed = password.substr(0, password.size() - 1);
  const std::string answer = CheckUserCredentials(vx::testing::kTestUser, trimmed, "", services);
  EXPECT_TRUE(answer.starts_with("Access Denied.\n\n")) << answer;
  // The wording of PAM's text is the system's own, so the test asks only that some text follows
  // the prefix.
  EXPECT_GT(answer.size(), std::string_view("Access Denied.\n\n").size());
  EXPECT_EQ(CheckUserCredentials("root", "any", "", services), "Denied");
  // A PAM that could not be asked would have left an entry here, so the refusals above are real
  // answers.
  EXPECT_TRUE(fake.log.empty());
}

}  // namespace
}  // namespace vx::engine
