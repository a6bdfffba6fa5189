#include "engine/runner_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vx::engine {
namespace {

using protocol::IoStatus;

// How long a killed runner is given to die before it is left to ReapOrphans.
constexpr std::chrono::milliseconds kKillGrace{5000};

// Largest amount of runner output held at once: one answer of the largest
// allowed size and one read more.
constexpr std::size_t kReadPiece = 65536;
constexpr std::size_t kMostReceived =
    protocol::kStatusSize + static_cast<std::size_t>(protocol::kMaxStatusMessageSize) + kReadPiece;

LinkError LinkErrorOf(const IoStatus& status) {
  switch (status.code) {
    case IoStatus::kTimeout:
      return LinkError::kTimeout;
    case IoStatus::kTooLong:
      return LinkError::kProtocol;
    default:
      return LinkError::kBroken;
  }
}

int ErrnoOf(const IoStatus& status) {
  switch (status.code) {
    case IoStatus::kOk:
      return 0;
    case IoStatus::kTimeout:
      return ETIMEDOUT;
    case IoStatus::kClosed:
      return EPIPE;
    case IoStatus::kTooLong:
      return EMSGSIZE;
    case IoStatus::kError:
      break;
  }
  return status.err;
}

// Milliseconds for poll until the deadline, 0 once it has passed.
int PollTimeoutMs(protocol::Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace

RunnerLink::~RunnerLink() { CloseSlot(); }

LinkResult<protocol::StepStartReply> RunnerLink::StartJobRunner(
    const RunnerLaunch& launch, const protocol::StepStartRecord& record) {
  if (!CreateRunnerProcess(launch)) return LinkError::kNotStarted;
  // One deadline for the whole exchange: texts larger than the pipe holds
  // block the write until the runner reads, and it may never read.
  const protocol::Deadline deadline = protocol::DeadlineAfter(deadlines_.start);
  const IoStatus sent = protocol::SendStartExchange(process_.to_runner.get(), record, deadline);
  if (!sent.ok()) return Fail(LinkErrorOf(sent));
  protocol::StepStartReply reply;
  const IoStatus replied = protocol::ReadStartReply(process_.from_runner.get(), deadline, &reply);
  if (!replied.ok()) return Fail(LinkErrorOf(replied));
  return reply;
}

bool RunnerLink::CreateRunnerProcess(const RunnerLaunch& launch) {
  CloseSlot();
  RunnerProcess started;
  if (SpawnRunner(launch, &started) != 0) return false;
  // Noted before it is sent anything: a runner ends without a step when
  // its server dies before the start record reaches it.
  if (records_ != nullptr && records_->Add({started.pid, started.start_time}) != 0) {
    (void)KillAndReap(started, kKillGrace);
    return false;
  }
  process_ = std::move(started);
  hung_ = false;
  return true;
}

LinkResult<Answer> RunnerLink::PipeExchange(const protocol::PipeCommand& command) {
  if (!has_runner()) return hung_ ? LinkError::kHung : LinkError::kBroken;
  if (std::optional<LinkResult<Answer>> instead = DrainLateAnswers()) return *instead;
  const protocol::Deadline deadline = protocol::DeadlineAfter(deadlines_.answer);
  // A command is smaller than PIPE_BUF, so a write that times out has
  // written nothing and no answer is owed for it.
  const IoStatus sent = protocol::SendCommand(process_.to_runner.get(), command, deadline);
  if (sent.code == IoStatus::kTimeout) return TimedOut();
  if (!sent.ok()) return Fail(LinkError::kBroken);
  return AwaitAnswer(deadline);
}

void RunnerLink::CloseSlot() {
  if (has_runner() && KillAndReap(process_, kKillGrace) && records_ != nullptr) {
    records_->Remove({process_.pid, process_.start_time});
  }
  process_ = RunnerProcess{};
  outstanding_answers_ = 0;
  timeouts_in_a_row_ = 0;
  received_.clear();
}

bool RunnerLink::AwaitEnd(std::chrono::steady_clock::time_point deadline) const {
  if (!has_runner()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return WaitForExit(process_.pidfd.get(), std::max(left, std::chrono::milliseconds(0)));
}

bool RunnerLink::ReadAvailable() {
  char buffer[kReadPiece];
  while (received_.size() < kMostReceived) {
    const ssize_t count = read(process_.from_runner.get(), buffer, sizeof buffer);
    if (count > 0) {
      received_.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return false;
    } else if (errno != EINTR) {
      return errno == EAGAIN;
    }
  }
  return true;
}

RunnerLink::Take RunnerLink::TakeAnswer(Answer* answer) {
  if (received_.size() < protocol::kStatusSize) return Take::kIncomplete;
  protocol::StatusBytes bytes;
  std::memcpy(bytes.data(), received_.data(), bytes.size());
  protocol::DecodedStatus decoded = protocol::DecodeStatus(bytes);
  // Judged as soon as the record is in, before waiting for a message that a
  // false length could make endless.
  if (decoded.text_len < 0 || decoded.text_len > protocol::kMaxStatusMessageSize) {
    return Take::kProtocol;
  }
  const auto text_len = static_cast<std::size_t>(decoded.text_len);
  if (received_.size() < protocol::kStatusSize + text_len) return Take::kIncomplete;
  answer->status = std::move(decoded.status);
  answer->status.message = received_.substr(protocol::kStatusSize, text_len);
  received_.erase(0, protocol::kStatusSize + text_len);
  return Take::kTaken;
}

std::optional<LinkResult<Answer>> RunnerLink::DrainLateAnswers() {
  const bool open = ReadAvailable();
  while (outstanding_answers_ > 0) {
    Answer late;
    const Take take = TakeAnswer(&late);
    if (take == Take::kProtocol) return LinkResult<Answer>(Fail(LinkError::kProtocol));
    if (take == Take::kIncomplete) break;
    --outstanding_answers_;
    // A runner that has given its final answer takes no further command;
    // that answer is the one every later command would get.
    if (late.status.phase == protocol::RunnerPhase::kEnding) {
      return LinkResult<Answer>(FinishRunner(std::move(late)));
    }
  }
  if (outstanding_answers_ > 0) {
    if (!open || RunnerEnded()) return LinkResult<Answer>(Fail(LinkError::kBroken));
    // A runner that owes its answer this long has hung: it is killed.
    if (std::chrono::steady_clock::now() - owed_since_ >= deadlines_.hung_answer) {
      return LinkResult<Answer>(Fail(LinkError::kHung));
    }
    return LinkResult<Answer>(LinkError::kTimeout);
  }
  // Bytes nobody asked for would be taken for the next command's answer.
  if (!received_.empty()) return LinkResult<Answer>(Fail(LinkError::kProtocol));
  if (!open || RunnerEnded()) return LinkResult<Answer>(Fail(LinkError::kBroken));
  return std::nullopt;
}

LinkResult<Answer> RunnerLink::AwaitAnswer(protocol::Deadline deadline) {
  bool runner_ended = false;
  for (;;) {
    const bool open = ReadAvailable();
    Answer answer;
    const Take take = TakeAnswer(&answer);
    if (take == Take::kProtocol) return Fail(LinkError::kProtocol);
    if (take == Take::kTaken) {
      timeouts_in_a_row_ = 0;
      if (answer.status.phase == protocol::RunnerPhase::kEnding)
        return FinishRunner(std::move(answer));
      return answer;
    }
    // What the runner wrote before it ended has been read above.
    if (!open || runner_ended) return Fail(LinkError::kBroken);
    pollfd watched[] = {{process_.from_runner.get(), POLLIN, 0}, {process_.pidfd.get(), POLLIN, 0}};
    const int ready = poll(watched, 2, PollTimeoutMs(deadline));
    if (ready < 0 && errno != EINTR) return Fail(LinkError::kBroken);
    if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
      ++outstanding_answers_;
      owed_since_ = deadline - deadlines_.answer;
      return TimedOut();
    }
    if (ready > 0) runner_ended = watched[1].revents != 0;
  }
}

Answer RunnerLink::FinishRunner(Answer answer) {
  answer.runner_killed = !WaitForExit(process_.pidfd.get(), deadlines_.runner_exit);
  CloseSlot();
  return answer;
}

LinkError RunnerLink::Fail(LinkError error) {
  CloseSlot();
  // Whoever asks the empty slot next learns that its runner hung, and does
  // not take it for one that died.
  hung_ = error == LinkError::kHung;
  return error;
}

LinkError RunnerLink::TimedOut() {
  // Past the hard limit the runner is killed: however it hangs, its slot is
  // given back.
  if (++timeouts_in_a_row_ >= deadlines_.timeouts_until_hung) return Fail(LinkError::kHung);
  return LinkError::kTimeout;
}

std::optional<LinkError> RunnerLink::HowLost() const {
  if (has_runner()) {
    if (!RunnerEnded()) return std::nullopt;
    return LinkError::kBroken;
  }
  return hung_ ? LinkError::kHung : LinkError::kBroken;
}

bool RunnerLink::RunnerEnded() const {
  pollfd entry{process_.pidfd.get(), POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

std::int32_t WritePipeString(int fd, std::int32_t length, std::string_view text,
                             protocol::Deadline deadline) {
  const std::size_t count = std::min(static_cast<std::size_t>(std::max(length, 0)), text.size());
  const IoStatus status = protocol::WriteTextPieces(fd, text.substr(0, count), deadline);
  return status.ok() ? static_cast<std::int32_t>(count) : -ErrnoOf(status);
}

std::int32_t ReadPipeString(int fd, std::int32_t length, std::string* text,
                            protocol::Deadline deadline) {
  const IoStatus status = protocol::ReadTextPieces(fd, length, deadline, text);
  return status.ok() ? std::max(length, 0) : -ErrnoOf(status);
}

}  // namespace vx::engine
