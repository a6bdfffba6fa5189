#include "runner/run_waits.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/process_tree.h"
#include "protocol/pipe_io.h"

namespace vx::runner {
namespace {

// Between two wake-ups a wait re-arms itself; nothing depends on the value.
constexpr int kPollSliceMs = 60 * 1000;

// What one round of a wait saw.
struct WakeUp {
  bool command_ready = false;  // the command pipe has data
  bool server_gone = false;    // EOF, a pipe error or SIGTERM
};

// Takes every signal that arrived; SIGTERM means the server is gone.
bool TakeSignals(int signal_fd) {
  bool terminate = false;
  signalfd_siginfo info;
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGTERM) terminate = true;
  }
  return terminate;
}

// Takes the signals that arrived, collecting ended children; true when
// SIGTERM was among them.
bool TakeSignalsAndReap(RunState& state) {
  const bool terminate = TakeSignals(state.signal_fd);
  ReapChildren(state);
  return terminate;
}

// One poll over the command pipe (for the given events; 0 watches only for
// its hang-up), the terminal, the step and the signals, and what it found;
// timeout_ms 0 only looks.
WakeUp PollOnce(RunState& state, short command_events, int timeout_ms = kPollSliceMs) {
  pollfd fds[5];
  int count = 0;
  int command_at = -1, master_at = -1, step_at = -1, signal_at = -1, job_at = -1;
  if (state.command_fd >= 0 && !state.link_lost) {
    command_at = count;
    fds[count++] = {state.command_fd, command_events, 0};
  }
  if (state.console.MasterFd() >= 0) {
    master_at = count;
    fds[count++] = {state.console.MasterFd(), POLLIN, 0};
  }
  if (state.step.pidfd >= 0 && !state.step_reaped) {
    step_at = count;
    fds[count++] = {state.step.pidfd, POLLIN, 0};
  }
  if (state.signal_fd >= 0) {
    signal_at = count;
    fds[count++] = {state.signal_fd, POLLIN, 0};
  }
  // The job's events are taken as they come, before the kernel's buffer
  // for them fills.
  if (state.job != nullptr && state.job->EventsFd() >= 0) {
    job_at = count;
    fds[count++] = {state.job->EventsFd(), POLLIN, 0};
  }

  WakeUp wake;
  const int ready = ::poll(fds, count, timeout_ms);
  if (ready < 0) {
    if (errno != EINTR && errno != EAGAIN) wake.server_gone = true;  // the poll itself is broken
    return wake;
  }
  // A waiting command goes before the step's output, which stays in the
  // terminal until the command is answered: a command waits for at most the
  // slice of output being drained when it came.
  const bool command_waiting = command_at >= 0 && (fds[command_at].revents & POLLIN) != 0;
  if (master_at >= 0 && fds[master_at].revents != 0 && !command_waiting) state.console.Drain();
  if (job_at >= 0 && fds[job_at].revents != 0) state.job->TakeEvents();
  if (signal_at >= 0 && fds[signal_at].revents != 0 && TakeSignalsAndReap(state)) {
    wake.server_gone = true;
  }
  if (step_at >= 0 && fds[step_at].revents != 0) {
    ReapChildren(state);
    // A readable pidfd means the step has ended; should its status have gone
    // elsewhere, the wait must still not spin on it.
    if (!state.step_reaped) {
      state.step_reaped = true;
      state.step_ended = state.clock->Now();
    }
  }
  if (command_waiting) {
    wake.command_ready = true;
  } else if (command_at >= 0 && (fds[command_at].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    wake.server_gone = true;
  }
  return wake;
}

}  // namespace

int OpenRunnerSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return -1;
  return ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

