/*
 * Turns account names into uids and gids through NSS and formats the outcome as text.
 * GetAccountSid splits its text at the first backslash and hands the parts to ResolveAccount,
 * which decides whether the domain is local, builds the candidate names and has FindFirst try them
 * against an AccountDatabase. The system's database keeps no state and copies each answer out of
 * its buffer. Failure travels apart from absence: a lookup writes the error number only when it
 * fails, so the caller starts it at 0 and reads 0 with no account as not found.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/ascii.h"

namespace vx {
namespace {

constexpr std::size_t kFirstBufferSize = 1024;
// A group with tens of thousands of members needs a large buffer; beyond
// this the entry is treated as a failed lookup.
constexpr std::size_t kMaxBufferSize = std::size_t{1} << 24;

// True for the getpw*_r / getgr*_r results that mean "no such name".
bool MeansNotFound(int error) {
  // Besides 0 with no entry, these error numbers also count as plain absence. Anything else, such
  // as EIO or the ERANGE of an exhausted buffer, is reported as a failed lookup.
  return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

// Calls lookup(buffer, size) with a growing buffer until it stops saying
// ERANGE; the result is its error number.
template <typename Lookup>
int WithGrowingBuffer(Lookup lookup) {
  std::vector<char> buffer(kFirstBufferSize);
  for (;;) {
    int error = lookup(buffer.data(), buffer.size());
    if (error != ERANGE) return error;
    // The limit is checked after the attempt, so a buffer of exactly the limit is still tried:
    // 1024 doubles 14 times to 16777216, which makes at most 15 calls.
    if (buffer.size() >= kMaxBufferSize) return ERANGE;
    buffer.resize(buffer.size() * 2);
  }
}

class SystemDatabase : public AccountDatabase {
 public:
  std::optional<AccountId> FindUser(const std::string& name, int* error) const override {
    std::optional<AccountId> found;
    int rc = WithGrowingBuffer([&](char* buffer, std::size_t size) {
      struct passwd entry {};
      struct passwd* result = nullptr;
      int e = ::getpwnam_r(name.c_str(), &entry, buffer, size, &result);
      if (e == 0 && result != nullptr) {
        // The entry's strings point into buffer, which is gone once WithGrowingBuffer returns, so
        // the name is copied into the AccountId here.
        found = AccountId{AccountKind::kUser, entry.pw_uid, entry.pw_gid, entry.pw_name};
      }
      return e;
    });
    // *error is left alone on success and on absence; it is not reset to 0 here.
    if (!found && !MeansNotFound(rc)) *error = rc;
    return found;
  }

  std::optional<AccountId> FindGroup(const std::string& name, int* error) const override {
    std::optional<AccountId> found;
    int rc = WithGrowingBuffer([&](char* buffer, std::size_t size) {
      struct group entry {};
      struct group* result = nullptr;
      int e = ::getgrnam_r(name.c_str(), &entry, buffer, size, &result);
      if (e == 0 && result != nullptr) {
        found = AccountId{AccountKind::kGroup, entry.gr_gid, 0, entry.gr_name};
      }
      return e;
    });
    if (!found && !MeansNotFound(rc)) *error = rc;
    return found;
  }

  std::optional<AccountId> FindUserById(uint32_t uid, int* error) const override {
    std::optional<AccountId> found;
    int rc = WithGrowingBuffer([&](char* buffer, std::size_t size) {
      struct passwd entry {};
      struct passwd* result = nullptr;
      int e = ::getpwuid_r(uid, &entry, buffer, size, &result);
      if (e == 0 && result != nullptr) {
        found = AccountId{AccountKind::kUser, entry.pw_uid, entry.pw_gid, entry.pw_name};
      }
      return e;
    });
    if (!found && !MeansNotFound(rc)) *error = rc;
    return found;
  }

  std::optional<std::vector<uint32_t>> GroupIdsOf(const std::string& user,
                                                  uint32_t primary_group) const override {
    // A first guess; a user in more groups gets the count it needs.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist returns -1 and raises count to the number needed,
    // so the second call gets an array of that size. If that fails as well, for instance because
    // the user joined another group in between, the list is given up.
    if (::getgrouplist(user.c_str(), primary_group, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(user.c_str(), primary_group, groups.data(), &count) < 0) {
        return std::nullopt;
      }
    }
    // count now holds the number stored, so the unused tail of the array is cut off: 3 groups give
    // 3 ids, not 64.
    return std::vector<uint32_t>(groups.begin(), groups.begin() + count);
  }

  std::string HostName() const override {
    char name[256] = {};
    // The last byte is kept out of the call so that the text stays NUL-terminated even when a long
    // name is cut.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
  }

  uint32_t FirstOrdinaryUid() const override { return SystemFirstOrdinaryUid(); }
};

// Looks each name up exactly, then each lower-cased one that differs. A
// failing lookup ends the search: the name it could not look up may be the
// account meant, and a later form would then find someone else.
AccountLookup FindFirst(const std::vector<std::string>& names, AccountKind kind,
                        const AccountDatabase& accounts) {
  AccountLookup lookup;
  auto find = [&](const std::string& name) {
    lookup.account = kind == AccountKind::kUser ? accounts.FindUser(name, &lookup.error)
                                                : accounts.FindGroup(name, &lookup.error);
    return lookup.account.has_value() || lookup.error != 0;
  };
  for (const std::string& name : names) {
    if (find(name)) return lookup;
  }
  // The exact forms all come before the lower-cased ones: DOM\Bob, Bob@DOM, then dom\bob, bob@dom.
  for (const std::string& name : names) {
    const std::string lower = AsciiLower(name);
    if (lower == name) continue;
    if (find(lower)) {
      if (lookup.account) {
        lookup.lower_case_retry = true;
        lookup.note = "\"" + name + "\" found as \"" + lower + "\" by a lower-case retry";
      }
      return lookup;
    }
  }
  return lookup;
}

char KindLetter(AccountKind kind) {
  switch (kind) {
    case AccountKind::kUser:
      return 'U';
    case AccountKind::kGroup:
      return 'G';
    case AccountKind::kOther:
      return 'O';
  }
  return 'O';
}

int KindType(AccountKind kind) {
  switch (kind) {
    case AccountKind::kUser:
      return 1;
    case AccountKind::kGroup:
      return 2;
    case AccountKind::kOther:
      return 5;
  }
  return 5;
}

}  // namespace

const AccountDatabase& SystemAccountDatabase() {
  // Built on first use and kept until the program ends, so the reference can serve as a default
  // argument.
  static const SystemDatabase database;
  return database;
}

bool IsLocalDomain(std::string_view domain, const AccountDatabase& accounts) {
  const std::string upper = AsciiUpper(domain);
  if (upper.empty() || upper == "." || upper == "$ADS$" || upper == "$LOCALS$") return true;
  const std::string host = accounts.HostName();
  if (host.empty()) return false;
  // With host "box.lan" both "BOX" and "Box.LAN" match. Without a dot, find gives npos and substr
  // keeps the whole name.
  return AsciiEqualsNoCase(domain, host) ||
         AsciiEqualsNoCase(domain, std::string_view(host).substr(0, host.find('.')));
}

AccountLookup ResolveAccount(std::string_view domain, std::string_view user, AccountKind hint,
                             const AccountDatabase& accounts) {
  // NSS takes C strings: a name with a NUL in it would be cut short and
  // could then match another account.
  if (user.empty() || user.find('\0') != std::string_view::npos ||
      domain.find('\0') != std::string_view::npos) {
    return {};
  }
  // A kOther hint is looked up as a group, so it can reach "Everyone" below.
  const AccountKind kind = hint == AccountKind::kUser ? AccountKind::kUser : AccountKind::kGroup;
  const bool local = IsLocalDomain(domain, accounts);
  // Answered before any lookup, so a real group of that name is not consulted in a local domain.
  // The default AccountId has kind kOther and id 0.
  if (kind == AccountKind::kGroup && local && AsciiEqualsNoCase(user, "Everyone")) {
    AccountLookup lookup;
    lookup.account = AccountId{};
    lookup.note = "\"" + std::string(user) + "\" is the other entry";
    return lookup;
  }
  std::vector<std::string> names;
  if (local) {
    names.emplace_back(user);
  } else {
    names.push_back(std::string(domain) + "\\" + std::string(user));
    names.push_back(std::string(user) + "@" + std::string(domain));
  }
  AccountLookup lookup = FindFirst(names, kind, accounts);
  // Only a group that is surely missing gives way to sudo: a lookup that
  // failed might have found it.
  if (!lookup.account && lookup.error == 0 && kind == AccountKind::kGroup && local &&
      AsciiEqualsNoCase(user, "Administrators")) {
    AccountLookup admins = FindFirst({"sudo"}, kind, accounts);
    if (admins.account) {
      admins.note = "\"" + std::string(user) + "\" is group \"sudo\"";
      return admins;
    }
  }
  return lookup;
}

std::string TaskAccountName(std::string_view user, std::string_view domain) {
  const std::string upper = AsciiUpper(domain);
  // Unlike in IsLocalDomain, "." is not dropped here: bob in "." stays ".\bob", which
  // GetAccountSid can still split and resolve as local.
  if (upper.empty() || upper == "$ADS$" || upper == "$LOCALS$") return std::string(user);
  return std::string(domain) + "\\" + std::string(user);
}

uint32_t FirstOrdinaryUid(std::string_view login_defs_text) {
  std::istringstream lines{std::string(login_defs_text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    // The first UID_MIN line with a value decides. A commented "#UID_MIN 500" reads as another key
    // and is passed over.
    if (!(words >> key >> value) || key != "UID_MIN") continue;
    // At most nine digits keep the number within 32 bits and stoul from throwing; "1e3" or a tenth
    // digit falls back to 1000.
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return 1000;
    }
    return static_cast<uint32_t>(std::stoul(value));
  }
  return 1000;
}

uint32_t SystemFirstOrdinaryUid() {
  std::ifstream in("/etc/login.defs", std::ios::binary);
  std::stringstream text;
  // When the file cannot be opened nothing is inserted, and the empty text yields 1000.
  text << in.rdbuf();
  return FirstOrdinaryUid(text.str());
}

AccountSid GetAccountSid(std::string_view account, AccountKind hint,
                         const AccountDatabase& accounts) {
  std::string_view domain;
  std::string_view user = account;
  if (std::size_t slash = account.find('\\'); slash != std::string_view::npos) {
    domain = account.substr(0, slash);
    user = account.substr(slash + 1);
  }
  AccountSid result;
  result.lookup = ResolveAccount(domain, user, hint, accounts);
  if (!result.lookup.account) {
    result.text = "0 Error: Unable to Lookup the Current User Account: " + std::string(account);
    if (result.lookup.error != 0)
      result.text += ": " + std::string(std::strerror(result.lookup.error));
    return result;
  }
  const AccountId& found = *result.lookup.account;
  std::string sid(1, KindLetter(found.kind));
  // User 1001 becomes "U1001" with len=5; "Everyone" becomes "O" with len=1, as it has no id.
  if (found.kind != AccountKind::kOther) sid += std::to_string(found.id);
  result.text = "1 SIDRC=1 Type=" + std::to_string(KindType(found.kind)) + "\r\nSID=" + sid +
                " len=" + std::to_string(sid.size()) + "\r\nDOMAIN=" + std::string(domain) +
                "\r\nUSERNAME=" + std::string(account) + "<<";
  return result;
}

}  // namespace vx
