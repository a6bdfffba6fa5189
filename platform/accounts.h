// Accounts by name through the system's account lookup (NSS). Windows names
// are unique across users and groups and compare without case; Linux names
// are case-sensitive, and Debian gives every user a personal group of the
// same name. So every lookup says whether it wants a user or a group and
// never crosses over, and a name is tried exactly before it is tried
// lower-cased.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// What an access list entry names.
enum class AccountKind {
  kUser,   // user:<name> entries
  kGroup,  // group:<name> entries
  kOther,  // everybody else: the list's other entry ("Everyone")
};

// A found account, passed by value (nothing is shared between lookups).
struct AccountId {
  AccountKind kind = AccountKind::kOther;
  uint32_t id = 0;             // uid or gid; 0 for kOther
  uint32_t primary_group = 0;  // a user's own group; 0 otherwise
  std::string name;            // as the system knows it; empty for kOther
};

// The account database behind the lookups; tests put a fake in its place.
class AccountDatabase {
 public:
  virtual ~AccountDatabase() = default;
  // The user of exactly this name. Empty when there is none; a failing
  // lookup also sets *error to its errno.
  virtual std::optional<AccountId> FindUser(const std::string& name, int* error) const = 0;
  // The group of exactly this name, as FindUser.
  virtual std::optional<AccountId> FindGroup(const std::string& name, int* error) const = 0;
  // The user of this uid, as FindUser.
  virtual std::optional<AccountId> FindUserById(uint32_t uid, int* error) const = 0;
  // The gids of every group the user of this name belongs to, its primary
  // group among them; nothing when they cannot be listed.
  virtual std::optional<std::vector<uint32_t>> GroupIdsOf(const std::string& user,
                                                          uint32_t primary_group) const = 0;
  // This machine's host name.
  virtual std::string HostName() const = 0;
  // The first uid of an ordinary account; those below are the system's.
  virtual uint32_t FirstOrdinaryUid() const = 0;
};

// The database of this system: getpwnam_r, getgrnam_r, getpwuid_r,
// getgrouplist, gethostname and SystemFirstOrdinaryUid.
const AccountDatabase& SystemAccountDatabase();

// The outcome of a lookup.
struct AccountLookup {
  std::optional<AccountId> account;  // empty: not found
  bool lower_case_retry = false;     // found only under the lower-cased name
  std::string note;                  // how the name was mapped, for the log; empty when as given
  int error = 0;                     // errno of a failing lookup; 0 when merely not found
};

// True when the domain names this machine: empty, ".", "$ADS$", "$LOCALS$"
// (any case) or the host name, whole or its first label (any case).
bool IsLocalDomain(std::string_view domain, const AccountDatabase& accounts);

// Finds user of domain as a user (kind kUser) or a group (kGroup). A local
// domain looks the name up as it is; another domain tries "DOMAIN\user",
// then "user@domain". Every form is tried exactly first, then lower-cased;
// a lookup that fails (not merely finds nothing) ends the search.
// In a local domain the group "Everyone" is the other entry, and
// "Administrators" is the group of that name, else group "sudo".
AccountLookup ResolveAccount(std::string_view domain, std::string_view user, AccountKind hint,
                             const AccountDatabase& accounts = SystemAccountDatabase());

// The account text rights are granted to: the user alone when the domain,
// upper-cased, is "$ADS$", "$LOCALS$" or empty; else domain "\" user.
std::string TaskAccountName(std::string_view user, std::string_view domain);

// The first uid of an ordinary account: UID_MIN of login_defs_text (the
// text of /etc/login.defs), 1000 when it is missing or not a number.
uint32_t FirstOrdinaryUid(std::string_view login_defs_text);
// FirstOrdinaryUid of this system's /etc/login.defs.
uint32_t SystemFirstOrdinaryUid();

// GetAccountSid's result: its status text and what it found.
struct AccountSid {
  std::string text;  // "1 SIDRC=..." or "0 Error: Unable to Lookup ..."
  AccountLookup lookup;
};

// Looks up an account text ("user" or "DOMAIN\user") of the given kind.
// Found: "1 SIDRC=1 Type=<1 user, 2 group, 5 everyone>" CR LF "SID=<U uid,
// G gid or O> len=<its length>" CR LF "DOMAIN=<domain>" CR LF
// "USERNAME=<account>" "<<". Not found: "0 Error: Unable to Lookup the
// Current User Account: " and the account, then ": " and the reason when
// the lookup itself failed.
AccountSid GetAccountSid(std::string_view account, AccountKind hint,
                         const AccountDatabase& accounts = SystemAccountDatabase());

}  // namespace vx
