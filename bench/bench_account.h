// The account the benchmarks that log on or set rights use: the name in
// VX_BENCH_ACCOUNT, else vxtest, an account scripts/setup-test-env.sh makes.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vx::bench {

// The account's name: VX_BENCH_ACCOUNT when set and not empty, else vxtest.
inline const std::string& BenchAccount() {
  static const std::string name = [] {
    const char* given = std::getenv("VX_BENCH_ACCOUNT");
    return std::string(given != nullptr && *given != '\0' ? given : "vxtest");
  }();
  return name;
}

// Why a benchmark that runs or sets rights for the account cannot run on
// this machine; "" when it can.
inline std::string BenchAccountUnavailable() {
  if (::geteuid() != 0) return "needs root: the server sets rights and logs on for the account";
  if (::getpwnam(BenchAccount().c_str()) == nullptr) {
    return "account " + BenchAccount() +
           " (VX_BENCH_ACCOUNT) is missing: run scripts/setup-test-env.sh as root";
  }
  return "";
}

}  // namespace vx::bench
