// The runner's side of the pipe link: reading the start and the commands,
// writing the answers, what each command word does while the step runs, and
// the polls with which the runner's own file checks keep answering.
//
// The rule that holds it together: exactly one answer for every command read,
// and none unasked (the start reply apart). When the server is gone (end of
// file or an error on either pipe, or SIGTERM) the runner acts as if it had
// read KILL and then "END " for every further read, so it ends its step,
// cleans up and exits instead of acting on a stale command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secret_wipe.h"
#include "protocol/pipe_records.h"
#include "runner/run_state.h"
#include "runner/runner_hooks.h"

namespace vx::runner {

// How long the start exchange may take to arrive.
inline constexpr std::chrono::milliseconds kStartTimeout{30000};
// How long the rest of a command may take once its first byte is there.
inline constexpr std::chrono::milliseconds kCommandTimeout{10000};

// Writes the first length bytes of text as answer bytes in pieces of 4096,
// for as long as the server takes to read them: the number of bytes written,
// or -EPIPE when the server is gone.
int WritePipeText(RunState& state, std::int32_t length, std::string_view text);

// The start record's password block, held apart from the record until the
// logon; zeroed when it goes out of scope.
using PasswordBlock = SecretBytes<protocol::kPasswordBlockSize>;

// Reads the start record and the texts it announces into the run state,
// within kStartTimeout; false when they did not arrive whole. The password
// block goes only into *password_block: the record's copy, and every other,
// is zeroed. A first byte of the environment text below a blank becomes the
// entry delimiter and leaves the text.
bool ReadStartRecord(RunState& state, PasswordBlock* password_block);

// Writes the one start reply ("Started ").
void SendStartReply(RunState& state);

// Writes the answer: the status record with the run's RC, mark and phase, and
// the status message when the run is final and the message is not empty.
void SendStatusRecord(RunState& state);

// Reads the next command into state.command, waiting as long as it takes
// while the console is kept drained; a lost server yields KILL, then "END ".
void ReadPipeCommand(RunState& state);

// Appends the line for a STOP, STRT or KILL of the step to the status message.
void AppendTaskLine(RunState& state, std::string_view what);

// What a step-running command asks of the command loop.
enum class LoopAction {
  kNext,   // read the next command
  kLeave,  // "END " or KILL: the loop is over
};

// Carries out the command in state.command while the step runs and answers it.
LoopAction HandleStepCommand(RunState& state, RunnerServices& services);

// Answers every command with the final record until "END ", which moves the
// run to phase 5 and is answered the same way.
void AnswerUntilEnd(RunState& state);

// What a look at the command pipe found.
enum class PeekResult {
  kFailed,   // the pipe could not be looked at; nothing answered
  kNothing,  // no command waiting
  kKilled,   // KILL was read (also after a STOP hold); the caller answers it
  kPending,  // another command was read; the caller answers it
};

// Takes a waiting command, if any. STOP holds the runner: it and every
// further command are answered with the record as it stands (phase 1 and
// "WAIT" before the step) until STRT, KILL or "END " arrives; PRTY changes
// the priority the step will start with.
PeekResult PeekPipeCommand(RunState& state);

// Called by a file check before each chunk it reads: counts the chunk's
// kilobytes and, every poll_every_chunks chunks, answers a waiting command
// (after a STRT the check goes on). False when a KILL came and the file
// check must stop.
bool AccountIoAndPollPipe(RunState& state, std::int64_t bytes_read);

// The chunk size and poll interval of the file checks from SBS, and the
// normalised MLS and MSFS, into the run state.
void SetFileCheckLimits(RunState& state);

}  // namespace vx::runner
