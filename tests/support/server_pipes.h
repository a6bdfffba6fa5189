// Pipes that stand in for the server's end of a run's link, for tests that
// drive the runner's pipe work in-process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "runner/run_state.h"

namespace vx::testing {

// Gives the run a command pipe and an answer pipe; the test writes commands
// into *server_commands and reads answers from *server_answers. The caller
// closes all four descriptors.
inline void ConnectToTestServer(runner::RunState& state, int* server_commands,
                                int* server_answers) {
  int commands[2], answers[2];
  EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  state.command_fd = commands[0];
  *server_commands = commands[1];
  *server_answers = answers[0];
  state.answer_fd = answers[1];
}

}  // namespace vx::testing
