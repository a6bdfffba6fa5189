// The runner's waits. The runner has one thread; whenever it waits, for a
// command or for the step's end, it keeps moving the step's output from the
// terminal into the console (a terminal that nobody reads stops the step
// after a few kilobytes), a slice (one Console::Drain) at a time and never
// while a command waits or an answer could be written; it collects ended
// children, and it notices when the server is gone: end of file or an error
// on the command pipe, or SIGTERM (sent when the server dies).
#pragma once

#include <cstdint>
#include <span>

#include "runner/run_state.h"
#include "runner/runner_hooks.h"

namespace vx::runner {

// Blocks SIGTERM and SIGCHLD for the runner and returns a descriptor on
// which they arrive instead (-1 on failure); the step starts with them
// unblocked again.
int OpenRunnerSignals();

// Collects every ended child of the runner; the step's end and its time go
// into the run state.
void ReapChildren(RunState& state);

// The wait with time-out 0: 0 when the step has ended, kWaitTimeout while it
// runs.
int PollStepEnded(RunState& state);

// Waits until a command can be read. False when the server is gone; the run
// state then records the loss.
bool WaitForCommand(RunState& state);

// True when this process ignores SIGPIPE (VxJob does from its start), so
// that an answer can be written without keeping SIGPIPE off around it.
bool SigpipeIgnored();

// Looks, without waiting, whether the server is gone (its command pipe hung
// up or failed, or SIGTERM came); the run state records the loss.
bool ServerGone(RunState& state);

// Writes bytes to the answer pipe, waiting as long as the server takes to
// make room while the console is kept drained. Only a broken pipe, a pipe
// error or SIGTERM mean the server is gone: false then, and the run state
// records the loss.
bool WriteAnswerBytes(RunState& state, std::span<const std::uint8_t> bytes);

// Ends the step's job and the step program itself.
void EndStepNow(RunState& state, StepJob& job);

// Waits without a time limit until the step has ended. Commands are not read
// meanwhile; should the server go, the job is ended and the run marked as
// killed, so the wait ends with the step.
void WaitForStepEnd(RunState& state, StepJob& job);

}  // namespace vx::runner
