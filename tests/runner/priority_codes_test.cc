#include "runner/priority_codes.h"

#include <gtest/gtest.h>

namespace vx::runner {
namespace {

using Policy = SchedulingPolicy;

TEST(PriorityCodesTest, CodesGiveTheirSchedulingAndReadBack) {
  struct Case {
    std::int32_t code;
    ThreadScheduling scheduling;
    std::int32_t read_back;
  };
  const Case cases[] = {
      {0, {Policy::kIdle, 17}, 0},
      {3, {Policy::kIdle, 14}, 3},
      {6, {Policy::kIdle, 11}, 6},
      {13, {Policy::kNormal, 7}, 13},
      {16, {Policy::kNormal, 4}, 16},
      {20, {Policy::kNormal, 3}, 20},
      {22, {Policy::kNormal, 1}, 22},
      {23, {Policy::kNormal, 0}, 23},
      {26, {Policy::kNormal, -3}, 26},
      {30, {Policy::kNormal, -4}, 30},
      {33, {Policy::kNormal, -7}, 33},
      {36, {Policy::kNormal, -10}, 36},
      {41, {Policy::kNormal, -12}, 41},
      {46, {Policy::kNormal, -17}, 46},
      // Real time shares three nice values among its levels and reads back
      // as the lowest level of each.
      {50, {Policy::kNormal, -18}, 50},
      {52, {Policy::kNormal, -18}, 50},
      {53, {Policy::kNormal, -19}, 53},
      {54, {Policy::kNormal, -19}, 53},
      {55, {Policy::kNormal, -20}, 55},
      {56, {Policy::kNormal, -20}, 55},
      // Levels 7 to 9 count as 3; other classes as 2.
      {7, {Policy::kIdle, 14}, 3},
      {27, {Policy::kNormal, 0}, 23},
      {57, {Policy::kNormal, -19}, 53},
      {60, {Policy::kNormal, 3}, 20},
      {99, {Policy::kNormal, 0}, 23},
      {123, {Policy::kNormal, 0}, 23},
      {-1, {Policy::kNormal, 0}, 23},
  };
  for (const Case& c : cases) {
    const ThreadScheduling scheduling = SchedulingForCode(c.code);
    EXPECT_EQ(scheduling, c.scheduling) << "code " << c.code;
    EXPECT_EQ(CodeForScheduling(scheduling), c.read_back) << "code " << c.code;
  }
}

TEST(PriorityCodesTest, ClassesStayApartAndHigherCodesNeverGetWeakerNiceValues) {
  int previous_nice = 20;
  for (int klass = 0; klass <= 5; ++klass) {
    for (int level = 0; level <= 6; ++level) {
      const std::int32_t code = klass * 10 + level;
      const ThreadScheduling scheduling = SchedulingForCode(code);
      EXPECT_LE(scheduling.nice, previous_nice) << "code " << code;
      EXPECT_GE(scheduling.nice, -20) << "code " << code;
      if (klass < 5) {
        EXPECT_LT(scheduling.nice, previous_nice) << "code " << code;
        EXPECT_EQ(CodeForScheduling(scheduling), code);  // classes 0-4 read back exactly
      }
      previous_nice = scheduling.nice;
    }
  }
  // The runner's own scheduling: no code is stronger.
  EXPECT_EQ(SchedulingForCode(kStrongestCode).nice, previous_nice);
}

TEST(PriorityCodesTest, SchedulingsNoCodeGivesReadAsUnknown) {
  EXPECT_EQ(CodeForScheduling({Policy::kNormal, 11}), 99);
  EXPECT_EQ(CodeForScheduling({Policy::kNormal, 19}), 99);
  EXPECT_EQ(CodeForScheduling({Policy::kIdle, 0}), 99);
  EXPECT_EQ(CodeForScheduling({Policy::kOther, 0}), 99);
  EXPECT_EQ(CodeForScheduling({Policy::kRealTime, 0}), 59);
}

}  // namespace
}  // namespace vx::runner
