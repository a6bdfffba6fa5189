/*
 * Finds the task account in the password database, authenticates it through PAM and keeps the PAM
 * handle for the session that follows. State lives in one Impl: Authenticate first ends whatever
 * an earlier logon left, then looks up the account and starts PAM for the name the database
 * returned. OpenProfile needs that success; it establishes credentials, opens the session and
 * builds the environment list from PAM's variables, the account's fields and a default PATH.
 * CloseProfile and the destructor undo it all through End, whose flags tell which steps were
 * reached.
 */
#include "runner/user_logon.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/pam_check.h"
#include "platform/secret_wipe.h"

namespace vx::runner {
namespace {

constexpr char kLoginDefs[] = "/etc/login.defs";
constexpr char kFallbackUserPath[] = "/usr/local/bin:/usr/bin:/bin";

// The account name PAM and the password database know: a domain "$...$"
// (the server's mark for "no domain") or an empty one means a local user.
std::string AccountName(std::string_view user, std::string_view domain) {
  // The empty test must come first, since front() and back() need at least one character. User
  // "anna" with domain "$x$" stays "anna"; with domain "corp" it becomes "anna@corp".
  const bool local = domain.empty() || (domain.front() == '$' && domain.back() == '$');
  if (local) return std::string(user);
  return std::string(user) + "@" + std::string(domain);
}

std::vector<gid_t> GroupsOf(const std::string& name, gid_t gid) {
  int count = 0;
  ::getgrouplist(name.c_str(), gid, nullptr, &count);  // asks for the size
  // At least one slot, so data() points at real storage even when the size query reported nothing.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 1)));
  count = static_cast<int>(groups.size());
  // A failure here, for instance a membership added since the size query, leaves the account with
  // its primary group alone: fewer rights, never a partly filled list.
  if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) return {gid};
  groups.resize(static_cast<std::size_t>(count));
  std::sort(groups.begin(), groups.end());
  return groups;
}

bool LookUpAccount(const std::string& name, AccountInfo* account, std::string* reason) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 1024, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error;
  // ERANGE means the buffer was too small for the entry's strings, so it doubles (1024, 2048,
  // 4096) until they fit; any other result ends the loop.
  while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown name gives a null result with error 0, so the system's error text is added only
  // when the lookup itself failed.
  if (found == nullptr) {
    *reason = "no account " + name + (error != 0 ? std::string(": ") + ::strerror(error) : "");
    return false;
  }
  // The entry's pointers lead into the local buffer; the strings are copied out before it goes.
  account->name = entry.pw_name;
  account->uid = entry.pw_uid;
  account->gid = entry.pw_gid;
  account->home = entry.pw_dir;
  account->shell = entry.pw_shell;
  // Looked up once: each lookup reads the group database, and the task's
  // file work takes this identity after every answer.
  account->groups = GroupsOf(account->name, account->gid);
  return true;
}

// A file that cannot be opened yields empty text, which UserDefaultPath answers with its fallback.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string UserDefaultPath(std::string_view login_defs_text) {
  std::istringstream lines{std::string(login_defs_text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Words split at white space, so a line needs a key and a value to count, and a commented line
    // fails the key test. "ENV_PATH PATH=/usr/bin:/bin" gives "/usr/bin:/bin"; a bare "PATH="
    // leaves nothing and the scan goes on.
    if (!(words >> key >> value) || key != "ENV_PATH") continue;
    if (value.starts_with("PATH=")) value.erase(0, 5);
    if (!value.empty()) return value;
  }
  return kFallbackUserPath;
}

struct UserLogon::Impl {
  explicit Impl(LibrarySource<PamCalls> source) : library(std::move(source)) {}

  LibrarySource<PamCalls> library;
  const PamCalls* calls = nullptr;  // set by the first Authenticate that gets them
  pam_handle_t* pam = nullptr;
  int last_status = PAM_SUCCESS;
  std::string password;  // only while PAM asks for it
  // PAM keeps a pointer to this structure, and it points at the password member, so Impl must stay
  // at one address while a handle is open.
  struct pam_conv conversation {
    AnswerPasswordPrompts, &password
  };
  AccountInfo account;
  bool authenticated = false;
  bool credentials = false;
  bool session = false;
  std::string failure;

  // Needs a started handle. It records the status for pam_end and leaves the handle open; the
  // caller or a later End closes it.
  bool Fail(const std::string& what, int status) {
    last_status = status;
    failure = what + ": " + calls->pam_strerror(pam, status);
    return false;
  }
  // Undoes the steps in reverse order, with pam_end last because it frees the handle the others
  // use. With nothing open it touches no PAM function, so it may run before calls is set and more
  // than once. The account and the failure text survive it.
  void End() {
    if (session) calls->pam_close_session(pam, PAM_SILENT);
    if (credentials) calls->pam_setcred(pam, PAM_DELETE_CRED | PAM_SILENT);
    if (pam != nullptr) calls->pam_end(pam, last_status);
    pam = nullptr;
    session = credentials = authenticated = false;
  }
};

