#include "store/queue_records.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/random_source.h"
#include "store/vx_error.h"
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

// The rows of text read whole, or its error's description.
std::string ReadWhole(std::string_view text, VxList& table) {
  try {
    ReadRecordsText(text, RecordKind::kTask, table);
  } catch (const VxError& error) {
    return error.description();
  }
  return "";
}

// The same with text given a piece of piece_size bytes at a time.
std::string ReadInPieces(std::string_view text, std::size_t piece_size, VxList& table) {
  try {
    RecordsTextReader reader(RecordKind::kTask, table);
    for (std::size_t at = 0; at < text.size(); at += piece_size) {
      reader.Add(text.substr(at, piece_size));
    }
    reader.Finish();
  } catch (const VxError& error) {
    return error.description();
  }
  return "";
}

TEST(QueueRecordsTest, TextGivenInPiecesReadsAsTheWholeText) {
  const std::string text = kTasksText;
  const std::string second = text.substr(text.find("</TASK>\r\n") + 9);
  const std::string texts[] = {
      text,
      text.substr(0, text.size() - 9),                  // closing line missing at the end
      text.substr(0, text.size() - 2),                  // no line break at the end
      text.substr(0, text.size() - second.size() + 9),  // a record cut short
      text + "\r\n",                                    // an empty line at the end
      text + second,                                    // a key twice
      text.substr(0, text.size() - second.size()) + "<TASX>" + second.substr(6),
  };
  for (const std::string& whole : texts) {
    SmallQueue expected;
    expected.tasks.ClearRows();
    const std::string error = ReadWhole(whole, expected.tasks);
    for (const std::size_t piece_size : {1, 2, 9, 64, 1000}) {
      SCOPED_TRACE(whole + " in pieces of " + std::to_string(piece_size));
      SmallQueue loaded;
      loaded.tasks.ClearRows();
      EXPECT_EQ(ReadInPieces(whole, piece_size, loaded.tasks), error);
      EXPECT_EQ(Rows(loaded.tasks), Rows(expected.tasks));
    }
  }
}

TEST(QueueRecordsTest, TextIsWrittenInPiecesOfWholeRecords) {
  SmallQueue queue;
  for (int n = 3; n <= 3000; ++n) {
    const std::string key = std::to_string(n);
    queue.tasks.AddRow(key, "T", std::vector<std::string>{key, "", std::string(200, 'n')});
  }
  queue.tasks.SetCell("000001-A", "Note", "no line breaks, which would come back as CR LF");
  // One record larger than a piece goes out alone.
  queue.tasks.SetCell("1500", "Note", std::string(kRecordsPieceSize + 1, 'x'));
  FixedRandom random;
  std::vector<std::string> pieces;
  WriteRecordsText(queue.tasks, RecordKind::kTask, random, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  ASSERT_GT(pieces.size(), 3u);
  std::string whole;
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(piece.starts_with("<TASK>\r\n"));
    EXPECT_TRUE(piece.ends_with("</TASK>\r\n"));
    const bool one_record = piece.find("<TASK>", 1) == std::string::npos;
    EXPECT_TRUE(piece.size() <= kRecordsPieceSize || one_record) << piece.size();
    whole += piece;
  }
  SmallQueue loaded;
  loaded.tasks.ClearRows();
  ReadRecordsText(whole, RecordKind::kTask, loaded.tasks);
  EXPECT_TRUE(Rows(loaded.tasks) == Rows(queue.tasks));

  int calls = 0;
  WriteRecordsText(queue.tasks, RecordKind::kTask, random, [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vx
