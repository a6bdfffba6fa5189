/*
 * Queues commands for runners and exchanges them in rounds: each round begins one exchange per
 * distinct link, awaits them together, then stores the results by queue position.
 */
#include "engine/runner_link_set.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vx::engine {

void RunnerLinkSet::Add(RunnerLink& link, const protocol::PipeCommand& command) {
  // Only the link's address is kept, so the link must stay alive until ExchangeAll has returned.
  exchanges_.push_back({&link, command});
}

std::vector<LinkResult<Answer>> RunnerLinkSet::ExchangeAll() {
  std::vector<LinkResult<Answer>> results(exchanges_.size(), LinkError::kBroken);
  std::vector<bool> done(exchanges_.size(), false);
  for (std::size_t left = exchanges_.size(); left > 0;) {
    // One round: the first exchange not done of every link.
    std::vector<std::size_t> round;
    std::vector<RunnerLink*> links;
    for (std::size_t n = 0; n < exchanges_.size(); ++n) {
      RunnerLink* const link = exchanges_[n].link;
      // With links A, A, B queued, the first round takes 0 and 2, the second 1.
      if (done[n] || std::find(links.begin(), links.end(), link) != links.end()) continue;
      round.push_back(n);
      links.push_back(link);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const std::size_t n : round)
      exchanges_[n].link->BeginExchange(exchanges_[n].command, now, wait_);
    AwaitExchanges(links);
    for (const std::size_t n : round) {
      results[n] = exchanges_[n].link->TakeExchangeResult();
      done[n] = true;
    }
    // Never subtracts zero: the first exchange not done always finds links empty and joins the
    // round, so the loop ends.
    left -= round.size();
  }
  exchanges_.clear();
  return results;
}

}  // namespace vx::engine
