/*
 * Reads the system time and re-expresses its local calendar fields as a DateTime.
 */
#include "platform/clock.h"

#include <ctime>

namespace vx {
DateTime SystemClock::Now() const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  using namespace std::chrono;
  // tm_mon counts from 0, tm_year from 1900.
  local_days day{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
  return day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
}

}  // namespace vx
