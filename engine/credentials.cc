/*
 * Answers whether a password belongs to an account, and limits how often one sender may get it
 * wrong. A request enters at the rate limiter, which either refuses it at once or passes it on to
 * the check. The check turns user and domain into one account text, looks that up, rules out
 * non-users and system accounts, and only then asks PAM. Errors thrown on the way become a logged
 * denial, which the limiter counts like a wrong password.
 */
#include "engine/credentials.h"

#include <exception>
#include <stdexcept>

#include "engine/request_records.h"
#include "platform/ascii.h"
#include "platform/secret_wipe.h"

namespace vx::engine {
namespace {

constexpr std::chrono::seconds kFailureWindow{60};

// The check itself; errors escape as exceptions.
std::string CheckOrThrow(std::string_view user, std::string_view password, std::string_view domain,
                         const CredentialsServices& services) {
  std::string dom;
  const std::string upper_domain = AsciiUpper(domain);
  // Both markers, in any letter case, leave dom empty, so the name itself may still supply a
  // domain below.
  if (upper_domain != "$ADS$" && upper_domain != "$LOCALS$") dom = std::string(domain);
  std::string name(user);
  if (dom.empty()) {
    std::string user_part;
    std::string split = SplitUserPrincipalName(name, &user_part);
    if (split != name) {
      dom = std::move(split);
      name = std::move(user_part);
    }
  }
  // Domain "CORP" and user "ann" give "CORP\ann"; an empty domain or "." gives plain "ann".
  const std::string account = (dom.empty() || dom == ".") ? name : dom + "\\" + name;
  if (AsciiUpper(name) == "$LOCALUSER$") return std::string(kCredentialsRequireLogon);

  const AccountSid found = services.accounts->LookUpAccount(account);
  if (found.text.empty() || found.text.front() == '0') return std::string(kCredentialsDenied);
  // Only a user can log on: the lookup may also find the everybody entry.
  if (!found.lookup.account || found.lookup.account->kind != AccountKind::kUser) {
    return std::string(kCredentialsDenied);
  }
  // Otherwise any client could probe root's and the service accounts' passwords.
  const std::uint32_t uid = found.lookup.account->id;
  // Uid 0 is tested by itself, so root stays covered whatever the first ordinary uid is.
  if ((uid == 0 || uid < services.accounts->FirstOrdinaryUid()) &&
      services.settings->ReadServerSetting("AllowSystemAccounts", "0") != "1") {
    return std::string(kCredentialsDenied);
  }

  const SecretString secret(password);
  // PAM gets the name the lookup found, not the text the client typed.
  const PamCheckResult logon =
      services.accounts->CheckPassword(found.lookup.account->name, secret.text());
  switch (logon.verdict) {
    case PamVerdict::kGranted:
      return std::string(kCredentialsGranted);
    case PamVerdict::kRefused:
      if (logon.text.empty()) return std::string(kCredentialsDenied);
      return "Access Denied.\n\n" + logon.text;
    case PamVerdict::kFailed:
      break;
  }
  // Thrown rather than returned, so that CheckUserCredentials logs PAM's text while the client
  // sees only "Denied".
  throw std::runtime_error("PAM could not be asked: " + logon.text);
}

// An answer that tells a guesser something: not granted, and not the
// answer given without any lookup.
bool IsFailure(std::string_view answer) {
  return answer != kCredentialsGranted && answer != kCredentialsRequireLogon;
}

}  // namespace

AccountSid SystemAccountChecks::LookUpAccount(std::string_view account) {
  return GetAccountSid(account, AccountKind::kUser);
}

PamCheckResult SystemAccountChecks::CheckPassword(std::string_view user,
                                                  const std::string& password) {
  return CheckPamPassword(kPamService, user, password);
}

std::uint32_t SystemAccountChecks::FirstOrdinaryUid() { return SystemFirstOrdinaryUid(); }

std::string CheckUserCredentials(std::string_view user, std::string_view password,
                                 std::string_view domain, const CredentialsServices& services) {
  try {
    return CheckOrThrow(user, password, domain, services);
  } catch (const std::exception& e) {
    services.log->Log(std::string("Unknown Error Occurred On Logon Procedure.\n\n") + e.what());
  }
  return std::string(kCredentialsDenied);
}

std::string CredentialsRateLimiter::Check(std::uint32_t sender, std::string_view user,
                                          std::string_view password, std::string_view domain,
                                          const CredentialsServices& services) {
  const DateTime now = clock_.Now();
  SenderRecord& record = senders_[sender];
  // A clock set back forgets the failures "after" now rather than keeping
  // the sender locked out until it catches up.
  std::erase_if(record.failures,
                [&](DateTime at) { return at <= now - kFailureWindow || at > now; });

  // Refused attempts are not added to the failures, so retrying does not prolong the lockout. With
  // failures at 0, 10, 20, 30 and 40 s, checks are refused until 60 s, when the first one drops
  // out and one more may run.
  if (static_cast<int>(record.failures.size()) >= kMaxFailures) {
    if (!record.refusal_logged || now - record.last_refusal_log >= kFailureWindow ||
        record.last_refusal_log > now) {
      services.log->Log("Credentials checks of uid " + std::to_string(sender) +
                        " are refused for a minute: too many failures.");
      record.refusal_logged = true;
      record.last_refusal_log = now;
    }
    return std::string(kCredentialsDenied);
  }

  std::string answer = CheckUserCredentials(user, password, domain, services);
  // A granted answer does not clear earlier failures; they only age out. The record also outlives
  // its failures while a refusal was logged within the window, since erasing it would let the next
  // refusal be logged too soon.
  if (IsFailure(answer)) {
    record.failures.push_back(now);
  } else if (record.failures.empty() &&
             (!record.refusal_logged || now - record.last_refusal_log >= kFailureWindow)) {
    // This destroys what record refers to, so record must not be used after it.
    senders_.erase(sender);  // nothing left to remember
  }
  return answer;
}

}  // namespace vx::engine
