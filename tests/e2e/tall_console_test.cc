// A step that writes a long output into the tallest console buffer the
// settings allow runs to its end as any other: the runner answers the
// server while it moves the output into the console, and the step's console
// file holds every row of the buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

using TallConsoleTest = ServerTest;

// The lines of a console file, without their CR LF.
std::vector<std::string> ConsoleLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST_F(TallConsoleTest, LongOutputInATallBufferCompletesAndKeepsEveryRow) {
  constexpr int kRows = 9999;
  constexpr int kLines = 100000;
  SetSetting("BufH", std::to_string(kRows));
  StartServer();
  Drop({.name = "Tall",
        .commands = {"/usr/bin/seq " + std::to_string(kLines)},
        .buffer_height = std::to_string(kRows)});
  const QueueSnapshot queue = WaitForStatus({"Tall"}, "Complete");
  const std::string key = queue.KeyOf("Tall");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(queue.Cell(key, "Status"), "Complete");
  EXPECT_EQ(queue.StepCell(key, 1, "StepStatus"), "Complete");

  // A row for every row of the buffer: the output's last numbers, then the
  // step's report.
  const std::vector<std::string> lines =
      ConsoleLines(ReadBytes(queue.Cell(key, "RF") + "/Step1.txt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRows));
  std::size_t last = 0;
  while (last < lines.size() && lines[last] != std::to_string(kLines)) ++last;
  ASSERT_LT(last, lines.size()) << "the output's last line is missing";
  for (std::size_t i = 0; i <= last; ++i) {
    ASSERT_EQ(lines[i], std::to_string(kLines - static_cast<int>(last - i))) << "row " << i;
  }
}

}  // namespace
}  // namespace vx::e2e
