#include "platform/clock.h"

#include <ctime>

namespace vx {
namespace {

const Clock* g_installed_clock = nullptr;

}  // namespace

DateTime SystemClock::Now() const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  using namespace std::chrono;
  local_days day{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
  return day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
}

const Clock& DefaultClock() {
  static const SystemClock system_clock;
  return g_installed_clock != nullptr ? *g_installed_clock : system_clock;
}

void SetDefaultClock(const Clock* clock) { g_installed_clock = clock; }

}  // namespace vx
