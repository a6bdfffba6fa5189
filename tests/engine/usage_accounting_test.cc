/*
 * Checks how a runner's status reports become usage figures in the step and task rows. A test
 * builds a PipeStatus with Report, passes it to RecordStepUsage through Record, and reads the
 * cells back as text with Step and Task, so padding and width are tested along with the values.
 * Interim reports already rewrite the step cells and the task's peak memory, while the task's sums
 * wait for the final report of a step. The tests at the end work without tables and call the
 * formatting and parsing functions directly.
 */
#include "engine/usage_accounting.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "store/value_formats.h"
#include "support/sample_queue.h"

namespace vx::engine {
namespace {

constexpr auto kTaskTable = ListSelector::kTaskTable;
constexpr auto kStepTable = ListSelector::kStepTable;

// FILETIME ticks.
constexpr std::int64_t kMilli = 10'000;
constexpr std::int64_t kSecond = 1000 * kMilli;
constexpr std::int64_t kDay = 86'400 * kSecond;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Weights with only the first three set: per CPU second, per KB, per I/O.
PonderWeights Weights(double cpu, double mem, double io) { return {cpu, mem, io, 0, 0, 0, 0}; }

// A runner's status record with the usage figures; io is a whole count.
protocol::PipeStatus Report(std::int64_t user, std::int64_t kernel, std::int64_t io,
                            std::int32_t mem_kb) {
  // The pipe carries the I/O count multiplied by kCountScale, so a whole count is scaled up here
  // and has to be divided out again by the accounting: 25 operations must read back as 25 in SIO.
  protocol::PipeStatus status;
  status.user_time = user;
  status.kernel_time = kernel;
  status.io_count = io * protocol::kCountScale;
  status.mem_kb = mem_kb;
  return status;
}

// Task 000007-Nightly with two fresh steps.
class UsageAccountingTest : public ::testing::Test {
 protected:
  // The columns have to be defined before the sample task is added, because its rows are filled by
  // column name.
  UsageAccountingTest() {
    tables_.DefineColumns();
    testing::AddSampleTask(tables_, 7, "Nightly", 2);
  }

  bool Record(int step, bool final, const protocol::PipeStatus& status,
              const PonderWeights& ponder = Weights(1, 1, 1)) {
    return RecordStepUsage(tables_, ponder, key_, step, final, status);
  }
  std::string Task(std::string_view column) const {
    return tables_.GetListValue(kTaskTable, key_, column);
  }
  // Step rows are keyed by the task key plus "-Step" and the unpadded step number, so step 1 is
  // found under key_ + "-Step1".
  std::string Step(int step, std::string_view column) const {
    return tables_.GetListValue(kStepTable, key_ + "-Step" + std::to_string(step), column);
  }
  void SetTask(std::string_view column, std::string value) {
    tables_.SetListValue(kTaskTable, key_, column, std::move(value));
  }
  void SetStep(int step, std::string_view column, std::string value) {
    tables_.SetListValue(kStepTable, key_ + "-Step" + std::to_string(step), column,
                         std::move(value));
  }

