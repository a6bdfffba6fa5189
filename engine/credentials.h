// The credentials check of client requests: is this the password of that
// account, answered in the texts clients know, and a limit on failed checks
// per asking account so that the check is no fast password oracle.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_services.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/pam_check.h"

namespace vx::engine {

// The answers of a credentials check.
inline constexpr std::string_view kCredentialsGranted = "Granted";
inline constexpr std::string_view kCredentialsDenied = "Denied";
inline constexpr std::string_view kCredentialsRequireLogon =
    "Velmora Server Requires Logon. Please Change Your Logon To Run As Specific User.";

// What the check asks of the system about accounts and passwords.
class AccountChecks {
 public:
  virtual ~AccountChecks() = default;
  // GetAccountSid of an account text ("user" or "DOMAIN\user") as a user.
  virtual AccountSid LookUpAccount(std::string_view account) = 0;
  // The PAM check of the password of a user as the system names it.
  virtual PamCheckResult CheckPassword(std::string_view user, const std::string& password) = 0;
  // The first uid of an ordinary account.
  virtual std::uint32_t FirstOrdinaryUid() = 0;
};

// The system's accounts: NSS, PAM service "velmora" and /etc/login.defs.
class SystemAccountChecks final : public AccountChecks {
 public:
  AccountSid LookUpAccount(std::string_view account) override;
  PamCheckResult CheckPassword(std::string_view user, const std::string& password) override;
  std::uint32_t FirstOrdinaryUid() override;
};

// The services of a check; none may be null.
struct CredentialsServices {
  AccountChecks* accounts = nullptr;
  const ServerSettingsReader* settings = nullptr;  // AllowSystemAccounts
  ServerLog* log = nullptr;
};

// Checks password for user of domain: "Granted", "Denied", "Access
// Denied." LF LF and PAM's text, or the Requires Logon text for
// "$LOCALUSER$". Root and system accounts are denied unless the setting
// AllowSystemAccounts is "1". Any error (std::exception) answers "Denied"
// and is logged. The password is neither logged nor kept.
std::string CheckUserCredentials(std::string_view user, std::string_view password,
                                 std::string_view domain, const CredentialsServices& services);

// At most kMaxFailures failed checks per asking uid in any minute.
class CredentialsRateLimiter {
 public:
  static constexpr int kMaxFailures = 5;

  explicit CredentialsRateLimiter(const Clock& clock) : clock_(clock) {}

  // CheckUserCredentials for the account of uid sender, or "Denied" without
  // asking anything when sender has failed kMaxFailures times within the
  // last minute; such a refusal is logged once a minute per sender.
  std::string Check(std::uint32_t sender, std::string_view user, std::string_view password,
                    std::string_view domain, const CredentialsServices& services);

 private:
  struct SenderRecord {
    std::vector<DateTime> failures;  // within the last minute, oldest first
    DateTime last_refusal_log{};
    bool refusal_logged = false;
  };

  const Clock& clock_;
  std::map<std::uint32_t, SenderRecord> senders_;
};

}  // namespace vx::engine
