/*
 * Checks which limits a running task is found to exceed and the exact message text for each. The
 * fixture writes usage into task and step cells, sets class limits, and calls CheckTaskLimits at a
 * chosen number of seconds after the start. The result carries the joined messages and the names
 * of cells that could not be read. Once a cancel is under way, the CancelState made by
 * CleanupAllowance replaces the normal limits, and the last tests follow that state from its
 * creation into the check.
 */
#include "engine/usage_limits.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/value_formats.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

using std::chrono::seconds;

constexpr auto kTaskTable = ListSelector::kTaskTable;
constexpr auto kStepTable = ListSelector::kStepTable;

// Shared by the cases with a memory limit of 1000 KB; the figure in the text is the limit with a
// thousands separator, not the usage.
constexpr char kMemoryText[] = "\r\nTask has exceeded maximum memory usage! (1,000 KB)\r\n";
constexpr char kMaxSystemUnitsLabel[] = "Max System Units:....................... ";

using Cells = std::vector<std::pair<std::string_view, std::string_view>>;

// Task 000007-Nightly of class A, two steps, running step 1 since 08:00:00
// with MaxRunTime 3600; weights count I/O only, so a class's unit limit is
// its IO figure.
class UsageLimitsTest : public ::testing::Test {
 protected:
  // Columns are defined once, before Reset fills rows by column name; Reset itself may then run as
  // often as a test needs.
  UsageLimitsTest() {
    tables_.DefineColumns();
    Reset();
  }

  // The task and the classes as the fixture describes them.
  void Reset() {
    // Both tables are emptied first, so Reset can run between the cases of a table test without
    // leaving cells of the case before.
    tables_.TaskTable().ClearRows();
    tables_.StepTable().ClearRows();
    testing::AddSampleTask(tables_, 7, "Nightly", 2);
    SetTask({{"Status", "Running"},
             {"JobIndex", "1"},
             {"CurStep", "0001"},
             {"Start", "2024-03-05 08:00:00"}});
    // Tests overwrite class entries and weights in place, so the defaults are restored before the
    // I/O-only weights are set.
    classes_ = DefaultResourceClasses();
    classes_.weights = {0, 0, 1, 0, 0, 0, 0};
  }

  void SetTask(const Cells& cells) {
    for (const auto& [column, value] : cells) {
      tables_.SetListValue(kTaskTable, key_, column, std::string(value));
    }
  }
  // Writes to step 1, the one CurStep names after Reset, so these figures are the ones the check
  // adds to the task's.
  void SetStep(const Cells& cells) {
    for (const auto& [column, value] : cells) {
      tables_.SetListValue(kStepTable, key_ + "-Step1", column, std::string(value));
    }
  }
  // Classes are stored in letter order from A at index 0, which puts class E at index 4.
  ResourceClass& ClassA() { return classes_.table[0]; }

  // Time is passed in and not taken from the clock, so a boundary can be hit to the second.
  // Without a cancel argument the task counts as running normally.
  LimitCheck Check(std::int64_t elapsed, const CancelState& cancel = {}) const {
    return CheckTaskLimits(tables_, classes_, cancel, key_, start_ + seconds(elapsed));
  }

  // Must stay declared above tables_, which is built from its settings during member
  // initialisation.
  testing::TempQueueFolder queue_;  // settings that the column layout reads
  QueueTables tables_{queue_.server_settings()};
  ResourceClasses classes_;
  const std::string key_ = testing::SampleTaskKey(7, "Nightly");
  // Has to name the same moment as the Start cell written by Reset; otherwise the elapsed seconds
  // given to Check would not be the task's running time.
  const DateTime start_ = ParseDate("2024-03-05 08:00:00");
};

// The limit itself is still allowed: 3600 s pass and 3601 s do not. A MaxRunTime of 0 means no
// limit, and an empty Start counts as no time passed, not as a damaged cell.
TEST_F(UsageLimitsTest, OwnRunningTimeIsExceededOnlyPastItsEnd) {
  EXPECT_EQ(Check(3600).exceeded, "");
  EXPECT_EQ(Check(3601).exceeded,
            "\r\nTask has exceeded maximum running time! (0 Days 01:00:00)\r\n");
  SetTask({{"MaxRunTime", "000000000"}});
  EXPECT_EQ(Check(1'000'000).exceeded, "");
  SetTask({{"MaxRunTime", "000003600"}, {"Start", ""}});  // never started: no time has passed
  EXPECT_EQ(Check(1'000'000).exceeded, "");
}

struct ClassLimitCase {
  std::string_view name;
  ResourceClass limits;  // class A's limits
  Cells task;
  Cells step;
  std::int64_t elapsed;
  std::string_view exceeded;
};

