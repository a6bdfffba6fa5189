/*
 * Sends strings through real pipes, writing and then reading on one thread. A write is thus
 * finished before its read begins, so each text has to fit the pipe's buffer, which 8193 bytes do
 * on Linux.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "engine/runner_link.h"

namespace vx::engine {
namespace {

using std::chrono::milliseconds;

struct PipeStringCase {
  std::string_view name;
  std::int32_t length;
  std::string text;
  // Result expected of the write, and then the length asked of the read: length 10 with the text
  // "abc" gives 3.
  std::int32_t written;
  std::string arrived;
};

TEST(PipeStringTest, WritesAndReadsInPieces) {
  const PipeStringCase cases[] = {
      {"nothing", 0, "abc", 0, ""},
      {"first bytes of the text", 2, "abc", 2, "ab"},
      {"length beyond the text", 10, "abc", 3, "abc"},
      {"three pieces", 8193, std::string(8193, 'p'), 8193, std::string(8193, 'p')},
  };
  for (const PipeStringCase& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const auto soon = protocol::DeadlineAfter(milliseconds(5000));
    EXPECT_EQ(WritePipeString(fds[1], c.length, c.text, soon), c.written);
    std::string text = "stale";
    EXPECT_EQ(ReadPipeString(fds[0], c.written, &text, soon), c.written);
    EXPECT_EQ(text, c.arrived);
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(PipeStringTest, FailuresAreNegatedErrorCodes) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const auto soon = protocol::DeadlineAfter(milliseconds(50));
  std::string text;
  EXPECT_EQ(ReadPipeString(fds[0], 5, &text, soon), -ETIMEDOUT);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  // The first read used up the deadline, yet the three waiting bytes and the closed end are still
  // reported as -EPIPE.
  EXPECT_EQ(ReadPipeString(fds[0], 5, &text, soon), -EPIPE);
  EXPECT_EQ(text, "");
  close(fds[0]);

  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  EXPECT_EQ(WritePipeString(fds[1], 3, "abc", soon), -EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace vx::engine
