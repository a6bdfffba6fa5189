// The runner's pipe side in-process: texts, answers and the polls of the
// file checks, with pipes standing in for the server.
#include "runner/pipe_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocol/pipe_io.h"
#include "runner/run_waits.h"
#include "tests/support/server_pipes.h"

namespace vx::runner {
namespace {

using protocol::DeadlineAfter;
using protocol::RunnerPhase;

protocol::Deadline Soon() { return DeadlineAfter(std::chrono::milliseconds(10000)); }

// A run whose command and answer descriptors are pipes held by the test.
class PipeCommandsTest : public ::testing::Test {
 protected:
  PipeCommandsTest() {
    vx::testing::ConnectToTestServer(state_, &server_commands_, &server_answers_);
    state_.phase = RunnerPhase::kPrepared;
    state_.status.status_text = "WAIT";
    state_.result_rc = 1;
    state_.poll_every_chunks = 1;
  }
  ~PipeCommandsTest() override {
    for (int fd : {state_.command_fd, state_.answer_fd, server_commands_, server_answers_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Send(std::string_view word, std::int32_t arg = 0) {
    ASSERT_TRUE(protocol::SendCommand(server_commands_, {std::string(word), arg}, Soon()).ok());
  }

  protocol::PipeStatus Answer() {
    protocol::PipeStatus status;
    EXPECT_TRUE(protocol::ReadStatus(server_answers_, Soon(), &status).ok());
    return status;
  }

  // Reads the filled bytes that FillPipe left ahead of the answer.
  void TakeFilledBytes(std::size_t filled) {
    std::string taken(filled, '\0');
    EXPECT_EQ(
        protocol::ReadExact(server_answers_,
                            {reinterpret_cast<std::uint8_t*>(taken.data()), taken.size()}, Soon())
            .code,
        protocol::IoStatus::kOk);
  }

  // True when no answer is waiting.
  bool NoAnswer() {
    int waiting = 0;
    return ::ioctl(server_answers_, FIONREAD, &waiting) == 0 && waiting == 0;
  }

  RunState state_;
  int server_commands_ = -1;
  int server_answers_ = -1;
};

TEST_F(PipeCommandsTest, EnvironmentTextGivesUpItsLeadingDelimiter) {
  const struct {
    std::string sent;
    std::string kept;
    char delimiter;
  } cases[] = {
      {"\x01"
       "A=1\x01"
       "B=2",
       "A=1\x01"
       "B=2",
       '\x01'},
      {"\x02", "", '\x02'},
      {"SET A=1;SET B=2", "SET A=1;SET B=2", ';'},
      {"", "", ';'},
  };
  for (const auto& c : cases) {
    protocol::StepStartRecord sent;
    sent.command_text = "\x01x";  // other texts keep their first byte
    sent.environ_text = c.sent;
    ASSERT_TRUE(protocol::SendStartExchange(server_commands_, sent, Soon()).ok());
    state_.entry_delimiter = ';';
    PasswordBlock password_block;
    ASSERT_TRUE(ReadStartRecord(state_, &password_block));
    EXPECT_EQ(state_.record.environ_text, c.kept);
    EXPECT_EQ(state_.entry_delimiter, c.delimiter);
    EXPECT_EQ(state_.record.command_text, "\x01x");
  }
}

TEST_F(PipeCommandsTest, StartRecordTakesOnlyTheTextsItAnnounces) {
  protocol::StepStartRecord sent;
  sent.task_name = "Nightly";
  sent.file_rc_text = "R=1";
  sent.environ_text =
      "\x01"
      "A=1";
  sent.password_block.fill(0xA5);
  ASSERT_TRUE(protocol::SendStartExchange(server_commands_, sent, Soon()).ok());
  Send(protocol::kCommandStat);  // must stay in the pipe
  PasswordBlock password_block;
  ASSERT_TRUE(ReadStartRecord(state_, &password_block));
  // The block waits apart for the logon; the record keeps no copy of it.
  EXPECT_EQ(password_block.bytes(), sent.password_block);
  EXPECT_EQ(state_.record.password_block, (decltype(sent.password_block){}));
  password_block.Wipe();
  EXPECT_EQ(password_block.bytes(), (decltype(sent.password_block){}));
  EXPECT_EQ(state_.record.command_text, "");
  EXPECT_EQ(state_.record.file_rc_text, "R=1");
  EXPECT_EQ(state_.record.environ_text, "A=1");
  EXPECT_EQ(state_.entry_delimiter, '\x01');
  EXPECT_EQ(TrimField(state_.record.task_name), "Nightly");
  ReadPipeCommand(state_);
  EXPECT_EQ(state_.command.cmd, "STAT");
}

TEST_F(PipeCommandsTest, TextsOfManyPiecesAndAStartThatBreaksOff) {
  protocol::StepStartRecord sent;
  sent.command_text = std::string(10000, 'q');
  sent.file_rc_text = "F=a.txt R=8";
  sent.password_block.fill(0xA5);
  std::thread server(
      [&] { EXPECT_TRUE(protocol::SendStartExchange(server_commands_, sent, Soon()).ok()); });
  PasswordBlock password_block;
  EXPECT_TRUE(ReadStartRecord(state_, &password_block));
  server.join();
  EXPECT_EQ(state_.record.command_text, sent.command_text);
  EXPECT_EQ(state_.record.file_rc_text, sent.file_rc_text);

  // The record announces a text of which only a part comes: the start is not whole.
  const protocol::StartRecordBytes record = protocol::Encode(sent);
  ASSERT_TRUE(protocol::WriteAll(server_commands_, record, Soon()).ok());
  ASSERT_TRUE(protocol::WriteTextPieces(server_commands_, "qqq", Soon()).ok());
  ::close(server_commands_);
  server_commands_ = -1;
  PasswordBlock lost_block;
  EXPECT_FALSE(ReadStartRecord(state_, &lost_block));
  EXPECT_EQ(lost_block.bytes(), (decltype(sent.password_block){}));
}

TEST_F(PipeCommandsTest, StatusMessageTravelsInPiecesOf4096) {
  int packets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets), 0);
  const int answers = state_.answer_fd;
  state_.answer_fd = packets[1];
  EXPECT_EQ(WritePipeText(state_, 5000, std::string(6000, 'm')), 5000);
  std::vector<char> buffer(8192);
  EXPECT_EQ(::read(packets[0], buffer.data(), buffer.size()), 4096);
  EXPECT_EQ(::read(packets[0], buffer.data(), buffer.size()), 904);
  ::close(packets[0]);
  EXPECT_EQ(WritePipeText(state_, 3, "abc"), -EPIPE);
  EXPECT_TRUE(state_.link_lost);
  state_.answer_fd = answers;
  ::close(packets[1]);
}

// Fills the pipe whose write end is fd until it takes no more; the count.
std::size_t FillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

TEST_F(PipeCommandsTest, AnswerWaitsForASlowServerAndEndsOnlyWhenItIsGone) {
  state_.final_stage = true;
  state_.phase = RunnerPhase::kFinished;
  state_.status.message = std::string(10000, 'm');
  const std::size_t filled = FillPipe(state_.answer_fd);
  // The server takes a while before it reads; the answer waits for it.
  std::thread slow_server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TakeFilledBytes(filled);
    EXPECT_EQ(Answer().message, std::string(10000, 'm'));
  });
  SendStatusRecord(state_);
  slow_server.join();
  EXPECT_FALSE(state_.link_lost);

