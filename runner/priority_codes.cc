/*
 * Looks up a code's policy and nice value in one table, and reads a scheduling back by trying the
 * codes through that same lookup, so a table change reaches both directions.
 */
#include "runner/priority_codes.h"

namespace vx::runner {
namespace {

constexpr int kClasses = 6;
constexpr int kLevels = 7;
constexpr int kNormalClass = 2;
constexpr int kNormalLevel = 3;

// Passed back to SchedulingForCode, 59 has no such level and becomes 53: normal policy, nice -19.
constexpr std::int32_t kRealTimeUnknownLevel = 59;
constexpr std::int32_t kUnknownCode = 99;

// The nice value of each class (rows) and level (columns).
constexpr int kNice[kClasses][kLevels] = {
    {17, 16, 15, 14, 13, 12, 11},
    {10, 9, 8, 7, 6, 5, 4},
    {3, 2, 1, 0, -1, -2, -3},
    {-4, -5, -6, -7, -8, -9, -10},
    {-11, -12, -13, -14, -15, -16, -17},
    {-18, -18, -18, -19, -19, -20, -20},
};

constexpr int kIdleClass = 0;

}  // namespace

ThreadScheduling SchedulingForCode(std::int32_t code) {
  // A negative code would give negative indexes, so it acts as 23.
  int klass = code >= 0 ? code / 10 : kNormalClass;
  int level = code >= 0 ? code % 10 : kNormalLevel;
  // Class and level fall back separately: 68 becomes 23, but 39 becomes 33.
  if (klass >= kClasses) klass = kNormalClass;
  if (level >= kLevels) level = kNormalLevel;
  return ThreadScheduling{klass == kIdleClass ? SchedulingPolicy::kIdle : SchedulingPolicy::kNormal,
                          kNice[klass][level]};
}

std::int32_t CodeForScheduling(ThreadScheduling scheduling) {
  if (scheduling.policy == SchedulingPolicy::kRealTime) return kRealTimeUnknownLevel;
  for (int klass = 0; klass < kClasses; ++klass) {
    for (int level = 0; level < kLevels; ++level) {
      const std::int32_t code = klass * 10 + level;
      // Ascending order decides ties: 52 gives nice -18 and reads back as 50.
      if (SchedulingForCode(code) == scheduling) return code;
    }
  }
  return kUnknownCode;
}

}  // namespace vx::runner