// A limit of 0 switches that check off, so a case can set one figure and keep the other class
// limits silent.
ResourceClass ClassLimits(std::int32_t max_time, std::int32_t cpu, std::int32_t mem,
                          std::int64_t io) {
  ResourceClass limits;
  limits.max_run_seconds = max_time;
  limits.cpu_seconds = cpu;
  limits.memory_kb = mem;
  limits.io_operations = io;
  return limits;
}

// Each class limit at its boundary and one past it.
TEST_F(UsageLimitsTest, EachClassLimitFiresOnlyPastItsValue) {
  // This message has a second part, a dotted label followed by the class's unit limit, unlike the
  // one-line messages of the other limits.
  const std::string units_text =
      std::string("\r\nTask has exceeded maximum system units of class A!\r\n\r\n") +
      kMaxSystemUnitsLabel + "5,000\r\n";
  // CPU and units add the finished steps in the task row to the current step; memory compares each
  // row by itself. 30,500 + 30,499 = 60,999 ms is still 60 whole seconds and passes, while one
  // millisecond more makes 61 and fails. Peaks of 1000 and 900 KB pass a limit of 1000, which a
  // sum would not. 3000 + 2000 units meet the limit of 5000, and 2001 in the step exceeds it.
  const ClassLimitCase cases[] = {
      {"running time at the limit", ClassLimits(7200, 0, 0, 0), {}, {}, 7200, ""},
      {"running time past it",
       ClassLimits(7200, 0, 0, 0),
       {},
       {},
       7201,
       "\r\nTask has exceeded maximum class running time! (0 Days 02:00:00)\r\n"},
      {"CPU at the limit, milliseconds of both parts summed",
       ClassLimits(0, 60, 0, 0),
       {{"TCPU", "0:00:00:30:500"}},
       {{"STCPU", "0:00:00:30:499"}},
       0,
       ""},
      {"CPU past it by the carried milliseconds",
       ClassLimits(0, 60, 0, 0),
       {{"TCPU", "0:00:00:30:500"}},
       {{"STCPU", "0:00:00:30:500"}},
       0,
       "\r\nTask has exceeded maximum CPU time! (0 Days 00:01:00)\r\n"},
      {"memory at the limit",
       ClassLimits(0, 0, 1000, 0),
       {{"PeakMem", "000001000"}},
       {{"SPeakMem", "000000900"}},
       0,
       ""},
      {"memory past it in the step",
       ClassLimits(0, 0, 1000, 0),
       {{"PeakMem", "000001000"}},
       {{"SPeakMem", "000001001"}},
       0,
       kMemoryText},
      {"memory past it in the task",
       ClassLimits(0, 0, 1000, 0),
       {{"PeakMem", "000001001"}},
       {{"SPeakMem", "000000000"}},
       0,
       kMemoryText},
      {"units at the limit",
       ClassLimits(0, 0, 0, 5000),
       {{"Units", "000003000"}},
       {{"SUnits", "000002000"}},
       0,
       ""},
      {"units past it",
       ClassLimits(0, 0, 0, 5000),
       {{"Units", "000003000"}},
       {{"SUnits", "000002001"}},
       0,
       units_text},
  };
  for (const ClassLimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ClassA() = c.limits;
    // Switches off the task's own limit of 3600 s, which would add its message to the cases at
    // 7200 and 7201 s. It comes before the case's own cells so that those have the last word.
    SetTask({{"MaxRunTime", "000000000"}});
    SetTask(c.task);
    SetStep(c.step);
    const LimitCheck check = Check(c.elapsed);
    EXPECT_EQ(check.exceeded, c.exceeded);
    EXPECT_TRUE(check.unreadable.empty());
  }
}

TEST_F(UsageLimitsTest, AllExceededLimitsInCheckOrder) {
  // Every limit is passed at once: 3601 s is over both 3600 and 1800, 61 s of CPU over 60, 1001 KB
  // over 1000 and 5001 units over 5000. The messages are joined in a fixed order with nothing left
  // out after the first.
  ClassA() = ClassLimits(1800, 60, 1000, 5000);
  SetTask({{"TCPU", "0:00:01:01:000"}, {"PeakMem", "000001001"}, {"Units", "000005001"}});
  EXPECT_EQ(Check(3601).exceeded,
            std::string("\r\nTask has exceeded maximum running time! (0 Days 01:00:00)\r\n"
                        "\r\nTask has exceeded maximum class running time! (0 Days 00:30:00)\r\n"
                        "\r\nTask has exceeded maximum CPU time! (0 Days 00:01:00)\r\n"
                        "\r\nTask has exceeded maximum memory usage! (1,000 KB)\r\n"
                        "\r\nTask has exceeded maximum system units of class A!\r\n\r\n") +
                kMaxSystemUnitsLabel + "5,000\r\n");
}

