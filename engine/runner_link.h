// The server's side of one slot's runner: starting it, the start exchange,
// command exchanges, and ending it. No wait on the runner lasts past its
// deadline, and an answer goes to the caller that asked for it and to no
// one else.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/runner_process.h"
#include "protocol/pipe_io.h"
#include "protocol/pipe_records.h"

namespace vx::engine {

// Why an exchange with a runner gave no answer.
enum class LinkError {
  kNotStarted,  // the runner process could not be created
  kTimeout,     // no answer by the deadline; the runner lives on, except after a start
  kBroken,      // the runner is gone: it ended, or its pipes closed or failed
  kProtocol,    // the runner sent what the protocol does not allow
  kHung,        // the runner kept on not answering and was killed (see LinkDeadlines)
};

// A value, or the link failure that prevented it.
template <typename T>
class LinkResult {
 public:
  LinkResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  LinkResult(LinkError error) : error_(error) {}     // NOLINT: implicit by design

  // True when the value is there.
  bool ok() const { return value_.has_value(); }
  // The value; only when ok().
  const T& value() const { return *value_; }
  // The failure; only when !ok().
  LinkError error() const { return error_; }

 private:
  std::optional<T> value_;
  LinkError error_ = LinkError::kBroken;
};

// How long the server waits on a runner, and when it gives a runner up as
// hung.
struct LinkDeadlines {
  std::chrono::milliseconds answer{10'000};       // the answer to one command
  std::chrono::milliseconds runner_exit{30'000};  // the runner's end after its final answer
  std::chrono::milliseconds start{10'000};        // the whole start exchange
  // Hung: this many exchanges in a row whose answer deadline ran out (the
  // command or its answer was not through by it, whether the exchange still
  // waited or had left the answer owing)...
  int timeouts_until_hung = 3;
  // ...or an answer still owed this long after its command was sent.
  std::chrono::milliseconds hung_answer{30'000};
  // How long a round of exchanges that goes on without late answers
  // (AnswerWait::kRound) waits for one; a runner that has not answered by
  // then owes its answer, which its answer deadline still judges.
  std::chrono::milliseconds round_answer{1'000};
};

// How long a begun exchange waits for its answer.
enum class AnswerWait {
  // Until the answer deadline, as PipeExchange.
  kDeadline,
  // Until the round's wait (LinkDeadlines::round_answer) at most: a runner
  // that has not answered by then is left owing its answer and the exchange
  // gives kTimeout, counted as a timeout only once the answer deadline has
  // run out without the answer. An owed STAT answer taken in time answers
  // the next STAT.
  kRound,
};

// A runner's answer to one command.
struct Answer {
  protocol::PipeStatus status;  // with its message
  bool runner_killed = false;   // a final answer after which the runner did not end in time
};

class RunnerLink {
 public:
  RunnerLink() = default;
  // Ends a runner that still lives, as CloseSlot.
  ~RunnerLink();
  RunnerLink(const RunnerLink&) = delete;
  RunnerLink& operator=(const RunnerLink&) = delete;

  // The deadlines of every later wait.
  void set_deadlines(const LinkDeadlines& deadlines) { deadlines_ = deadlines; }
  // Where every runner started from now on is noted until it is reaped;
  // none when null. A note that cannot be removed is logged to log (when
  // not null). Both must outlive the link.
  void set_records(const RunnerRecords* records, ServerLog* log = nullptr) {
    records_ = records;
    records_log_ = log;
  }

  // Starts a runner (first ending one that is still in the slot) and
  // performs the start exchange: the record, its texts, the runner's reply.
  // On failure the slot is closed again.
  LinkResult<protocol::StepStartReply> StartJobRunner(const RunnerLaunch& launch,
                                                      const protocol::StepStartRecord& record);
  // Creates the runner process and notes it in the records, nothing more
  // (ending one that is still in the slot); false, with nothing left open
  // or running, when it could not be created or noted: a runner that the
  // next server could not find must not run.
  bool CreateRunnerProcess(const RunnerLaunch& launch);
  // Sends one command and returns its answer. A late answer to an earlier
  // command is taken out and dropped first; while it is still awaited no
  // command is sent and the result is kTimeout. A late final answer (phase
  // 5) is not dropped but returned, as the runner takes no command after it;
  // nor is a late STAT answer that came within its answer deadline when STAT
  // is asked again: it is the answer, and nothing is sent.
  // A final answer ends the link: the runner is given its exit deadline,
  // then its group is killed, and it is reaped. kBroken and kProtocol end
  // the link as well. A hung runner (see LinkDeadlines) is killed with its
  // tree and reaped, and the result is kHung, so no slot waits on a runner
  // for ever. On a slot without a runner the result is kBroken, or kHung
  // when the slot's last runner was given up as hung.
  LinkResult<Answer> PipeExchange(const protocol::PipeCommand& command);

  // PipeExchange in steps, so that one wait serves many links
  // (AwaitExchanges): BeginExchange, then ProgressExchange whenever a
  // watched descriptor is ready or the deadline has come, until the
  // exchange waits no more, then TakeExchangeResult. The rules are those of
  // PipeExchange.
  //
  // Drains late answers and sends the command when the pipe takes it; the
  // answer is awaited until the answer deadline after now, or with kRound
  // until the round's wait after now at most.
  void BeginExchange(const protocol::PipeCommand& command,
                     std::chrono::steady_clock::time_point now,
                     AnswerWait wait = AnswerWait::kDeadline);
  // True while the exchange begun waits on the runner.
  bool exchange_waiting() const { return wait_ != Wait::kNone; }
  // Fills up to two poll entries for what the waiting exchange waits on;
  // their number.
  int WatchedFds(pollfd* entries) const;
  // When the waiting exchange gives up.
  protocol::Deadline exchange_deadline() const { return wait_deadline_; }
  // Does what can be done without blocking: sends, reads, takes the
  // answer, notes the runner's end, or gives up once the deadline has come.
  void ProgressExchange();
  // Ends a waiting exchange as broken (its wait itself failed).
  void FailExchange();
  // The result of the exchange, once it waits no more.
  LinkResult<Answer> TakeExchangeResult();

  // Ends the link: ends the runner with its tree unless it was reaped
  // (KillAndReap), reaps it and removes its note, closes the pipes. Nothing
  // happens on an empty slot. CloseSlots of this link alone.
  void CloseSlot();

  // Closes the runner's input and keeps everything else: a runner whose
  // server goes away ends its step and exits on its own.
  void CloseInput() { process_.to_runner.reset(); }
  // Waits until the deadline for the runner to end by itself; true when it
  // has ended (or there is none). It is not reaped.
  bool AwaitEnd(std::chrono::steady_clock::time_point deadline) const;

  // True while the slot holds a runner that is not yet reaped.
  bool has_runner() const { return process_.pid > 0; }
  // How the slot's runner was lost: kHung when the last one was given up as
  // hung, kBroken when it has ended or there is none; nothing while it is
  // there. Looks without any exchange, so a held run can be checked on.
  std::optional<LinkError> HowLost() const;
  // The runner's process id; -1 without a runner.
  pid_t runner_pid() const { return process_.pid; }
  // Answers that were given up on and have not arrived yet.
  int outstanding_answers() const { return outstanding_answers_; }
  // Exchanges in a row whose answer deadline ran out without their answer.
  int timeouts_in_a_row() const { return timeouts_in_a_row_; }

 private:
  enum class Take { kIncomplete, kTaken, kProtocol };
  // What a begun exchange waits for.
  enum class Wait {
    kNone,    // nothing: the result is there
    kSend,    // the pipe to take the command
    kAnswer,  // the runner's answer
    kExit,    // the runner's end after its final answer
  };

  // Reads everything the runner has written so far; false at end of file or
  // on a read failure.
  bool ReadAvailable();
  // Takes one whole answer off the received bytes, when they hold one.
  Take TakeAnswer(Answer* answer);
  // Takes late answers out of the way of command; true when it may be
  // sent, else the exchange has its result (an owed STAT answer for a STAT
  // among them) or awaits the runner's end after a late final answer.
  bool DrainLateAnswers(const protocol::PipeCommand& command);
  // The exchange's steps while it waits for the pipe, the answer, the end.
  void ProgressSend();
  void ProgressAnswer();
  void ProgressExit();
  // The runner's final answer: its end is awaited until its exit deadline,
  // then the link is closed.
  void AwaitRunnerEnd(Answer answer);
  // The exchange waits no more; this is what it gives.
  void Finish(LinkResult<Answer> result);
  // Forgets the runner and everything received from it.
  void ResetSlot();
  // Closes the link and reports the failure.
  LinkError Fail(LinkError error);
  // The exchange waits no more for its answer, which is owed from now on;
  // timed_out when its answer deadline has run out.
  void LeaveOwing(bool timed_out);
  // The result of an exchange whose answer deadline ran out: kTimeout, or
  // kHung (the link closed) when that makes the runner hung.
  LinkError TimedOut();
  // True when the runner process has ended.
  bool RunnerEnded() const;

  RunnerProcess process_;
  LinkDeadlines deadlines_;
  const RunnerRecords* records_ = nullptr;
  ServerLog* records_log_ = nullptr;
  bool hung_ = false;  // the last runner was killed as hung
  int outstanding_answers_ = 0;
  int timeouts_in_a_row_ = 0;  // exchanges whose answer deadline ran out
  // The owed answer: when it was asked for, until when it is in time, the
  // command it answers, and whether its deadline ran out without it.
  std::chrono::steady_clock::time_point owed_since_;
  protocol::Deadline owed_deadline_;
  std::string owed_word_;
  bool owed_timed_out_ = false;
  std::string received_;  // runner output not yet taken as an answer
  // The exchange begun: what it waits for, until when, and what it gives;
  // when it was begun, its answer deadline, and the end of its round's wait.
  Wait wait_ = Wait::kNone;
  protocol::Deadline wait_deadline_;
  std::chrono::steady_clock::time_point asked_at_;
  protocol::Deadline answer_deadline_;
  protocol::Deadline answer_wait_end_;
  protocol::PipeCommand command_;  // to send, while kSend
  Answer final_answer_;            // while kExit
  LinkResult<Answer> result_{LinkError::kBroken};

  friend void CloseSlots(std::span<RunnerLink* const> links);
};

// CloseSlot of every link, their runners all ended before any is awaited
// and then awaited together, so that runners that do not die cost one
// grace rather than one each.
void CloseSlots(std::span<RunnerLink* const> links);

// Waits with one poll over all their descriptors until no begun exchange of
// the links waits any more; each gives up at its own deadline.
void AwaitExchanges(std::span<RunnerLink* const> links);

// Writes the first length bytes of text (all of it when shorter) in pieces
// of at most 4096: the byte count, or the negated errno (ETIMEDOUT past the
// deadline, EPIPE when the reader has gone).
std::int32_t WritePipeString(int fd, std::int32_t length, std::string_view text,
                             protocol::Deadline deadline);
// Reads the next length bytes in pieces of at most 4096 into *text: length,
// or the negated errno (ETIMEDOUT, EPIPE at end of file), and then *text is
// empty so that no partial text is taken for a whole one.
std::int32_t ReadPipeString(int fd, std::int32_t length, std::string* text,
                            protocol::Deadline deadline);

}  // namespace vx::engine