  // SIGTERM while the answer waits for room: the server is gone.
  FillPipe(state_.answer_fd);
  sigset_t saved;
  ::sigprocmask(SIG_SETMASK, nullptr, &saved);
  state_.signal_fd = OpenRunnerSignals();
  ASSERT_GE(state_.signal_fd, 0);
  ::pthread_kill(::pthread_self(), SIGTERM);  // held for the descriptor, as in the runner
  SendStatusRecord(state_);
  EXPECT_TRUE(state_.link_lost);
  ::close(state_.signal_fd);
  state_.signal_fd = -1;
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// A step writing without pause hands the runner its output a slice (one
// Drain) at a time. A command and output both waiting: the command is
// answered first, so that it waits for at most the slice being drained when
// it came, never for another; the output is drained at the next wait.
TEST_F(PipeCommandsTest, CommandIsAnsweredBeforeTheOutputWaitingBesideIt) {
  const struct {
    const char* name;
    bool output_before_the_read;
  } cases[] = {
      {"output waiting when the command is read", true},
      {"output arriving while the answer is made", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(state_.console.OpenConsole("t", 80, 24), 1);
    const int step = state_.console.OpenSlave();
    ASSERT_GE(step, 0);
    if (c.output_before_the_read) {
      ASSERT_EQ(::write(step, "output\n", 7), 7);
    }
    Send(protocol::kCommandStat);
    ReadPipeCommand(state_);
    ASSERT_EQ(state_.command.cmd, "STAT") << c.name;
    if (!c.output_before_the_read) {
      ASSERT_EQ(::write(step, "output\n", 7), 7);
    }
    SendStatusRecord(state_);
    // The screen as it stood when the answer had been written: no slice.
    EXPECT_EQ(state_.console.ConsoleText(), "\r\n") << c.name;
    EXPECT_EQ(Answer().status_text.substr(0, 4), "WAIT") << c.name;
    EXPECT_FALSE(ServerGone(state_));
    EXPECT_EQ(state_.console.ConsoleText(), "output\r\n\r\n") << c.name;
    ::close(step);
    state_.console.CloseConsole();
  }
}

// An answer that waits for room in the pipe keeps the console drained
// meanwhile: a step that writes more than its terminal holds is not stopped
// by a server slow to read.
TEST_F(PipeCommandsTest, AnswerWaitingForRoomKeepsTheConsoleDrained) {
  ASSERT_EQ(state_.console.OpenConsole("t", 80, 24), 1);
  const int step = state_.console.OpenSlave();
  ASSERT_GE(step, 0);
  ASSERT_EQ(::fcntl(step, F_SETFL, ::fcntl(step, F_GETFL) | O_NONBLOCK), 0);
  const std::size_t filled = FillPipe(state_.answer_fd);
  // The server reads only once the step has written everything.
  std::thread step_then_server([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string output(256 * 1024, 'x');
    std::size_t written = 0;
    while (written < output.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd room{step, POLLOUT, 0};
      ::poll(&room, 1, 100);
      const ssize_t n = ::write(step, output.data() + written, output.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(written, output.size()) << "the terminal was not drained";
    TakeFilledBytes(filled);
    Answer();
  });
  SendStatusRecord(state_);
  step_then_server.join();
  EXPECT_FALSE(state_.link_lost);
  ::close(step);
}

TEST_F(PipeCommandsTest, AnswerCarriesTheMessageOnlyWhenFinal) {
  state_.status.message = "held back";
  state_.run_mark = 'S';
  state_.io_count = 3;
  SendStatusRecord(state_);
  protocol::PipeStatus answer = Answer();
  EXPECT_EQ(answer.message, "");
  EXPECT_EQ(answer.step_rc, 1);
  EXPECT_EQ(answer.run_mark, "S");
  EXPECT_EQ(answer.started, 1);
  EXPECT_EQ(answer.phase, RunnerPhase::kPrepared);
  EXPECT_EQ(answer.io_count, 3 * protocol::kCountScale);

  state_.final_stage = true;
  state_.phase = RunnerPhase::kFinished;
  SendStatusRecord(state_);
  answer = Answer();
  EXPECT_EQ(answer.message, "held back");
  EXPECT_EQ(answer.phase, RunnerPhase::kFinished);
}

TEST_F(PipeCommandsTest, FileChecksCountKilobytesAndPollEveryNChunks) {
  state_.poll_every_chunks = 3;
  Send(protocol::kCommandStat);
  const std::int64_t reads[] = {0, 1, 1024, 1025, 2048};
  bool go_on = true;
  for (std::int64_t bytes : reads) go_on = go_on && AccountIoAndPollPipe(state_, bytes);
  EXPECT_TRUE(go_on);
  EXPECT_EQ(state_.file_check_kb, 0 + 1 + 1 + 2 + 2);
  EXPECT_EQ(state_.io_count, 6);
  EXPECT_EQ(state_.chunk_count, 5);
  // The poll at the third chunk answered the STAT with the phase and word
  // the record held then.
  const protocol::PipeStatus answer = Answer();
  EXPECT_EQ(answer.status_text, "WAIT    ");
  EXPECT_EQ(answer.phase, RunnerPhase::kPrepared);
  EXPECT_EQ(answer.wait_code, 258);
  EXPECT_TRUE(NoAnswer());
}

TEST_F(PipeCommandsTest, KillDuringAFileCheckIsAnsweredAndStopsIt) {
  Send(protocol::kCommandKill);
  EXPECT_FALSE(AccountIoAndPollPipe(state_, 4096));
  EXPECT_EQ(Answer().phase, RunnerPhase::kPrepared);
  EXPECT_TRUE(NoAnswer());
  // Nothing waiting: the check goes on without an answer.
  EXPECT_TRUE(AccountIoAndPollPipe(state_, 4096));
  EXPECT_TRUE(NoAnswer());
}

TEST_F(PipeCommandsTest, StopHoldsTheCheckAnsweringEveryCommandUntilStrt) {
  Send(protocol::kCommandStop);
  Send(protocol::kCommandStat);
  Send(protocol::kCommandPriority, 41);
  Send(protocol::kCommandResume);
  EXPECT_TRUE(AccountIoAndPollPipe(state_, 100));
  // Every answer, the hold's and its end's too, carries the phase and the
  // word the record holds.
  for (int i = 0; i < 4; ++i) {
    const protocol::PipeStatus answer = Answer();
    EXPECT_EQ(answer.status_text, "WAIT    ") << i;
    EXPECT_EQ(answer.phase, RunnerPhase::kPrepared) << i;
  }
  EXPECT_TRUE(NoAnswer());
  EXPECT_EQ(state_.record.cpu_priority, 41);
  EXPECT_EQ(state_.status.status_text, "WAIT");

  // After the step, a STOP holds the check of phase 3 alike.
  state_.phase = RunnerPhase::kStepEnded;
  state_.status.status_text = "STEP OK";
  Send(protocol::kCommandStop);
  Send(protocol::kCommandStop);
  Send(protocol::kCommandResume);
  EXPECT_TRUE(AccountIoAndPollPipe(state_, 100));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Answer().status_text, "STEP OK ") << i;
  EXPECT_TRUE(NoAnswer());
  EXPECT_EQ(state_.status.status_text, "STEP OK");
}

TEST_F(PipeCommandsTest, KillEndsAStopHoldAndTheCheck) {
  Send(protocol::kCommandStop);
  Send(protocol::kCommandKill);
  EXPECT_FALSE(AccountIoAndPollPipe(state_, 100));
  Answer();
  Answer();
  EXPECT_TRUE(NoAnswer());
}

TEST_F(PipeCommandsTest, PriorityDuringACheckTakesEffectAtTheStart) {
  Send(protocol::kCommandPriority, 13);
  EXPECT_TRUE(AccountIoAndPollPipe(state_, 100));
  Answer();
  EXPECT_EQ(state_.record.cpu_priority, 13);
}

TEST_F(PipeCommandsTest, ServerGoneStandsForKillThenEnd) {
  ::close(server_commands_);
  server_commands_ = -1;
  // A file check stops as for a KILL, and nothing is written for it.
  EXPECT_FALSE(AccountIoAndPollPipe(state_, 100));
  EXPECT_TRUE(state_.link_lost);
  EXPECT_TRUE(NoAnswer());
  // Every later read is "END ".
  ReadPipeCommand(state_);
  EXPECT_EQ(state_.command.cmd, "END ");
  ReadPipeCommand(state_);
  EXPECT_EQ(state_.command.cmd, "END ");
}

TEST_F(PipeCommandsTest, ServerGoneDuringAReadGivesKillFirst) {
  ::close(server_commands_);
  server_commands_ = -1;
  ReadPipeCommand(state_);
  EXPECT_EQ(state_.command.cmd, "KILL");
  ReadPipeCommand(state_);
  EXPECT_EQ(state_.command.cmd, "END ");
}

TEST_F(PipeCommandsTest, PhaseFourAnswersEverythingWithTheFinalRecordUntilEnd) {
  state_.final_stage = true;
  state_.phase = RunnerPhase::kFinished;
  state_.status.message = "final text";
  Send(protocol::kCommandStat);
  Send(protocol::kCommandKill);
  Send(protocol::kCommandEnd);
  AnswerUntilEnd(state_);
  for (RunnerPhase phase : {RunnerPhase::kFinished, RunnerPhase::kFinished, RunnerPhase::kEnding}) {
    const protocol::PipeStatus answer = Answer();
    EXPECT_EQ(answer.phase, phase);
    EXPECT_EQ(answer.message, "final text");
  }
  EXPECT_TRUE(NoAnswer());
}

struct LimitCase {
  std::int32_t sbs, mls, msfs;
  std::int32_t chunk, every, want_mls, want_msfs;
};

TEST(FileCheckLimitsTest, NormalisesChunkSizeAndLimits) {
  const LimitCase cases[] = {
      {1500, 79, 79, 2048, 64, 256, 0},
      {100, 80, 80, 4096, 32, 80, 80},
      {100000, 300, 1048576, 4096, 32, 300, 1048576},
      {1024, 256, 1024, 1024, 128, 256, 1024},
      {65536, 256, 1024, 65536, 2, 256, 1024},
      {65537, 256, 1024, 4096, 32, 256, 1024},
  };
  for (const LimitCase& c : cases) {
    RunState state;
    state.record.sbs = c.sbs;
    state.record.mls = c.mls;
    state.record.msfs = c.msfs;
    SetFileCheckLimits(state);
    EXPECT_EQ(state.chunk_size, c.chunk) << c.sbs;
    EXPECT_EQ(state.poll_every_chunks, c.every) << c.sbs;
    EXPECT_EQ(state.mls, c.want_mls) << c.mls;
    EXPECT_EQ(state.msfs, c.want_msfs) << c.msfs;
  }
}

}  // namespace
}  // namespace vx::runner