TEST_F(UsageLimitsTest, ClassLetterIsFoldedAndUnknownLettersMeanClassA) {
  classes_.table[4].io_operations = 10;  // class E
  ClassA().io_operations = 20;
  // 15 units lie between the two limits, above the 10 of class E and below the 20 of class A, so
  // the result shows which class was used.
  SetTask({{"Units", "000000015"}});
  SetTask({{"Class", "e"}});
  EXPECT_EQ(Check(0).exceeded,
            std::string("\r\nTask has exceeded maximum system units of class E!\r\n\r\n") +
                kMaxSystemUnitsLabel + "10\r\n");
  // "EE" is the telling one: taking its first letter would select class E and report 15 units as
  // too many.
  for (std::string_view letter : {"7", "", "EE"}) {
    SetTask({{"Class", letter}});
    EXPECT_EQ(Check(0).exceeded, "") << letter;
  }
}

// The stored 32-bit ClassUnits reads 0, no limit, for a class weighted past
// 2^31; the check weighs the class in 64 bits instead.
TEST_F(UsageLimitsTest, UnitLimitPast32BitsStillHolds) {
  ClassA().io_operations = 3'000'000'000;
  // With the weights at I/O only, the limit is 3,000,000,000 * 1, more than a signed 32-bit field
  // can hold.
  EXPECT_EQ(ClassUnitLimit(ClassA(), classes_.weights), 3'000'000'000);
  SetTask({{"Units", "3000000000"}});
  EXPECT_EQ(Check(0).exceeded, "");
  // One unit in the current step brings the sum to 3,000,000,001, one past the limit.
  SetStep({{"SUnits", "000000001"}});
  EXPECT_EQ(Check(0).exceeded,
            std::string("\r\nTask has exceeded maximum system units of class A!\r\n\r\n") +
                kMaxSystemUnitsLabel + "3,000,000,000\r\n");
}

struct CleanupCase {
  std::string_view name;
  std::string_view step_units;
  std::int64_t elapsed;
  std::string_view exceeded;
};

// A cleanup step is held to its allowance only, never to the task's or class's limits.
TEST_F(UsageLimitsTest, CleanupStepsAreCheckedOnlyAgainstTheirAllowance) {
  // The task is far past its class's CPU, memory and unit limits, and 4000 s is past both running
  // time limits, so any normal check that still ran would add a message.
  ClassA() = ClassLimits(1800, 60, 1000, 5000);
  SetTask({{"TCPU", "9:00:00:00:000"}, {"PeakMem", "999999999"}, {"Units", "000006000"}});
  classes_.weights[3] = 1500.5;  // rounds to 1,500 in the text
  classes_.weights[4] = 90.5;    // rounds to 90
  // The unit limit is a total: 6000 units used by the task plus an allowance of 1500. Thus 1500 in
  // the step reaches 7500 and passes, and 1501 does not. The messages show the rounded weights,
  // not this total or the deadline.
  CancelState cancel{true, start_ + seconds(4000), 7500};
  const CleanupCase cases[] = {
      {"both at their limits", "000001500", 4000, ""},
      {"units past the limit", "000001501", 4000,
       "\r\nCleanup step has exceeded maximum system units! (1,500)\r\n"},
      {"past the deadline", "000001500", 4001,
       "\r\nCleanup step has exceeded maximum running time! (90 seconds)\r\n"},
      {"both, units first", "000001501", 4001,
       "\r\nCleanup step has exceeded maximum system units! (1,500)\r\n"
       "\r\nCleanup step has exceeded maximum running time! (90 seconds)\r\n"},
  };
  // No Reset is needed between cases, because the step's units are the one cell that changes.
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetStep({{"SUnits", c.step_units}});
    EXPECT_EQ(Check(c.elapsed, cancel).exceeded, c.exceeded);
  }
}

TEST_F(UsageLimitsTest, NoCurrentStepRowMeansNoLimit) {
  ClassA() = ClassLimits(1800, 0, 0, 0);
  // Shows that the limits do fire with a valid step, so the empty results below come from the
  // missing row and not from harmless figures.
  ASSERT_NE(Check(3601).exceeded, "");
  // Neither number has a step row, but both are readable, so nothing is reported as unreadable. An
  // unknown task key gives the same empty result.
  for (std::string_view cur_step : {"0000", "0003"}) {
    SetTask({{"CurStep", cur_step}});
    const LimitCheck check = Check(3601);
    EXPECT_EQ(check.exceeded, "") << cur_step;
    EXPECT_TRUE(check.unreadable.empty()) << cur_step;
  }
  EXPECT_EQ(CheckTaskLimits(tables_, classes_, {}, "000008-Other", start_ + seconds(3601)).exceeded,
            "");
}

struct DamagedCase {
  std::string_view name;
  Cells task;
  Cells step;
  std::vector<std::string> unreadable;
};

