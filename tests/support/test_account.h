// The accounts that scripts/setup-test-env.sh creates for the logon and step
// tests, and the check whether this machine has them.
#pragma once

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace vx::testing {

inline constexpr char kTestUser[] = "vxtest";
// The trailing blank belongs to the password.
inline constexpr char kTestPassword[] = "Vx-test pw 1 ";
inline constexpr char kTestGroup[] = "vxtestgrp";
inline constexpr char kSecondTestUser[] = "vxtest2";
inline constexpr char kSecondTestPassword[] = "Vx-test pw 2";

// Empty when the logon tests can run here; otherwise why not.
inline std::string LogonTestsUnavailable() {
  if (::geteuid() != 0) return "needs root (PAM reads /etc/shadow and the step drops to a user)";
  if (::access("/etc/pam.d/velmora", R_OK) != 0) {
    return "/etc/pam.d/velmora is missing: run scripts/setup-test-env.sh as root";
  }
  if (::getpwnam(kTestUser) == nullptr) {
    return "account vxtest is missing: run scripts/setup-test-env.sh as root";
  }
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer replaces crypt() and looks for the real one only among
  // the libraries present at start; pam_unix brings libcrypt in later and
  // would call through a null pointer. The program must link libcrypt.
  if (::dlopen("libcrypt.so.1", RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
    return "this sanitizer build does not link libcrypt, so PAM would crash";
  }
#endif
  return {};
}

}  // namespace vx::testing
