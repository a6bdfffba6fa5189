// A stand-in for the job runner that plays one scripted behaviour on its
// pipes, so that the server's side of the link meets runners that answer,
// lag, break or lie. FAKE_VXJOB_MODE names the behaviour (normal when
// unset). A lagging runner holds its answer until the test creates the file
// FAKE_VXJOB_RELEASE, and deletes that file once the answer is written: a
// test decides when an answer is late, however fast the machine is.
//
// Every answer carries the start record's TaskNo as StepRC, the number of
// commands answered so far (this one included) as UserTime and, in mode
// "orphan", the pid of the process it left behind as KernelTime, and the Arg
// of the last PRTY as MemKB. The final
// message is the command text, after the kill note when a KILL came.
//
// With FAKE_VXJOB_ON_COMMAND set, the runner creates that file as soon as a
// command reaches it, before it answers: another runner's held answer can
// wait for this one's command.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/pipe_io.h"
#include "protocol/pipe_records.h"

extern char** environ;

namespace {

using namespace vx::protocol;

enum class Mode {
  kNormal,           // obeys the protocol
  kSplit,            // writes every answer one byte at a time
  kLate,             // holds its answer number FAKE_VXJOB_HELD_ANSWER (1 when unset)
  kExitMidAnswer,    // answers once, then ends halfway through the second answer
  kNeverReads,       // reads nothing at all
  kIgnoresCommands,  // starts, then reads no command
  kHugeTextLen,      // announces a message of 2^31-1 bytes
  kNegativeTextLen,  // announces a message of -1 bytes
  kSlow,             // holds every answer
  kProbe,            // finished at once; its final message describes its process
  kStaysAfterEnd,    // does not end after its final answer
  kLeavesOrphan,     // starts a process of its own group that outlives it
  kCannotSuspend,    // answers STOP and STRT with a failure code
  kCheckingFiles,    // stays in its before-step file checks (phase 1, "WAIT")
};

struct ModeName {
  std::string_view name;
  Mode mode;
};

constexpr ModeName kModes[] = {
    {"normal", Mode::kNormal},
    {"split", Mode::kSplit},
    {"late", Mode::kLate},
    {"exit-mid-answer", Mode::kExitMidAnswer},
    {"never-reads", Mode::kNeverReads},
    {"ignores-commands", Mode::kIgnoresCommands},
    {"huge-textlen", Mode::kHugeTextLen},
    {"negative-textlen", Mode::kNegativeTextLen},
    {"slow", Mode::kSlow},
    {"probe", Mode::kProbe},
    {"stays-after-end", Mode::kStaysAfterEnd},
    {"orphan", Mode::kLeavesOrphan},
    {"cannot-suspend", Mode::kCannotSuspend},
    {"checking-files", Mode::kCheckingFiles},
};

Mode ModeFromEnvironment() {
  const char* name = std::getenv("FAKE_VXJOB_MODE");
  if (name == nullptr) return Mode::kNormal;
  for (const ModeName& entry : kModes) {
    if (entry.name == name) return entry.mode;
  }
  std::_Exit(2);
}

Deadline Never() { return Deadline::max(); }

[[noreturn]] void WaitToBeKilled() {
  for (;;) pause();
}

// The release file of held answers; the runner waits for ever without one.
std::string ReleasePath() {
  const char* path = std::getenv("FAKE_VXJOB_RELEASE");
  return path != nullptr ? path : "";
}

// Waits until the test releases the held answer.
void AwaitRelease(const std::string& release) {
  while (release.empty() || access(release.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// "Name=hex" of a mask line of /proc/self/status.
std::string StatusLine(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(std::string(name) + ":")) {
      line.erase(std::remove(line.begin(), line.end(), '\t'), line.end());
      line[name.size()] = '=';
      return line;
    }
  }
  return std::string(name) + "=?";
}

// What the server should have given this process: its descriptors, fd 2,
// session, signal state and environment, one item per line.
std::string ProbeReport() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir))
      fds.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string report = "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) report += (i ? "," : "") + std::to_string(fds[i]);
  char target[256] = {};
  readlink("/proc/self/fd/2", target, sizeof target - 1);
  report += std::string("\nfd2=") + target;
  report += std::string("\nleader=") + (getsid(0) == getpid() && getpgrp() == getpid() ? "1" : "0");
  report += "\n" + StatusLine("SigIgn") + "\n" + StatusLine("SigBlk");
  for (char** entry = environ; *entry != nullptr; ++entry) report += std::string("\nenv=") + *entry;
  return report;
}

pid_t StartOrphan() {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    WaitToBeKilled();
  }
  return pid;
}

class FakeRunner {
 public:
  FakeRunner(Mode mode, StepStartRecord record) : mode_(mode), record_(std::move(record)) {
    final_message_ = record_.command_text;
    if (mode_ == Mode::kProbe) {
      final_message_ = ProbeReport();
      phase_ = RunnerPhase::kFinished;
    }
    if (mode_ == Mode::kLeavesOrphan) orphan_ = StartOrphan();
    if (mode_ == Mode::kCheckingFiles) phase_ = RunnerPhase::kPrepared;
  }