UserLogon::UserLogon() : UserLogon(PamLibrary) {}

UserLogon::UserLogon(LibrarySource<PamCalls> library)
    : impl_(std::make_unique<Impl>(std::move(library))) {}

UserLogon::~UserLogon() { CloseProfile(); }

bool UserLogon::Authenticate(std::string_view user, std::string_view domain, std::string password,
                             std::string_view tty) {
  Impl& d = *impl_;
  d.End();
  d.failure.clear();
  d.account = {};
  d.password = std::move(password);
  WipeString(&password);  // a short value's bytes stay in the moved-from buffer
  const bool ok = [&] {
    if (!LookUpAccount(AccountName(user, domain), &d.account, &d.failure)) return false;
    if (d.calls == nullptr) d.calls = d.library(&d.failure);
    if (d.calls == nullptr) return false;
    int status = d.calls->pam_start(kPamService, d.account.name.c_str(), &d.conversation, &d.pam);
    if (status != PAM_SUCCESS) {
      // No handle came into being, so End must find null and not call pam_end.
      d.pam = nullptr;
      d.failure = std::string("pam_start: ") + d.calls->pam_strerror(nullptr, status);
      return false;
    }
    if (!tty.empty()) {
      // The view may lack a terminating zero, hence the temporary string; PAM keeps its own copy
      // of the item.
      status = d.calls->pam_set_item(d.pam, PAM_TTY, std::string(tty).c_str());
      if (status != PAM_SUCCESS) return d.Fail("pam_set_item(PAM_TTY)", status);
    }
    status = d.calls->pam_authenticate(d.pam, PAM_SILENT);
    if (status != PAM_SUCCESS) return d.Fail("pam_authenticate", status);
    // An expired password (PAM_NEW_AUTHTOK_REQD) fails too: nobody can change it here.
    status = d.calls->pam_acct_mgmt(d.pam, PAM_SILENT);
    if (status != PAM_SUCCESS) return d.Fail("pam_acct_mgmt", status);
    return true;
  }();
  // Wiped on success and failure alike, before credentials and session, which therefore cannot
  // rely on the password.
  WipeString(&d.password);
  if (!ok) d.End();
  d.authenticated = ok;
  return ok;
}

bool UserLogon::authenticated() const { return impl_->authenticated; }

const AccountInfo& UserLogon::account() const { return impl_->account; }

const std::string& UserLogon::failure_reason() const { return impl_->failure; }

bool UserLogon::OpenProfile(std::vector<std::string>* profile_environment) {
  Impl& d = *impl_;
  profile_environment->clear();
  if (!d.authenticated) {
    d.failure = "no authenticated account";
    return false;
  }
  if (d.session) {
    d.failure = "the profile is open already";
    return false;
  }
  int status = d.calls->pam_setcred(d.pam, PAM_ESTABLISH_CRED | PAM_SILENT);
  if (status != PAM_SUCCESS) return d.Fail("pam_setcred", status);
  d.credentials = true;
  status = d.calls->pam_open_session(d.pam, PAM_SILENT);
  if (status != PAM_SUCCESS) {
    // The credentials are taken back at once and the flag cleared, so End does not delete them a
    // second time. The account stays authenticated.
    d.calls->pam_setcred(d.pam, PAM_DELETE_CRED | PAM_SILENT);
    d.credentials = false;
    return d.Fail("pam_open_session", status);
  }
  d.session = true;

  // The account's own names replace what the session modules set; PATH
  // from the session (pam_env) wins over the login default, as at a login.
  const AccountInfo& account = d.account;
  std::string path;
  if (char** list = d.calls->pam_getenvlist(d.pam)) {
    for (char** entry = list; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      const std::string_view name = text.substr(0, equals);
      if (name == "PATH") {
        // An entry without "=" is dropped, whatever its name. An empty "PATH=" counts as no PATH
        // and leads to the login default below.
        if (equals != std::string_view::npos) path = std::string(text.substr(equals + 1));
      } else if (equals != std::string_view::npos && name != "HOME" && name != "SHELL" &&
                 name != "USER" && name != "LOGNAME") {
        profile_environment->emplace_back(text);
      }
      // The caller owns each string and the list itself. The views above point into this string,
      // so it is freed only after their last use.
      std::free(*entry);
    }
    std::free(list);
  }
  if (path.empty()) path = UserDefaultPath(ReadFile(kLoginDefs));
  profile_environment->push_back("HOME=" + account.home);
  profile_environment->push_back("SHELL=" + (account.shell.empty() ? "/bin/sh" : account.shell));
  profile_environment->push_back("USER=" + account.name);
  profile_environment->push_back("LOGNAME=" + account.name);
  profile_environment->push_back("PATH=" + path);
  return true;
}

void UserLogon::CloseProfile() { impl_->End(); }

}  // namespace vx::runner
