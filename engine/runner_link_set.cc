#include "engine/runner_link_set.h"

#include <chrono>
#include <utility>

namespace vx::engine {

void RunnerLinkSet::Add(RunnerLink& link, const protocol::PipeCommand& command) {
  exchanges_.push_back({&link, command});
}

std::vector<LinkResult<Answer>> RunnerLinkSet::ExchangeAll() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<RunnerLink*> links;
  links.reserve(exchanges_.size());
  for (const Exchange& exchange : exchanges_) {
    exchange.link->BeginExchange(exchange.command, now);
    links.push_back(exchange.link);
  }
  AwaitExchanges(links);
  std::vector<LinkResult<Answer>> results;
  results.reserve(exchanges_.size());
  for (RunnerLink* link : links) results.push_back(link->TakeExchangeResult());
  exchanges_.clear();
  return results;
}

}  // namespace vx::engine
