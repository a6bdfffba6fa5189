// Exchanges with many runners at once: every command is sent before any
// answer is awaited, and the answers are collected by one poll over all the
// runners' pipes, so that runners that do not answer cost one wait together
// rather than one each: their answer deadline, or in a set that goes on
// without late answers (AnswerWait::kRound) the shorter wait of a round.
#pragma once

#include <vector>

#include "engine/runner_link.h"
#include "protocol/pipe_records.h"

namespace vx::engine {

class RunnerLinkSet {
 public:
  // A set whose exchanges wait for their answers as wait says.
  explicit RunnerLinkSet(AnswerWait wait = AnswerWait::kDeadline) : wait_(wait) {}

  // Adds the exchange of one command with the link's runner.
  void Add(RunnerLink& link, const protocol::PipeCommand& command);
  // Number of exchanges added.
  int size() const { return static_cast<int>(exchanges_.size()); }
  // Sends every command added, then awaits every answer (each as
  // PipeExchange would), all from the same moment on; the results in the
  // order the exchanges were added. No runner has two commands in flight: a
  // link added again is asked again in a later round, once its earlier
  // exchange is over. The set is empty afterwards.
  std::vector<LinkResult<Answer>> ExchangeAll();

 private:
  struct Exchange {
    RunnerLink* link;
    protocol::PipeCommand command;
  };
  AnswerWait wait_;
  std::vector<Exchange> exchanges_;
};

}  // namespace vx::engine
