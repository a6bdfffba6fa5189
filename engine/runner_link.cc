#include "engine/runner_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/path.h"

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
  BeginExchange(command, std::chrono::steady_clock::now());
  RunnerLink* const self = this;
  AwaitExchanges({&self, 1});
  return TakeExchangeResult();
}

void RunnerLink::BeginExchange(const protocol::PipeCommand& command,
                               std::chrono::steady_clock::time_point now, AnswerWait wait) {
  wait_ = Wait::kNone;
  if (!has_runner()) return Finish(hung_ ? LinkError::kHung : LinkError::kBroken);
  if (!DrainLateAnswers(command)) return;
  command_ = command;
  asked_at_ = now;
  answer_deadline_ = now + deadlines_.answer;
  answer_wait_end_ = wait == AnswerWait::kRound
                         ? std::min(answer_deadline_, now + deadlines_.round_answer)
                         : answer_deadline_;
  // A command the pipe has not taken is owed no answer, so the send is
  // waited for until the answer deadline in either case.
  wait_deadline_ = answer_deadline_;
  wait_ = Wait::kSend;
  ProgressSend();
}

int RunnerLink::WatchedFds(pollfd* entries) const {
  switch (wait_) {
    case Wait::kNone:
      return 0;
    case Wait::kSend:
      entries[0] = {process_.to_runner.get(), POLLOUT, 0};
      return 1;
    case Wait::kAnswer:
      entries[0] = {process_.from_runner.get(), POLLIN, 0};
      entries[1] = {process_.pidfd.get(), POLLIN, 0};
      return 2;
    case Wait::kExit:
      entries[0] = {process_.pidfd.get(), POLLIN, 0};
      return 1;
  }
  return 0;
}

void RunnerLink::ProgressExchange() {
  switch (wait_) {
    case Wait::kNone:
      return;
    case Wait::kSend:
      return ProgressSend();
    case Wait::kAnswer:
      return ProgressAnswer();
    case Wait::kExit:
      return ProgressExit();
  }
}

void RunnerLink::FailExchange() {
  if (exchange_waiting()) Finish(Fail(LinkError::kBroken));
}

LinkResult<Answer> RunnerLink::TakeExchangeResult() {
  LinkResult<Answer> result = std::move(result_);
  result_ = LinkError::kBroken;
  return result;
}

void RunnerLink::CloseSlot() {
  RunnerLink* const self = this;
  CloseSlots({&self, 1});
}

void RunnerLink::ResetSlot() {
  process_ = RunnerProcess{};
  outstanding_answers_ = 0;
  timeouts_in_a_row_ = 0;
  received_.clear();
}

