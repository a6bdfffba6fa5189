// The task account: its lookup, its authentication through PAM and the PAM
// session that stands for its profile.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pam_library.h"

namespace vx::runner {

// What the password database says of the task account.
struct AccountInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  // Its supplementary groups (its own group among them), sorted, as the
  // group database gave them at the lookup: the task's file work uses them
  // for the whole run.
  std::vector<gid_t> groups;
};

// The default PATH of a login: ENV_PATH of login.defs (given as its text),
// else /usr/local/bin:/usr/bin:/bin.
std::string UserDefaultPath(std::string_view login_defs_text);

class UserLogon {
 public:
  // PAM's functions come from the process's libpam, loaded at the first
  // Authenticate.
  UserLogon();
  // The same with the functions from library (a test's); without them every
  // logon fails with the reason.
  explicit UserLogon(LibrarySource<PamCalls> library);
  ~UserLogon();
  UserLogon(const UserLogon&) = delete;
  UserLogon& operator=(const UserLogon&) = delete;

  // Looks up the account (domain "$...$" or empty: the local user) and
  // authenticates it with the password bytes exactly as given, then checks
  // the account; tty is the console's slave name. The password is wiped.
  bool Authenticate(std::string_view user, std::string_view domain, std::string password,
                    std::string_view tty);
  // True after a successful Authenticate.
  bool authenticated() const;
  // The account found by Authenticate (valid when authenticated()).
  const AccountInfo& account() const;
  // Why the last Authenticate or OpenProfile failed, for logs and tests.
  const std::string& failure_reason() const;

  // Establishes credentials and opens the session; fills the profile's
  // environment (PAM's list plus HOME, SHELL, USER, LOGNAME, PATH).
  // False means the profile could not be loaded.
  bool OpenProfile(std::vector<std::string>* profile_environment);
  // Closes the session, deletes the credentials and ends PAM; safe to call twice.
  void CloseProfile();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::runner
