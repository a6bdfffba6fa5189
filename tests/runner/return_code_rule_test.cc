/*
 * Checks the return code rule first as a pure function and then through the run state. Table rows
 * pass through one parameterized test that compares result RC, run mark and message line, covering
 * normal and ABEND mode. The remaining tests follow ABEND mode in the order a run uses it: entry
 * from an RC and a maximum, evaluation that stores its outcome in RunState, and settling, which
 * adjusts that stored outcome.
 */
#include "runner/return_code_rule.h"

#include <gtest/gtest.h>

#include "runner/run_state.h"

namespace vx::runner {
namespace {

struct RuleCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  RuleInputs in;
  // The line is compared byte for byte: the ENDED and ABENDED texts start with a line break, the
  // NOT executed text does not, and a step that runs gives an empty line.
  RuleOutcome out;
};

// Test listings show the case's name rather than its bytes.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class ReturnCodeRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ReturnCodeRuleTest, DecidesMarkResultAndLine) {
  const RuleCase& c = GetParam();
  const RuleOutcome out = ApplyReturnCodeRule(c.in);
  EXPECT_EQ(out.result_rc, c.out.result_rc);
  EXPECT_EQ(out.run_mark, c.out.run_mark);
  EXPECT_EQ(out.line, c.out.line);
}

// Inputs: current RC, job RC, max RC, step window, ABEND mode.
INSTANTIATE_TEST_SUITE_P(
    Table, ReturnCodeRuleTest,
    ::testing::Values(
        RuleCase{"InWindowRuns", {1, 1, 8, 1, 1, false}, {1, '+', ""}},
        RuleCase{
            "OutsideWindowIsNotExecuted",
            {2, 2, 8, 1, 1, false},
            {2, 'S',
             "***** Task Step NOT executed *****, Step RC=2  / Step Min=1 Max=1  / Max RC=8\r\n"}},
        RuleCase{"ZeroEndsTheTask",
                 {0, 1, 8, 1, 8, false},
                 {0, '-', "\r\n***** Task ENDED as requested *****, Step RC=0  / Max RC=8\r\n"}},
        RuleCase{"AboveMaxAbends",
                 {9, 1, 8, 1, 99, false},
                 {9, '-', "\r\n***** Task Step ABENDED *****, Step RC=9  / Max RC=8\r\n"}},
        RuleCase{"WindowEndsIncluded", {8, 8, 8, 3, 8, false}, {8, '+', ""}},
        RuleCase{
            "NegativeCodesCompareSigned",
            {-1, -1, 8, 0, 8, false},
            {-1, 'S',
             "***** Task Step NOT executed *****, Step RC=-1  / Step Min=0 Max=8  / Max RC=8\r\n"}},
        RuleCase{
            "EmptyWindowNeverRuns",
            {4, 4, 8, 5, 3, false},
            {4, 'S',
             "***** Task Step NOT executed *****, Step RC=4  / Step Min=5 Max=3  / Max RC=8\r\n"}},
        RuleCase{"AbendStepForTheArrivalRcRuns", {1, 9, 8, 9, 99, true}, {1, '+', ""}},
        RuleCase{
            "AbendNormalStepIsNotExecuted",
            {1, 9, 8, 1, 1, true},
            {1, 'S',
             "***** Task Step NOT executed *****, Step RC=1  / Step Min=1 Max=1  / Max RC=8\r\n"}},
        RuleCase{"AbendZeroStillEnds",
                 {0, 9, 8, 9, 99, true},
                 {0, '-', "\r\n***** Task ENDED as requested *****, Step RC=0  / Max RC=8\r\n"}},
        // ABEND mode never gives the ABENDED line, however high the RC.
        RuleCase{"AbendHighRcUsesTheWindow", {50, 9, 8, 9, 99, true}, {50, '+', ""}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST(AbendModeTest, EntersOnlyAboveTheMaximum) {
  // 3 is above the maximum of 2, so the mode is entered: the warning keeps the 3 while the current
  // RC restarts at 1.
  const AbendEntry abend = EnterAbendMode(3, 2);
  EXPECT_TRUE(abend.abend_mode);
  EXPECT_EQ(abend.current_rc, 1);
  EXPECT_EQ(abend.warning, "***** WARNING - ABEND MODE, Task RC= 3 *****\r\n\r\n");

  // An RC equal to the maximum is still normal, so 2 against 2 passes through unchanged with no
  // warning.
  const AbendEntry normal = EnterAbendMode(2, 2);
  EXPECT_FALSE(normal.abend_mode);
  EXPECT_EQ(normal.current_rc, 2);
  EXPECT_EQ(normal.warning, "");
}

TEST(AbendModeTest, EvaluateAppendsToTheRunsTextAndSettlesAtTheEnd) {
  RunState state;
  state.record.job_rc = 9;
  state.record.max_rc = 8;
  // The window 0 to 8 includes the current RC of 0, so the '-' expected below shows that zero ends
  // the task before the window counts.
  state.record.min_rc = 0;
  state.record.step_max_rc = 8;
  state.abend_mode = true;
  state.current_rc = 0;  // a condition ended the task
  EXPECT_EQ(EvaluateAbendMode(state, "before"),
            "before\r\n***** Task ENDED as requested *****, Step RC=0  / Max RC=8\r\n");
  EXPECT_EQ(state.result_rc, 0);
  EXPECT_EQ(state.run_mark, '-');
  // The task keeps the RC it arrived with, though the message says it ended.
  SettleReturnCode(state);
  // Settling replaces the evaluated 0 with the job RC of 9 but leaves the '-' mark alone.
  EXPECT_EQ(state.result_rc, 9);
  EXPECT_EQ(state.run_mark, '-');
}

TEST(AbendModeTest, SettleReportsNotExecutedAsRunAndKeepsHigherResults) {
  RunState state;
  state.record.job_rc = 9;
  state.abend_mode = true;
  // 12 is above the job RC of 9, so settling must not lower it; only the 'S' mark changes, to '+'.
  state.result_rc = 12;
  state.run_mark = 'S';
  SettleReturnCode(state);
  EXPECT_EQ(state.run_mark, '+');
  EXPECT_EQ(state.result_rc, 12);

  // Outside ABEND mode the job RC of 9 does not lift the result, so 1 stays 1.
  state.abend_mode = false;
  state.result_rc = 1;
  SettleReturnCode(state);
  EXPECT_EQ(state.result_rc, 1);
}

}  // namespace
}  // namespace vx::runner
