/*
 * Reaches runners by slot number: each call looks up the slot's link in the shared slots, and a
 * round gathers its commands in one set before exchanging them.
 */
#include "engine/slot_links.h"

#include "engine/runner_link_set.h"

namespace vx::engine {

LinkResult<Answer> SlotLinks::Exchange(int slot, const protocol::PipeCommand& command) {
  return slots_.link(slot).PipeExchange(command);
}

std::vector<LinkResult<Answer>> SlotLinks::ExchangeAll(std::span<const SlotCommand> commands) {
  RunnerLinkSet set(AnswerWait::kRound);
  for (const SlotCommand& command : commands) set.Add(slots_.link(command.slot), command.command);
  return set.ExchangeAll();
}

std::optional<LinkError> SlotLinks::HowLost(int slot) { return slots_.link(slot).HowLost(); }

}  // namespace vx::engine
