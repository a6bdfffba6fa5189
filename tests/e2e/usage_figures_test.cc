// The usage figures a user reads through the real server are never less
// than what the runner measured: a step too short for any sample still
// shows its memory, and every process it started is counted.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

using UsageFiguresTest = ServerTest;

// The digits of a figure shown with digit grouping ("12,345 KB").
long long DigitsOf(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits.empty() ? -1 : std::stoll(digits);
}

TEST_F(UsageFiguresTest, AShortStepShowsItsPeakMemoryAndEveryProcess) {
  StartServer();
  Drop({.name = "Short", .commands = {Shell("for i in 1 2 3 4 5 6 7 8 9 10; do /bin/true; done")}});
  const QueueSnapshot queue = WaitForStatus({"Short"}, "Complete");
  const std::string key = queue.KeyOf("Short");
  ASSERT_FALSE(key.empty());
  const std::string rf = queue.Cell(key, "RF");

  // The step's own report: its largest process's peak, and the shell with
  // its ten children (the server's runner is root).
  const std::string console = ReadBytes(rf + "/Step1.txt");
  std::smatch report;
  ASSERT_TRUE(
      std::regex_search(console, report, std::regex("PeakMemory ([0-9]+) \\| Processes ([0-9]+)")))
      << console;
  const long long measured_kb = std::stoll(report[1]);
  EXPECT_GT(measured_kb, 0);
  EXPECT_EQ(std::stoll(report[2]), 11) << console;

  // What the server accounted and shows holds at least that peak.
  EXPECT_GE(DigitsOf(queue.StepCell(key, 1, "SPeakMem")), measured_kb);
  EXPECT_GE(DigitsOf(queue.Cell(key, "PeakMem")), measured_kb);
  const std::string info = ReadBytes(rf + "/Info.vxi");
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(info, shown, std::regex("Peak Mem Usage\\.*: ([0-9,. ']+) KB\r\n")))
      << info;
  EXPECT_GE(DigitsOf(shown[1]), measured_kb) << info;
}

}  // namespace
}  // namespace vx::e2e
