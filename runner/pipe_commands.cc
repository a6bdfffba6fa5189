#include "runner/pipe_commands.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "protocol/pipe_io.h"
#include "runner/run_waits.h"
#include "runner/step_report.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

using protocol::DeadlineAfter;
using protocol::IoStatus;
using protocol::RunnerPhase;

bool Is(const protocol::PipeCommand& command, std::string_view word) { return command.cmd == word; }

// The command that stands in for a server that is gone: KILL once, then
// "END " for every further read.
void SubstituteLostServer(RunState& state) {
  state.link_lost = true;
  const std::string_view word =
      state.lost_kill_given ? protocol::kCommandEnd : protocol::kCommandKill;
  state.lost_kill_given = true;
  state.command = protocol::PipeCommand{std::string(word), 0};
}

// The answer of phases 1 and 3 (and of the STOP hold): the record as it
// stands, with the last wait result and no message.
void AnswerDuringFileCheck(RunState& state) {
  state.status.wait_code = state.last_wait_result;
  state.status.message.clear();
  SendStatusRecord(state);
}

// An environment text that begins with a byte below a blank names with it
// the delimiter of its SET entries; the byte is no part of the entries.
void TakeEntryDelimiter(std::string* environ_text, char* delimiter) {
  if (environ_text->empty() || static_cast<unsigned char>((*environ_text)[0]) >= 32) return;
  *delimiter = (*environ_text)[0];
  environ_text->erase(0, 1);
}

// DIAG: the console text into DIAG<n>.txt of the run folder.
void WriteDiagnosticFile(RunState& state) {
  state.diag_number = state.command.arg >= 0 ? state.command.arg : state.diag_number + 1;
  if (TrimField(state.record.output_file).empty()) return;
  const std::string folder = RunFolderPath(state);
  if (folder.empty()) return;
  // A snapshot should show what the step has written so far; the terminal
  // hands its bytes on a moment after the step wrote them.
  state.console.DrainUntilQuiet(10, 200);
  DumpConsoleForTask(state, folder + "DIAG" + std::to_string(state.diag_number) + ".txt");
}

}  // namespace

int WritePipeText(RunState& state, std::int32_t length, std::string_view text) {
  if (length <= 0) return 0;
  const std::string_view whole = text.substr(0, static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < whole.size(); at += protocol::kTextPieceSize) {
    const std::string_view piece = whole.substr(at, protocol::kTextPieceSize);
    const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(piece.data()),
                                              piece.size()};
    if (!WriteAnswerBytes(state, bytes)) return -EPIPE;
  }
  return static_cast<int>(whole.size());
}

bool ReadStartRecord(RunState& state, PasswordBlock* password_block) {
  const IoStatus status =
      protocol::ReadStartExchange(state.command_fd, DeadlineAfter(kStartTimeout), &state.record);
  if (!status.ok()) return false;
  password_block->bytes() = state.record.password_block;
  WipeBytes(&state.record.password_block);
  TakeEntryDelimiter(&state.record.environ_text, &state.entry_delimiter);
  return true;
}

void SendStartReply(RunState& state) {
  // "Started ", code 0, no process info.
  WriteAnswerBytes(state, protocol::Encode(protocol::StepStartReply{}));
}

void SendStatusRecord(RunState& state) {
  state.status.step_rc = state.result_rc;
  state.status.run_mark = std::string(1, state.run_mark);
  state.status.started = 1;
  state.status.phase = state.phase;
  state.status.io_count = state.io_count * protocol::kCountScale;
  if (state.link_lost) return;  // an answer nobody can read
  protocol::PipeStatus answer = state.status;
  if (!state.final_stage) answer.message.clear();
  answer = protocol::FitStatusMessage(std::move(answer));
  // A server that is slow to read is waited for; only a server that is gone
  // ends the answer (and the run state records that).
  if (WriteAnswerBytes(state, protocol::Encode(answer))) {
    WritePipeText(state, static_cast<std::int32_t>(answer.message.size()), answer.message);
  }
}

void ReadPipeCommand(RunState& state) {
  if (state.link_lost || !WaitForCommand(state)) return SubstituteLostServer(state);
  const IoStatus status =
      protocol::ReadCommand(state.command_fd, DeadlineAfter(kCommandTimeout), &state.command);
  // A command cut short leaves the link out of step for good.
  if (!status.ok()) SubstituteLostServer(state);
}

void AppendTaskLine(RunState& state, std::string_view what) {
  state.before_step_message += "\r\n***** Task #" + std::to_string(state.step.pid) + " " +
                               std::string(what) + " on user request *****\r\n";
}