void CloseSlots(std::span<RunnerLink* const> links) {
  std::vector<RunnerLink*> running;
  std::vector<const RunnerProcess*> processes;
  for (RunnerLink* link : links) {
    if (!link->has_runner()) continue;
    running.push_back(link);
    processes.push_back(&link->process_);
  }
  const std::vector<bool> reaped = KillAndReap(processes, kKillGrace);
  for (std::size_t n = 0; n < running.size(); ++n) {
    const RunnerProcess& process = running[n]->process_;
    if (reaped[n] && running[n]->records_ != nullptr) {
      // A note left behind names a process that has ended: the next
      // start drops it.
      const RunnerRecord runner{process.pid, process.start_time};
      const int error = running[n]->records_->Remove(runner);
      if (error != 0 && running[n]->records_log_ != nullptr) {
        running[n]->records_log_->Log("Error occurred while removing " +
                                      JoinPath(running[n]->records_->folder(), RecordName(runner)) +
                                      "!\n" + std::strerror(error));
      }
    }
  }
  for (RunnerLink* link : links) link->ResetSlot();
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

bool RunnerLink::DrainLateAnswers(const protocol::PipeCommand& command) {
  const bool open = ReadAvailable();
  const auto now = std::chrono::steady_clock::now();
  // An owed STAT answer that came in time, for a STAT asked again.
  std::optional<Answer> owed_status;
  while (outstanding_answers_ > 0) {
    Answer late;
    const Take take = TakeAnswer(&late);
    if (take == Take::kProtocol) {
      Finish(Fail(LinkError::kProtocol));
      return false;
    }
    if (take == Take::kIncomplete) break;
    --outstanding_answers_;
    // A runner that has given its final answer takes no further command;
    // that answer is the one every later command would get.
    if (late.status.phase == protocol::RunnerPhase::kEnding) {
      AwaitRunnerEnd(std::move(late));
      return false;
    }
    // Found before its deadline ran out: the runner answered in time, only
    // after a round had gone on without the answer.
    if (!owed_timed_out_ && now < owed_deadline_) {
      timeouts_in_a_row_ = 0;
      if (owed_word_ == protocol::kCommandStat) owed_status = std::move(late);
    }
  }
  if (outstanding_answers_ > 0) {
    if (!open || RunnerEnded()) {
      Finish(Fail(LinkError::kBroken));
    } else if (now - owed_since_ >= deadlines_.hung_answer) {
      // A runner that owes its answer this long has hung: it is killed.
      Finish(Fail(LinkError::kHung));
    } else if (!owed_timed_out_ && now >= owed_deadline_) {
      // Its deadline ran out while the answer was owed: a timeout as any.
      owed_timed_out_ = true;
      Finish(TimedOut());
    } else {
      Finish(LinkError::kTimeout);
    }
    return false;
  }
  // Bytes nobody asked for would be taken for the next command's answer.
  if (!received_.empty()) {
    Finish(Fail(LinkError::kProtocol));
    return false;
  }
  if (!open || RunnerEnded()) {
    Finish(Fail(LinkError::kBroken));
    return false;
  }
  // STAT changes nothing in the runner: its owed answer, given in time, is
  // as true an answer to the STAT asked now, only older. Asking again
  // instead would drop every answer of a runner that is always slower than
  // a round's wait.
  if (owed_status && command.cmd == protocol::kCommandStat) {
    Finish(std::move(*owed_status));
    return false;
  }
  return true;
}

void RunnerLink::ProgressSend() {
  // A command is smaller than PIPE_BUF, so a write that cannot go now has
  // written nothing and no answer is owed for it; the deadline already
  // passed makes this one try that does not block.
  const IoStatus sent =
      protocol::SendCommand(process_.to_runner.get(), command_, std::chrono::steady_clock::now());
  if (sent.code == IoStatus::kTimeout) {
    if (std::chrono::steady_clock::now() >= wait_deadline_) Finish(TimedOut());
    return;
  }
  if (!sent.ok()) return Finish(Fail(LinkError::kBroken));
  wait_ = Wait::kAnswer;
  wait_deadline_ = answer_wait_end_;
  ProgressAnswer();
}

void RunnerLink::ProgressAnswer() {
  // Looked at before the read: what the runner wrote before it ended is
  // read below.
  const bool runner_ended = RunnerEnded();
  const bool open = ReadAvailable();
  Answer answer;
  const Take take = TakeAnswer(&answer);
  if (take == Take::kProtocol) return Finish(Fail(LinkError::kProtocol));
  if (take == Take::kTaken) {
    timeouts_in_a_row_ = 0;
    if (answer.status.phase == protocol::RunnerPhase::kEnding) {
      return AwaitRunnerEnd(std::move(answer));
    }
    return Finish(std::move(answer));
  }
  if (!open || runner_ended) return Finish(Fail(LinkError::kBroken));
  const auto now = std::chrono::steady_clock::now();
  if (now >= wait_deadline_) LeaveOwing(now >= answer_deadline_);
}

void RunnerLink::ProgressExit() {
  const bool ended = RunnerEnded();
  if (!ended && std::chrono::steady_clock::now() < wait_deadline_) return;
  Answer answer = std::move(final_answer_);
  answer.runner_killed = !ended;
  CloseSlot();
  Finish(std::move(answer));
}

void RunnerLink::AwaitRunnerEnd(Answer answer) {
  final_answer_ = std::move(answer);
  wait_deadline_ = protocol::DeadlineAfter(deadlines_.runner_exit);
  wait_ = Wait::kExit;
  ProgressExit();
}

void RunnerLink::Finish(LinkResult<Answer> result) {
  result_ = std::move(result);
  wait_ = Wait::kNone;
}

LinkError RunnerLink::Fail(LinkError error) {
  CloseSlot();
  // Whoever asks the empty slot next learns that its runner hung, and does
  // not take it for one that died.
  hung_ = error == LinkError::kHung;
  return error;
}

void RunnerLink::LeaveOwing(bool timed_out) {
  ++outstanding_answers_;
  owed_since_ = asked_at_;
  owed_deadline_ = answer_deadline_;
  owed_word_ = command_.cmd;
  owed_timed_out_ = timed_out;
  Finish(timed_out ? TimedOut() : LinkError::kTimeout);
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

void AwaitExchanges(std::span<RunnerLink* const> links) {
  // A waiting link and where its entries lie in the poll list.
  struct Waiting {
    RunnerLink* link;
    std::size_t first_entry;
    int entries;
  };
  std::vector<pollfd> watched;
  std::vector<Waiting> waiting;
  for (;;) {
    watched.clear();
    waiting.clear();
    protocol::Deadline first = protocol::Deadline::max();
    for (RunnerLink* link : links) {
      if (!link->exchange_waiting()) continue;
      first = std::min(first, link->exchange_deadline());
      pollfd entries[2];
      const int count = link->WatchedFds(entries);
      waiting.push_back({link, watched.size(), count});
      watched.insert(watched.end(), entries, entries + count);
    }
    if (waiting.empty()) return;
    const int ready = poll(watched.data(), watched.size(), PollTimeoutMs(first));
    if (ready < 0 && errno != EINTR) {
      for (const Waiting& entry : waiting) entry.link->FailExchange();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (const Waiting& entry : waiting) {
      const auto begin = watched.begin() + static_cast<std::ptrdiff_t>(entry.first_entry);
      const bool woken = std::any_of(begin, begin + entry.entries,
                                     [](const pollfd& fd) { return fd.revents != 0; });
      if (woken || now >= entry.link->exchange_deadline()) entry.link->ProgressExchange();
    }
  }
}

}  // namespace vx::engine
