// The accounts that scripts/setup-test-env.sh creates for the logon and step
// tests, their passwords, and the check whether this machine has them.
#pragma once

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vx::testing {

inline constexpr char kTestUser[] = "vxtest";
inline constexpr char kTestGroup[] = "vxtestgrp";
inline constexpr char kSecondTestUser[] = "vxtest2";

// The folder, readable by root alone, where the set-up keeps the passwords
// it made on this machine: one file per account.
inline std::string TestSecretsFolder() {
  const char* set = std::getenv("VX_TEST_SECRETS");
  return set != nullptr && *set != '\0' ? set : "/var/lib/velmora-tests";
}

// The password of account as the set-up stored it; empty when it cannot be
// read (no set-up, or not root).
inline std::string StoredTestPassword(const std::string& account) {
  std::ifstream file(TestSecretsFolder() + "/" + account, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// vxtest's password: a blank inside, and a trailing blank that belongs to it.
inline const std::string& TestPassword() {
  static const std::string password = StoredTestPassword(kTestUser);
  return password;
}
// vxtest2's password: a blank inside.
inline const std::string& SecondTestPassword() {
  static const std::string password = StoredTestPassword(kSecondTestUser);
  return password;
}

// Empty when the logon tests can run here; otherwise why not.
inline std::string LogonTestsUnavailable() {
  if (::geteuid() != 0) return "needs root (PAM reads /etc/shadow and the step drops to a user)";
  if (::access("/etc/pam.d/velmora", R_OK) != 0) {
    return "/etc/pam.d/velmora is missing: run scripts/setup-test-env.sh as root";
  }
  if (::getpwnam(kTestUser) == nullptr) {
    return "account vxtest is missing: run scripts/setup-test-env.sh as root";
  }
  if (TestPassword().empty() || SecondTestPassword().empty()) {
    return "the test accounts' passwords are not in " + TestSecretsFolder() +
           ": run scripts/setup-test-env.sh as root";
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