LoopAction HandleStepCommand(RunState& state, RunnerServices& services) {
  const protocol::PipeCommand& command = state.command;
  const char* task_line = nullptr;
  LoopAction action = LoopAction::kNext;
  if (Is(command, protocol::kCommandStat)) {
    state.command_code = 1;
  } else if (Is(command, protocol::kCommandEnd)) {
    state.command_code = 998;
    action = LoopAction::kLeave;
  } else if (Is(command, protocol::kCommandStop)) {
    state.command_code = services.job->Suspend();
    task_line = "HOLDED";
  } else if (Is(command, protocol::kCommandResume)) {
    state.command_code = services.job->Resume();
    task_line = "RESUMED";
  } else if (Is(command, protocol::kCommandKill)) {
    services.capture->CaptureFinalPictures(state, true);
    state.capture_interval = -1;
    // Measured while the processes live: once reaped, the kernel's peak of
    // a child includes the runner's own size from before its exec.
    (void)services.usage->Measure(state);
    // The exit code in Arg cannot be imposed on a killed process here.
    EndStepNow(state, *services.job);
    state.command_code = 999;
    task_line = "KILLED";
    action = LoopAction::kLeave;
  } else if (Is(command, protocol::kCommandPriority)) {
    services.priority->SetPriority(state.step.pid, command.arg);
  } else if (Is(command, protocol::kCommandGetPriority)) {
    state.command.arg = services.priority->GetPriority(state.step.pid, command.arg);
  } else if (Is(command, protocol::kCommandDiag)) {
    WriteDiagnosticFile(state);
  } else {
    state.command_code = 9;
  }
  ReportStepStatus(state, services);
  if (Is(command, protocol::kCommandKill)) state.step_killed = true;
  if (task_line != nullptr) AppendTaskLine(state, task_line);
  if (action == LoopAction::kNext) services.capture->TestTriggerFile(state);
  return action;
}

void AnswerUntilEnd(RunState& state) {
  for (;;) {
    ReadPipeCommand(state);
    const bool end = Is(state.command, protocol::kCommandEnd);
    if (end) state.phase = RunnerPhase::kEnding;
    SendStatusRecord(state);
    if (end) return;
  }
}

PeekResult PeekPipeCommand(RunState& state) {
  if (state.link_lost) {
    SubstituteLostServer(state);
  } else {
    pollfd entry{state.command_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0) return errno == EINTR ? PeekResult::kNothing : PeekResult::kFailed;
    int waiting = 0;
    if (ready > 0 && (entry.revents & POLLIN) &&
        ::ioctl(state.command_fd, FIONREAD, &waiting) != 0) {
      return PeekResult::kFailed;
    }
    if (waiting < 1) {
      if (ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        SubstituteLostServer(state);  // the server is gone: stop the check
      } else {
        return PeekResult::kNothing;
      }
    } else {
      const IoStatus status =
          protocol::ReadCommand(state.command_fd, DeadlineAfter(kCommandTimeout), &state.command);
      if (!status.ok()) SubstituteLostServer(state);
    }
  }

  if (Is(state.command, protocol::kCommandStop)) {
    // The hold: the runner answers and reads on until the server lets go.
    while (!Is(state.command, protocol::kCommandEnd) &&
           !Is(state.command, protocol::kCommandKill) &&
           !Is(state.command, protocol::kCommandResume)) {
      AnswerDuringFileCheck(state);
      ReadPipeCommand(state);
      if (Is(state.command, protocol::kCommandPriority))
        state.record.cpu_priority = state.command.arg;
    }
  }
  if (Is(state.command, protocol::kCommandKill)) return PeekResult::kKilled;
  if (Is(state.command, protocol::kCommandPriority)) state.record.cpu_priority = state.command.arg;
  return PeekResult::kPending;
}

bool AccountIoAndPollPipe(RunState& state, std::int64_t bytes_read) {
  const std::int64_t kb = bytes_read / 1024 + (bytes_read % 1024 != 0 ? 1 : 0);
  state.file_check_kb += kb;
  state.io_count += kb;
  state.chunk_count += 1;
  if (state.chunk_count % state.poll_every_chunks != 0) return true;
  switch (PeekPipeCommand(state)) {
    case PeekResult::kFailed:
    case PeekResult::kNothing:
      return true;
    case PeekResult::kKilled:
      state.killed_during_checks = true;
      AnswerDuringFileCheck(state);
      return false;
    case PeekResult::kPending:
      if (Is(state.command, protocol::kCommandEnd)) state.end_taken_during_checks = true;
      AnswerDuringFileCheck(state);
      return true;
  }
  return true;
}

void SetFileCheckLimits(RunState& state) {
  const std::int32_t sbs = state.record.sbs;
  state.chunk_size = (sbs >= 1024 && sbs <= 65536) ? (sbs + 1023) / 1024 * 1024 : 4096;
  state.poll_every_chunks = 131072 / state.chunk_size;
  state.mls = state.record.mls < 80 ? 256 : state.record.mls;
  state.msfs = state.record.msfs < 80 ? 0 : state.record.msfs;
}

}  // namespace vx::runner
