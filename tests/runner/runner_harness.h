// A protocol harness that plays the server for a real VxJob: it starts the
// built runner on two pipes, writes the start record and its texts, sends
// commands and reads the answers byte for byte.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/random_source.h"
#include "protocol/pipe_io.h"
#include "protocol/pipe_records.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"

namespace vx::testing {

inline constexpr uid_t kNobodyId = 65534;

// Generous limit for what must happen; a test that hits it has failed.
inline constexpr std::chrono::milliseconds kPatience{15000};

// The built runner: VX_RUNNER, else next to the tools folder.
inline std::string RunnerBinary() {
  if (const char* path = std::getenv("VX_RUNNER")) return path;
  const char* tools = std::getenv("VX_TOOLS_DIR");
  return std::string(tools != nullptr ? tools : ".") + "/../VxJob";
}

// Waits until probe() holds or the patience runs out; the last probe result.
template <typename Probe>
bool Eventually(Probe probe) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!probe()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True when the process is gone or only a zombie.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// The scheduler state letter of a process ('T' stopped), or '?' when gone.
inline char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const std::size_t close = line.rfind(')');
  return close == std::string::npos ? '?' : line[close + 2];
}

// True when the process sleeps in poll(2) with a time-out of a second or more:
// the runner's waits for a command (and for its step) and nothing else.
inline bool BlockedInLongPoll(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fds, nfds, timeout;
  if (!(syscall >> number >> fds >> nfds >> timeout) || number != SYS_poll) return false;
  return std::stol(timeout, nullptr, 16) >= 1000;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One answer as it came off the pipe.
struct Answer {
  protocol::IoStatus io;
  protocol::StatusBytes raw{};
  protocol::PipeStatus status;
  std::string message;
};

// The fields an answer must carry. Times and usage are not compared.
struct Expected {
  std::string word;
  std::int32_t wait_code = 0;
  std::int32_t step_rc = 0;
  char run_mark = '+';
  int phase = 0;
  std::string message;
};

// Checks the answer's bytes from the status word to the text length exactly,
// the message exactly, and that the start time is set and the end time is
// set exactly from phase 4 on.
inline void ExpectAnswer(const Answer& answer, const Expected& expected) {
  ASSERT_TRUE(answer.io.ok()) << "answer not read, code " << answer.io.code;
  protocol::PipeStatus want;
  want.status_text = expected.word;
  want.wait_code = expected.wait_code;
  want.step_rc = expected.step_rc;
  want.run_mark = std::string(1, expected.run_mark);
  want.started = 1;
  want.phase = static_cast<protocol::RunnerPhase>(expected.phase);
  want.message = expected.message;
  const protocol::StatusBytes want_raw = protocol::Encode(want);
  const std::string got_tail(answer.raw.begin() + 48, answer.raw.end());
  const std::string want_tail(want_raw.begin() + 48, want_raw.end());
  EXPECT_EQ(got_tail, want_tail) << "status word " << answer.status.status_text << ", wait "
                                 << answer.status.wait_code << ", rc " << answer.status.step_rc
                                 << ", mark " << answer.status.run_mark << ", phase "
                                 << int(answer.status.phase);
  EXPECT_EQ(answer.message, expected.message);
  EXPECT_NE(answer.status.start_time, 0);
  if (expected.phase >= 4) {
    EXPECT_GE(answer.status.end_time, answer.status.start_time);
  } else {
    EXPECT_EQ(answer.status.end_time, 0);
  }
}

// The record for a step of the local account with the password, enciphered
// with the default key as the server writes it into the record.
inline protocol::StepStartRecord WithLogon(protocol::StepStartRecord record,
                                           const std::string& account,
                                           const std::string& password) {
  record.user_name = account;
  record.domain = "$LOCALS$";
  SystemRandom random;
  const std::string block = CipherPassword(password, "E", kDefaultCipherKey, random);
  EXPECT_EQ(block.size(), record.password_block.size());
  std::copy(block.begin(), block.end(), record.password_block.begin());
  return record;
}

// A started VxJob and the server's ends of its pipes.
class RunnerProcess {
 public:
  // Starts the runner in a session of its own; as nobody when drop_to_nobody
  // is set and the test runs as root. environment: NAME=value entries.
  RunnerProcess(bool drop_to_nobody, const std::vector<std::string>& environment) {
    int to_runner[2], from_runner[2];
    if (::pipe2(to_runner, O_CLOEXEC) != 0 || ::pipe2(from_runner, O_CLOEXEC) != 0) return;
    const std::string path = RunnerBinary();
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    std::vector<std::string> env = environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const bool drop = drop_to_nobody && ::geteuid() == 0;

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(to_runner[0], 0);
      ::dup2(from_runner[1], 1);
      ::syscall(SYS_close_range, 3, ~0U, 0);
      if (drop &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
           ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)) {
        ::_exit(126);
      }
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(to_runner[0]);
    ::close(from_runner[1]);
    command_fd_ = to_runner[1];
    answer_fd_ = from_runner[0];
  }

  ~RunnerProcess() {
    CloseCommandPipe();
    CloseAnswerPipe();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends the record and texts and reads the start reply.
  protocol::IoStatus Start(const protocol::StepStartRecord& record,
                           protocol::StepStartReply* reply) {
    const protocol::IoStatus sent = SendStart(record);
    if (!sent.ok()) return sent;
    return ReadStartReply(reply);
  }

  // Sends the record and texts only.
  protocol::IoStatus SendStart(const protocol::StepStartRecord& record) {
    return protocol::SendStartExchange(command_fd_, record, Deadline());
  }

  // Reads the start reply.
  protocol::IoStatus ReadStartReply(protocol::StepStartReply* reply) {
    return protocol::ReadStartReply(answer_fd_, Deadline(), reply);
  }

  // Sends a command and reads its answer.
  Answer Exchange(std::string_view word, std::int32_t arg = 0) {
    Answer answer;
    answer.io = protocol::SendCommand(command_fd_, protocol::PipeCommand{std::string(word), arg},
                                      Deadline());
    if (!answer.io.ok()) return answer;
    return ReadAnswer();
  }

  // Reads one answer.
  Answer ReadAnswer() {
    Answer answer;
    answer.io = protocol::ReadExact(answer_fd_, answer.raw, Deadline());
    if (!answer.io.ok()) return answer;
    const protocol::DecodedStatus decoded = protocol::DecodeStatus(answer.raw);
    answer.status = decoded.status;
    answer.io = protocol::ReadTextPieces(answer_fd_, decoded.text_len, Deadline(), &answer.message);
    return answer;
  }

  // Sends STAT until the answer is final (phase 4 or more); every earlier
  // answer must be the step-running one.
  Answer StatUntilFinal(std::int32_t step_rc) {
    for (;;) {
      Answer answer = Exchange(protocol::kCommandStat);
      if (!answer.io.ok() || answer.status.phase >= protocol::RunnerPhase::kFinished) return answer;
      ExpectAnswer(answer, {"1", 258, step_rc, '+', 2, ""});
      if (::testing::Test::HasFailure()) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void CloseCommandPipe() { CloseFd(&command_fd_); }
  void CloseAnswerPipe() { CloseFd(&answer_fd_); }

  // True when the answer pipe gives end of file with no byte before it.
  bool AnswerPipeAtEnd() {
    std::uint8_t byte;
    return protocol::ReadExact(answer_fd_, {&byte, 1}, Deadline()).code ==
           protocol::IoStatus::kClosed;
  }

  // Waits for the runner to exit; false when it still runs after the patience.
  bool WaitExit() {
    if (exited_) return true;
    exited_ = Eventually([&] {
      int status = 0;
      return ::waitpid(pid_, &status, WNOHANG) == pid_;
    });
    return exited_;
  }

 private:
  static protocol::Deadline Deadline() { return protocol::DeadlineAfter(kPatience); }
  static void CloseFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }

  pid_t pid_ = -1;
  int command_fd_ = -1;
  int answer_fd_ = -1;
  bool exited_ = false;
};

// A scratch tree for one run: a settings root without settings (so the
// runner uses the default cipher key) and a user folder whose run folder
// anyone may write (the runner may work as nobody or the test account).
class RunFolders {
 public:
  RunFolders() {
    // "/vx" inside the paths: the command block must not take it for a switch.
    char pattern[] = "/tmp/vxrun-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directories(run_folder());
    std::filesystem::create_directories(registry_root());
    for (const std::string& dir : {root_ + "/users", user_folder(), run_folder()}) {
      ::chmod(dir.c_str(), 0777);
    }
  }
  ~RunFolders() { std::filesystem::remove_all(root_); }

  std::string registry_root() const { return root_ + "/registry"; }
  std::string user_folder() const { return root_ + "/users/tester/"; }
  std::string run_folder() const { return user_folder() + "Nightly/000042/"; }

  // The record of step 2 of task 000042 "Nightly" of user "tester", running
  // command in the run folder with the console file Step2.txt there.
  protocol::StepStartRecord SampleRecord(const std::string& command) const {
    protocol::StepStartRecord r;
    r.buff_width = 80;
    r.buff_height = 50;
    r.task_no = 7;
    r.step_no = 2;
    r.cpu_priority = 22;
    r.user_name = "tester";
    r.task_name = "Nightly";
    r.task_id = "000042";
    r.work_dir = run_folder();
    r.output_file = run_folder() + "Step2.txt";
    r.user_folder = user_folder();
    r.max_rc = 8;
    r.job_rc = 1;
    r.min_rc = 1;
    r.step_max_rc = 8;
    r.sbs = 2048;
    r.msfs = 1048576;
    r.mls = 256;
    r.os_kind = 6;
    r.command_text = command;
    return r;
  }

 private:
  std::string root_;
};

}  // namespace vx::testing