// A damaged cell keeps the task unlimited for the check, and is named.
TEST_F(UsageLimitsTest, UnreadableCellsEmptyTheResultAndAreNamed) {
  // An own limit of eleven digits counts as unreadable and is not cut down to the largest value.
  // In the last case the names come in check order, CPU before units, although one cell belongs to
  // the step and the other to the task.
  const DamagedCase cases[] = {
      {"start", {{"Start", "yesterday"}}, {}, {"Start"}},
      {"own limit", {{"MaxRunTime", "99999999999"}}, {}, {"MaxRunTime"}},
      {"current step", {{"CurStep", "x"}}, {}, {"CurStep"}},
      {"two figures", {{"Units", "many"}}, {{"STCPU", "-"}}, {"STCPU", "Units"}},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ClassA() = ClassLimits(1800, 60, 1000, 5000);
    SetTask({{"TCPU", "0:00:01:01:000"}, {"PeakMem", "000001001"}, {"Units", "000005001"}});
    // Several limits are exceeded before the damage is applied. One bad cell must then drop the
    // messages of the readable figures as well.
    ASSERT_NE(Check(3601).exceeded, "");
    SetTask(c.task);
    SetStep(c.step);
    const LimitCheck check = Check(3601);
    EXPECT_EQ(check.exceeded, "");
    EXPECT_EQ(check.unreadable, c.unreadable);
  }
}

// A figure that only a limit of 0 would read is not looked at.
TEST_F(UsageLimitsTest, FiguresOfUnsetLimitsAreNotRead) {
  // With a CPU limit of 0 the garbled TCPU is neither reported nor allowed to empty the result, so
  // the memory message still comes through.
  ClassA() = ClassLimits(0, 0, 1000, 0);
  SetTask({{"TCPU", "garbled"}, {"PeakMem", "000001001"}});
  const LimitCheck check = Check(0);
  EXPECT_EQ(check.exceeded, kMemoryText);
  EXPECT_TRUE(check.unreadable.empty());
}

struct AllowanceCase {
  std::string_view name;
  std::string_view units;
  double ponder3, ponder4;
  std::int64_t unit_limit;
  std::int64_t deadline_seconds;
};

TEST_F(UsageLimitsTest, CleanupAllowanceRoundsTheWeightsHalfToEven) {
  using Limit = decltype(CancelState::unit_limit);
  // The weights are rounded before use: 10 + 2 = 12 units for 2.5, but 10 + 4 = 14 for 3.5;
  // likewise 90.5 s become 90 and 91.5 s become 92. Unreadable units give 0 + 7 here, where the
  // limit check would give up its result. In the last case adding 100 would overflow, so the sum
  // stops at the largest value of the field, taken from the field's own type.
  const AllowanceCase cases[] = {
      {"2.5 rounds down", "000000010", 2.5, 90.5, 12, 90},
      {"3.5 rounds up", "000000010", 3.5, 91.5, 14, 92},
      {"unreadable units count as 0", "?", 7, 0, 7, 0},
      {"held at the field's end", "9223372036854775807", 100, 0, std::numeric_limits<Limit>::max(),
       0},
  };
  // Set 50 s after the start, so a deadline counted from the task's Start instead of the time of
  // the cancel would fail.
  const DateTime now = start_ + seconds(50);
  for (const AllowanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetTask({{"Units", c.units}});
    classes_.weights[3] = c.ponder3;
    classes_.weights[4] = c.ponder4;
    const CancelState state = CleanupAllowance(tables_, classes_.weights, key_, now);
    EXPECT_TRUE(state.cancelling);
    EXPECT_EQ(state.unit_limit, c.unit_limit);
    EXPECT_EQ(state.deadline, now + seconds(c.deadline_seconds));
  }
}

// After a cancel the cleanup steps get Ponder(3) more units and Ponder(4)
// more seconds than the task had used by then.
TEST_F(UsageLimitsTest, AllowanceSetUpByTheCancelBoundsTheCleanupStep) {
  SetTask({{"Units", "000000010"}});
  classes_.weights[3] = 5;
  classes_.weights[4] = 60;
  const CancelState cancel =
      CleanupAllowance(tables_, classes_.weights, key_, start_ + seconds(100));
  // The allowance ends at 10 + 5 = 15 units and at 100 + 60 = 160 s after the start. 5 units in
  // the step at 160 s meet both limits exactly; 6 units at 161 s break both.
  SetStep({{"SUnits", "000000005"}});
  EXPECT_EQ(Check(160, cancel).exceeded, "");
  SetStep({{"SUnits", "000000006"}});
  EXPECT_EQ(Check(161, cancel).exceeded,
            "\r\nCleanup step has exceeded maximum system units! (5)\r\n"
            "\r\nCleanup step has exceeded maximum running time! (60 seconds)\r\n");
}

}  // namespace
}  // namespace vx::engine