  // Must stay declared above tables_: members are initialised in declaration order, and tables_ is
  // built from this folder's settings.
  testing::TempQueueFolder queue_;  // settings that the column layout reads
  QueueTables tables_{queue_.server_settings()};
  const std::string key_ = testing::SampleTaskKey(7, "Nightly");
};

// The expected texts are the complete cells, zero padding included, so a change of column width
// fails here too.
struct ReportCase {
  std::string_view name;
  PonderWeights ponder;
  protocol::PipeStatus status;
  std::string_view stcpu, sio, speak_mem, ssmem, sunits;
};

// One report into a fresh step: what each step cell becomes.
TEST_F(UsageAccountingTest, OneReportFillsTheStepCells) {
  // Report takes whole operations only, so the fractional count is written straight into the
  // scaled field: 255,000 / 10,000 = 25.5.
  protocol::PipeStatus half_even_io = Report(0, 0, 0, 0);
  half_even_io.io_count = 255'000;  // 25.5 operations
  // Units are whole CPU seconds, KB and I/O times their weights. In the first case 1.5 s counts as
  // 1 second, where rounding the weighted 1.5 half to even would give 2. In the second, 19,999
  // ticks lose their rest separately, 1 ms + 1 ms = 2 ms, while adding the ticks first would give
  // 39,998 and so 3 ms. For memory, 1001 KB * 0.5 = 500.5 becomes 500. The nine digits of SUnits
  // are a minimum width: 3,000,000,000 is stored with all ten.
  const ReportCase cases[] = {
      {"user 1 s and kernel 0.5 s: milliseconds dropped before weighting", Weights(1, 1, 1),
       Report(kSecond, kSecond / 2, 0, 0), "0:00:00:01:500", "00000000000000", "000000000", "0",
       "000000001"},
      {"each time loses its own sub-millisecond rest", Weights(1, 1, 1),
       Report(2 * kMilli - 1, 2 * kMilli - 1, 0, 0), "0:00:00:00:002", "00000000000000",
       "000000000", "0", "000000000"},
      {"40 days keep their day count", Weights(1, 0, 0), Report(40 * kDay, 0, 0, 0),
       "40:00:00:00:000", "00000000000000", "000000000", "0", "003456000"},
      {"I/O taken out of its pipe scale", Weights(0, 0, 2), Report(0, 0, 25, 0), "0:00:00:00:000",
       "00000000000025", "000000000", "0", "000000050"},
      {"a fractional pipe count rounds half to even", Weights(0, 0, 1), half_even_io,
       "0:00:00:00:000", "00000000000026", "000000000", "0", "000000026"},
      {"memory units round half to even", Weights(0, 0.5, 0), Report(0, 0, 0, 1001),
       "0:00:00:00:000", "00000000000000", "000001001", "500", "000000500"},
      {"units past 2^31 are kept whole", Weights(0, 0, 1), Report(0, 0, 3'000'000'000, 0),
       "0:00:00:00:000", "00003000000000", "000000000", "0", "3000000000"},
      {"a weighting past 64 bits saturates instead of giving 0", Weights(0, 0, 1e300),
       Report(0, 0, 1, 0), "0:00:00:00:000", "00000000000001", "000000000", "0",
       "9223372036854775807"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory units add up and the peak keeps its maximum from report to report, so these two cells
    // are put back to zero to make the step fresh for each case. The other three are replaced by
    // the next report.
    SetStep(1, "SSMem", "0");
    SetStep(1, "SPeakMem", "000000000");
    ASSERT_TRUE(Record(1, false, c.status, c.ponder));
    EXPECT_EQ(Step(1, "STCPU"), c.stcpu);
    EXPECT_EQ(Step(1, "SIO"), c.sio);
    EXPECT_EQ(Step(1, "SPeakMem"), c.speak_mem);
    EXPECT_EQ(Step(1, "SSMem"), c.ssmem);
    EXPECT_EQ(Step(1, "SUnits"), c.sunits);
  }
}

TEST_F(UsageAccountingTest, MemoryUnitsAddUpPerReportWhateverTheCpuTime) {
  // The CPU time rises from report to report but has weight 0, so each round adds just its 1000 KB
  // * 1 to SSMem.
  for (int report = 1; report <= 5; ++report) {
    ASSERT_TRUE(Record(1, false, Report(report * kSecond, 0, 0, 1000), Weights(0, 1, 0)));
  }
  EXPECT_EQ(Step(1, "SSMem"), "5000");
  EXPECT_EQ(Step(1, "SUnits"), "000005000");
  // CPU and I/O follow the runner's cumulative figures: the units are the
  // last base plus all memory units.
  ASSERT_TRUE(Record(1, false, Report(7 * kSecond, 0, 3, 0), Weights(1, 1, 1)));
  EXPECT_EQ(Step(1, "STCPU"), "0:00:00:07:000");
  EXPECT_EQ(Step(1, "SIO"), "00000000000003");
  // 7 CPU seconds + 3 I/O give a base of 10, and the 5000 stored memory units come on top. This
  // last report has 0 KB, so it adds no memory units of its own.
  EXPECT_EQ(Step(1, "SUnits"), "000005010");
}

TEST_F(UsageAccountingTest, PeaksKeepTheLargestReportOfStepAndTask) {
  // The largest figure stands in the middle, so neither keeping the first nor keeping the last
  // report would pass.
  for (std::int32_t mem : {200, 900, 400}) ASSERT_TRUE(Record(1, false, Report(0, 0, 0, mem)));
  EXPECT_EQ(Step(1, "SPeakMem"), "000000900");
  EXPECT_EQ(Task("PeakMem"), "000000900");
  // 500 KB is a new peak for step 2 but lies below the 900 KB that step 1 left in the task, so the
  // two peaks part ways here.
  ASSERT_TRUE(Record(2, false, Report(0, 0, 0, 500)));
  EXPECT_EQ(Step(2, "SPeakMem"), "000000500");
  EXPECT_EQ(Task("PeakMem"), "000000900");
  ASSERT_TRUE(Record(2, false, Report(0, 0, 0, 1200)));
  EXPECT_EQ(Task("PeakMem"), "000001200");
}

TEST_F(UsageAccountingTest, OnlyTheFinalReportAddsToTheTaskTotals) {
  // An interim report: its second of CPU and 10 I/O reach the step cells, but the task sums must
  // still be zero. Adding cumulative figures at every report would count the same usage
  // repeatedly.
  ASSERT_TRUE(Record(1, false, Report(kSecond, 0, 10, 0)));
  EXPECT_EQ(Task("TCPU"), "0:00:00:00:000");
  EXPECT_EQ(Task("IO"), "00000000000000");
  EXPECT_EQ(Task("Units"), "000000000");

  // Step 1 ends at 0.6 s CPU, 10 I/O, 1000 KB: units 0 + 10 + 1000.
  ASSERT_TRUE(Record(1, true, Report(600 * kMilli, 0, 10, 1000)));
  // Step 2 ends at 23:59:59.6 of CPU, 5 I/O: every field carries once.
  ASSERT_TRUE(Record(2, true, Report(kDay - 400 * kMilli, 0, 5, 0)));
  EXPECT_EQ(Step(1, "SUnits"), "000001010");
  // 86,399.6 s count as 86,399 whole seconds, and 5 I/O make 86,404.
  EXPECT_EQ(Step(2, "SUnits"), "000086404");
  // 600 ms + 86,399,600 ms = 86,400,200 ms, which is one day and 200 ms. The task keeps the
  // milliseconds that the unit weighting drops.
  EXPECT_EQ(Task("TCPU"), "1:00:00:00:200");
  EXPECT_EQ(Task("IO"), "00000000000015");
  // The sum of the two steps' final units: 1010 + 86,404.
  EXPECT_EQ(Task("Units"), "000087414");
}

struct SaturationCase {
  std::string_view name;
  std::string_view column;  // task cell before the final report
  std::string_view before;
  std::string_view after;
};

// Task sums never wrap: they keep growing past 32 bits and stop at the int64 end.
TEST_F(UsageAccountingTest, TaskSumsGrowPast32BitsAndSaturate) {
  // Every case adds 10 units, 9 I/O and 1 s. 2147483647 + 10 passes the 32-bit end unharmed, and
  // 9223372036854775800 + 10 would pass the 64-bit end, so it stops there. The 20-digit I/O text
  // is already read as the int64 maximum and stays there. The CPU case carries through every field
  // into the day count.
  const SaturationCase cases[] = {
      {"units past 2^31", "Units", "2147483647", "2147483657"},
      {"units at the end", "Units", "9223372036854775800", "9223372036854775807"},
      {"I/O wider than 64 bits", "IO", "99999999999999999999", "9223372036854775807"},
      {"CPU days past 16 bits", "TCPU", "40000:23:59:59:999", "40001:00:00:00:999"},
  };
  for (const SaturationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The other task columns still hold sums from earlier cases. That does no harm, since just the
    // column set here is compared.
    SetTask(c.column, std::string(c.before));
    SetStep(1, "SSMem", "0");
    // 1 s CPU, 9 I/O: 10 units.
    ASSERT_TRUE(Record(1, true, Report(kSecond, 0, 9, 0)));
    EXPECT_EQ(Task(c.column), c.after);
  }
}

TEST_F(UsageAccountingTest, MemoryUnitsSaturate) {
  // Five below the maximum, so 1000 KB at weight 1 would overflow. SUnits adds a base of 0 to the
  // capped figure and must end at the same value.
  SetStep(1, "SSMem", std::to_string(kMax - 5));
  ASSERT_TRUE(Record(1, false, Report(0, 0, 0, 1000)));
  EXPECT_EQ(Step(1, "SSMem"), std::to_string(kMax));
  EXPECT_EQ(Step(1, "SUnits"), std::to_string(kMax));
}

TEST_F(UsageAccountingTest, UnreadableCellsCountAsZeroAndAreRewritten) {
  // Five kinds of bad text: words, an empty cell, a symbol, a time with too few fields and an
  // exponent. Each must act as 0 and not block the report.
  SetStep(1, "SPeakMem", "lots");
  SetStep(1, "SSMem", "");
  SetTask("PeakMem", "?");
  SetTask("TCPU", "0:00");
  SetTask("Units", "1e3");
  ASSERT_TRUE(Record(1, true, Report(kSecond, 0, 0, 300)));
  EXPECT_EQ(Step(1, "SPeakMem"), "000000300");
  EXPECT_EQ(Step(1, "SSMem"), "300");
  EXPECT_EQ(Task("PeakMem"), "000000300");
  EXPECT_EQ(Task("TCPU"), "0:00:00:01:000");
  // 1 CPU second + 300 memory units on top of 0. Reading "1e3" as 1000 would give 1301, and
  // reading its leading 1 would give 302.
  EXPECT_EQ(Task("Units"), "000000301");
}

// A report that cannot be accounted leaves every row as it was.
TEST_F(UsageAccountingTest, RefusedReportsWriteNothing) {
  struct Refused {
    std::string_view name;
    int step;
    protocol::PipeStatus status;
  };
  // Each of the four figures is negative once while the rest are valid, so every check has to work
  // by itself. The fixture makes two steps, so step 3 has no row.
  const Refused cases[] = {
      {"negative user time", 1, Report(-1, 0, 0, 0)},
      {"negative kernel time", 1, Report(0, -kSecond, 0, 0)},
      {"negative I/O count", 1, Report(0, 0, -1, 0)},
      {"negative memory", 1, Report(0, 0, 0, -1)},
      {"no such step row", 3, Report(kSecond, 0, 1, 1)},
  };
  // Whole tables are compared, not single cells, so a partial write before the refusal shows up in
  // whichever column it hits.
  const auto task_rows = testing::Rows(tables_.TaskTable());
  const auto step_rows = testing::Rows(tables_.StepTable());
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as final reports, because an accepted one would change both the step row and the task
    // sums.
    EXPECT_FALSE(Record(c.step, true, c.status));
    EXPECT_EQ(testing::Rows(tables_.TaskTable()), task_rows);
    EXPECT_EQ(testing::Rows(tables_.StepTable()), step_rows);
  }
}

TEST_F(UsageAccountingTest, MissingTaskRowStillAccountsTheStep) {
  tables_.TaskTable().RemoveRow(key_);
  // The result is true although no task total can be added: the step row alone decides whether a
  // report is accepted.
  EXPECT_TRUE(Record(1, true, Report(kSecond, 0, 0, 0)));
  EXPECT_EQ(Step(1, "STCPU"), "0:00:00:01:000");
}

TEST(UsageFiguresTest, CpuTimeTextMatchesTheDurationRecordForm) {
  DurationRec rec;
  rec.wDay = 1;
  rec.wHour = 2;
  rec.wMinute = 3;
  rec.wSecond = 4;
  rec.wMilliseconds = 5;
  // Days, hours, minutes and seconds folded into 93,784 seconds, then 93,784,005 ms.
  // FormatCpuMillis and FormatTimeRec must give the same text for it, so cells written by either
  // can be parsed.
  const std::int64_t millis = (((1 * 24 + 2) * 60 + 3) * 60 + 4) * 1000 + 5;
  EXPECT_EQ(FormatCpuMillis(millis), FormatTimeRec(rec));
  EXPECT_EQ(FormatCpuMillis(0), "0:00:00:00:000");
  EXPECT_EQ(ParseCpuMillis(FormatTimeRec(rec)), millis);
  // The day field has no fixed width, so even the largest int64 count survives formatting and
  // parsing unchanged.
  EXPECT_EQ(FormatCpuMillis(kMax), "106751991167:07:12:55:807");
  EXPECT_EQ(ParseCpuMillis("106751991167:07:12:55:807"), kMax);
}

TEST(UsageFiguresTest, ParsesOnlyWellFormedFigures) {
  // Leading zeros, surrounding blanks and a minus sign are accepted; a plus sign, an inner blank
  // or an exponent makes the whole text unreadable. Too many digits are not an error: the value is
  // held at the int64 end of its sign, which the saturation of stored sums relies on.
  const std::pair<std::string_view, std::optional<std::int64_t>> counts[] = {
      {"000000042", 42},
      {" 7 ", 7},
      {"-3", -3},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"+5", std::nullopt},
      {"4 2", std::nullopt},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
  };
  for (const auto& [text, value] : counts) EXPECT_EQ(ParseCount(text), value) << text;

  // Exactly five fields are needed, neither four nor six, and a sign is refused here although
  // ParseCount takes one.
  const std::pair<std::string_view, std::optional<std::int64_t>> times[] = {
      {"0:00:00:01:500", 1500},
      {"2:00:00:00:000", 2 * 86'400'000},
      {"", std::nullopt},
      {"1:02:03:04", std::nullopt},
      {"1:02:03:04:005:6", std::nullopt},
      {"-1:00:00:00:000", std::nullopt},
      {"a:00:00:00:000", std::nullopt},
  };
  for (const auto& [text, value] : times) EXPECT_EQ(ParseCpuMillis(text), value) << text;
}

}  // namespace
}  // namespace vx::engine
