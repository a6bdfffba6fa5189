// The runner links of a server's slots, as the monitor tick reaches them.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/monitor_tick.h"
#include "engine/runner_slots.h"

namespace vx::engine {

class SlotLinks final : public RunnerLinks {
 public:
  // The slots must outlive this.
  explicit SlotLinks(RunnerSlots& slots) : slots_(slots) {}

  // PipeExchange on the slot's link.
  LinkResult<Answer> Exchange(int slot, const protocol::PipeCommand& command) override;
  // The commands through one RunnerLinkSet that goes on without late
  // answers (AnswerWait::kRound): a runner that does not answer within the
  // round's wait owes its answer and gives kTimeout.
  std::vector<LinkResult<Answer>> ExchangeAll(std::span<const SlotCommand> commands) override;
  // HowLost of the slot's link.
  std::optional<LinkError> HowLost(int slot) override;

 private:
  RunnerSlots& slots_;
};

}  // namespace vx::engine