  // Answers one command, once it is released when it is held; false when
  // the run is over.
  bool Answer(const PipeCommand& command) {
    ++answered_;
    if (!Held()) return Respond(command);
    const std::string release = ReleasePath();
    AwaitRelease(release);
    const bool more = Respond(command);
    unlink(release.c_str());
    return more;
  }

 private:
  // True when the answer now being given waits for its release.
  bool Held() const {
    if (mode_ == Mode::kSlow) return true;
    const char* held = std::getenv("FAKE_VXJOB_HELD_ANSWER");
    return mode_ == Mode::kLate && answered_ == (held != nullptr ? std::atoi(held) : 1);
  }

  // Answers one command at once; false when the run is over.
  bool Respond(const PipeCommand& command) {
    if (mode_ == Mode::kHugeTextLen || mode_ == Mode::kNegativeTextLen) {
      StatusBytes bytes = Encode(Status("1"));
      const std::int32_t length = mode_ == Mode::kHugeTextLen ? 0x7fffffff : -1;
      std::memcpy(bytes.data() + 76, &length, sizeof length);  // TextLen, little-endian
      WriteRaw(bytes.data(), bytes.size());
      WriteRaw(reinterpret_cast<const std::uint8_t*>("abc"), 3);
      WaitToBeKilled();
    }
    if (mode_ == Mode::kExitMidAnswer && answered_ == 2) {
      const StatusBytes bytes = Encode(Status("1"));
      WriteRaw(bytes.data(), bytes.size() / 2);
      std::_Exit(3);
    }
    if (IsFinishedPhase(phase_)) return AnswerFinished(command);
    if (mode_ == Mode::kCheckingFiles) return Send(Status("WAIT"));
    if (command.cmd == kCommandStat) return Send(Status("1"));
    if (command.cmd == kCommandEnd) return SendThenFinish(Status("998"));
    if (command.cmd == kCommandKill) {
      final_message_ = "***** Task #" + std::to_string(getpid()) +
                       " KILLED on user request *****\r\n" + final_message_;
      return SendThenFinish(Status("999"));
    }
    if (command.cmd == kCommandStop || command.cmd == kCommandResume) {
      return Send(Status(mode_ == Mode::kCannotSuspend ? "5" : "0"));
    }
    if (command.cmd == kCommandPriority) {
      priority_ = command.arg;
      return Send(Status("0"));
    }
    return Send(Status("9"));
  }

  PipeStatus Status(std::string_view code) const {
    PipeStatus status;
    status.status_text = std::string(code);
    status.step_rc = record_.task_no;
    status.user_time = answered_;
    status.kernel_time = orphan_;
    status.mem_kb = priority_;
    status.run_mark = "+";
    status.started = 1;
    status.phase = phase_;
    status.wait_code = IsFinishedPhase(phase_) ? 0 : 258;
    if (IsFinishedPhase(phase_)) status.message = final_message_;
    return status;
  }

  bool AnswerFinished(const PipeCommand& command) {
    if (command.cmd != kCommandEnd) return Send(Status("STEP OK"));
    phase_ = RunnerPhase::kEnding;
    Send(Status("STEP OK"));
    if (mode_ == Mode::kStaysAfterEnd) WaitToBeKilled();
    return false;
  }

  bool SendThenFinish(const PipeStatus& status) {
    const bool sent = Send(status);
    phase_ = RunnerPhase::kFinished;
    return sent;
  }

  bool Send(const PipeStatus& status) {
    if (mode_ != Mode::kSplit) return SendStatus(1, status, Never()).ok();
    const StatusBytes bytes = Encode(status);
    WriteRaw(bytes.data(), bytes.size());
    WriteRaw(reinterpret_cast<const std::uint8_t*>(status.message.data()), status.message.size());
    return true;
  }

  // Writes the bytes, one write per byte in mode "split".
  void WriteRaw(const std::uint8_t* data, std::size_t size) {
    if (mode_ != Mode::kSplit) {
      WriteAll(1, {data, size}, Never());
      return;
    }
    for (std::size_t i = 0; i < size; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      WriteAll(1, {data + i, 1}, Never());
    }
  }

  Mode mode_;
  StepStartRecord record_;
  RunnerPhase phase_ = RunnerPhase::kStepRunning;
  std::int32_t priority_ = 0;
  std::string final_message_;
  std::int64_t answered_ = 0;
  pid_t orphan_ = 0;
};

}  // namespace

int main() {
  const Mode mode = ModeFromEnvironment();
  if (mode == Mode::kNeverReads) WaitToBeKilled();
  StepStartRecord record;
  if (!ReadStartExchange(0, Never(), &record).ok()) return 1;
  if (!SendStartReply(1, StepStartReply{}, Never()).ok()) return 1;
  FakeRunner runner(mode, std::move(record));
  if (mode == Mode::kIgnoresCommands) WaitToBeKilled();
  PipeCommand command;
  const char* on_command = std::getenv("FAKE_VXJOB_ON_COMMAND");
  while (ReadCommand(0, Never(), &command).ok()) {
    if (on_command != nullptr) close(open(on_command, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!runner.Answer(command)) return 0;
  }
  return 0;
}