void ReapChildren(RunState& state) {
  for (;;) {
    // A look first, without reaping: once reaped, the process's stat (and
    // with it the start time that names it) is gone.
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid <= 0) return;
    ProcessStat process;
    const bool named = state.job != nullptr && ReadProcessStat(ended.si_pid, &process);
    int status = 0;
    std::int64_t peak_kb = 0;
    if (!ReapChild(ended.si_pid, &status, &peak_kb)) return;
    const pid_t pid = ended.si_pid;
    if (named) state.job->NoteReaped(pid, process.start_time, peak_kb);
    if (pid == state.step.pid && !state.step_reaped) {
      state.step_reaped = true;
      state.step_wait_status = status;
      state.step_ended = state.clock->Now();
    }
  }
}

int PollStepEnded(RunState& state) {
  if (!state.step_reaped) ReapChildren(state);
  return state.step_reaped ? 0 : kWaitTimeout;
}

bool SigpipeIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool ServerGone(RunState& state) {
  if (!state.link_lost && PollOnce(state, 0, 0).server_gone) state.link_lost = true;
  return state.link_lost;
}

bool WriteAnswerBytes(RunState& state, std::span<const std::uint8_t> bytes) {
  // A write of at most PIPE_BUF bytes is whole or nothing, so a write that
  // finds no room has written nothing and is simply tried again.
  constexpr std::size_t kPiece = std::min<std::size_t>(PIPE_BUF, protocol::kTextPieceSize);
  std::size_t sent = 0;
  while (sent < bytes.size() && !state.link_lost) {
    pollfd fds[] = {{state.answer_fd, POLLOUT, 0},
                    {state.console.MasterFd(), POLLIN, 0},
                    {state.signal_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, kPollSliceMs);  // negative descriptors are left out
    if (ready < 0) {
      if (errno != EINTR && errno != EAGAIN) state.link_lost = true;  // the poll itself is broken
      continue;
    }
    // The console is drained while the answer waits for room; an answer
    // that can go goes before more of the step's output.
    if (fds[1].revents != 0 && (fds[0].revents & POLLOUT) == 0) state.console.Drain();
    if (fds[2].revents != 0 && TakeSignalsAndReap(state)) state.link_lost = true;
    if (fds[0].revents & (POLLERR | POLLNVAL)) state.link_lost = true;
    if (state.link_lost || !(fds[0].revents & POLLOUT)) continue;
    const std::span<const std::uint8_t> piece =
        bytes.subspan(sent, std::min(kPiece, bytes.size() - sent));
    if (state.sigpipe_ignored) {
      // The poll found room, so the write takes the piece whole and at once;
      // a server that has closed its end fails it with EPIPE.
      const ssize_t written = ::write(state.answer_fd, piece.data(), piece.size());
      if (written > 0) {
        sent += static_cast<std::size_t>(written);
      } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
        state.link_lost = true;
      }
      continue;
    }
    const protocol::IoStatus status = protocol::WriteAll(
        state.answer_fd, piece, protocol::DeadlineAfter(std::chrono::milliseconds(0)));
    if (status.ok()) {
      sent += piece.size();
    } else if (status.code != protocol::IoStatus::kTimeout) {
      state.link_lost = true;  // EPIPE: the server has closed its end
    }
  }
  return !state.link_lost;
}

bool WaitForCommand(RunState& state) {
  while (!state.link_lost) {
    const WakeUp wake = PollOnce(state, POLLIN);
    if (wake.command_ready) return true;
    if (wake.server_gone) state.link_lost = true;
  }
  return false;
}

void EndStepNow(RunState& state, StepJob& job) {
  job.Terminate();
  // The step itself too, should it have left its group: it is an unreaped
  // child, so its pid cannot belong to anyone else yet.
  if (state.step.pid > 0 && !state.step_reaped) ::kill(state.step.pid, SIGKILL);
}

void WaitForStepEnd(RunState& state, StepJob& job) {
  while (state.step.pid > 0 && PollStepEnded(state) != 0) {
    if (state.link_lost && !state.step_killed) {
      // Nobody is left to say "END " or KILL: the step must not run on
      // unsupervised.
      state.lost_kill_given = true;
      state.step_killed = true;
      EndStepNow(state, job);
    }
    if (PollOnce(state, 0).server_gone) state.link_lost = true;
  }
}

}  // namespace vx::runner
