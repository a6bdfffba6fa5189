#include "store/queue_records.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/random_source.h"
#include "support/sample_queue.h"

namespace vx {
namespace {

using testing::Rows;

// The same numbers on every machine and library: a linear congruential
// generator, so that enciphered values can be pinned byte for byte.
class FixedRandom final : public RandomSource {
 public:
  std::uint32_t Uniform(std::uint32_t lo, std::uint32_t hi) override {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return lo + static_cast<std::uint32_t>(state_ >> 33) % (hi - lo + 1);
  }

 private:
  std::uint64_t state_ = 1;
};

VxList TableWith(const char* name, const std::vector<const char*>& columns) {
  VxList table(name);
  for (const char* column : columns) table.AddColumn(ListColumn{column, column, "1"});
  return table;
}

// Two tasks of one step each, with a few columns: a password that is
// enciphered and one that is not, values with every kind of line break,
// and an environment with and without text.
struct SmallQueue {
  SmallQueue() {
    tasks.AddRow("000001-A", "A",
                 std::vector<std::string>{"000001", "0A0B0C0D0E0F10",
                                          "a\rb\nc\x1a"
                                          "d\r\ne"});
    tasks.AddRow("000002-B", "B", std::vector<std::string>{"000002", "xyz", ""});
    steps.AddRow("000001-A-Step1", "Step 0001",
                 std::vector<std::string>{"echo <1>", "PATH=/bin\r\nX=1\x1a", "000001-A"});
    steps.AddRow("000002-B-Step1", "Step 0001", std::vector<std::string>{"", "", "000002-B"});
  }
  VxList tasks = TableWith("Tasks", {"TaskName", "ID", "Password", "Note"});
  VxList steps = TableWith("Steps", {"StepName", "Command", "Environ", "Parent"});
};

constexpr char kTasksText[] =
    "<TASK>\r\n"
    "\t<KEY>000001-A</KEY>\r\n"
    "\t<TASKNAME>A</TASKNAME>\r\n"
    "\t<ID>000001</ID>\r\n"
    "\t<EPASS>npakyXUiLK1gi06rhKYsRlMZ</EPASS>\r\n"
    "\t<NOTE>a\x01"
    "b\x01"
    "c\x01"
    "d\x01"
    "e</NOTE>\r\n"
    "</TASK>\r\n"
    "<TASK>\r\n"
    "\t<KEY>000002-B</KEY>\r\n"
    "\t<TASKNAME>B</TASKNAME>\r\n"
    "\t<ID>000002</ID>\r\n"
    "\t<PASSWORD>xyz</PASSWORD>\r\n"
    "\t<NOTE></NOTE>\r\n"
    "</TASK>\r\n";

constexpr char kStepsText[] =
    "<STEP>\r\n"
    "\t<KEY>000001-A-Step1</KEY>\r\n"
    "\t<STEPNAME>Step 0001</STEPNAME>\r\n"
    "\t<COMMAND>echo <1></COMMAND>\r\n"
    "\t<EENV>YWTTw83iUasf*Lby*haJ=hg9IsvvHFWqKWsTjxQ</EENV>\r\n"
    "\t<PARENT>000001-A</PARENT>\r\n"
    "</STEP>\r\n"
    "<STEP>\r\n"
    "\t<KEY>000002-B-Step1</KEY>\r\n"
    "\t<STEPNAME>Step 0001</STEPNAME>\r\n"
    "\t<COMMAND></COMMAND>\r\n"
    "\t<EENV>fbK7VhutrTzHsVRpzH</EENV>\r\n"
    "\t<PARENT>000002-B</PARENT>\r\n"
    "</STEP>\r\n";

TEST(QueueRecordsTest, TextOfTheTablesIsPinnedByteForByte) {
  SmallQueue queue;
  FixedRandom random;
  // The steps first, as a save draws its salts.
  EXPECT_EQ(BuildRecordsText(queue.steps, RecordKind::kStep, random), kStepsText);
  EXPECT_EQ(BuildRecordsText(queue.tasks, RecordKind::kTask, random), kTasksText);
}

TEST(QueueRecordsTest, PinnedTextReadsBackIntoTheTables) {
  SmallQueue loaded;
  loaded.tasks.ClearRows();
  loaded.steps.ClearRows();
  ReadRecordsText(kTasksText, RecordKind::kTask, loaded.tasks);
  ReadRecordsText(kStepsText, RecordKind::kStep, loaded.steps);
  SmallQueue saved;
  // Line breaks of other cells come back as CR LF; the enciphered
  // environment carries its bytes as they are.
  saved.tasks.SetCell("000001-A", "Note", "a\r\nb\r\nc\r\nd\r\ne");
  EXPECT_EQ(Rows(loaded.tasks), Rows(saved.tasks));
  EXPECT_EQ(Rows(loaded.steps), Rows(saved.steps));
}

}  // namespace
}  // namespace vx
