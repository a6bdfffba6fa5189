/*
 * Slot numbers start at 1 while the bitset and arrays start at 0, so each lookup checks the range
 * and subtracts one. Placing a run takes two calls: AllocateTaskIndex finds a slot, ClaimTaskIndex
 * takes it. ReleaseTaskIndex clears only the taken bit; link, cancel state and report file stay as
 * they are.
 */
#include "engine/runner_slots.h"

#include <stdexcept>
#include <string>

namespace vx::engine {

RunnerSlots::RunnerSlots(const LinkDeadlines& deadlines, std::string_view runtime_folder,
                         ServerLog* log)
    : records_(runtime_folder) {
  for (RunnerLink& link : links_) {
    link.set_deadlines(deadlines);
    link.set_records(&records_, log);
  }
}

std::size_t RunnerSlots::Index(int slot) {
  if (slot < 1 || slot > kSlotCount) {
    throw std::out_of_range("runner slot " + std::to_string(slot) + " does not exist");
  }
  return static_cast<std::size_t>(slot - 1);
}

bool RunnerSlots::AllocateTaskIndex(int* slot) const {
  // The limit comes before the search: with slots 1 and 3 taken, a limit of 2 refuses, while 3
  // yields slot 2.
  if (RunningCount() >= max_run_jobs_) return false;
  for (int candidate = 1; candidate <= kSlotCount; ++candidate) {
    if (!taken_.test(static_cast<std::size_t>(candidate - 1))) {
      *slot = candidate;
      return true;
    }
  }
  return false;
}

bool RunnerSlots::ClaimTaskIndex(int slot) {
  const std::size_t index = Index(slot);
  if (taken_.test(index)) return false;
  taken_.set(index);
  return true;
}

void RunnerSlots::ReleaseTaskIndex(int slot) {
  if (slot >= 1 && slot <= kSlotCount) taken_.reset(static_cast<std::size_t>(slot - 1));
}

bool RunnerSlots::IsTaken(int slot) const {
  return slot >= 1 && slot <= kSlotCount && taken_.test(static_cast<std::size_t>(slot - 1));
}

SlotReportFile* RunnerSlots::FindReportFile(int slot) {
  if (slot < 1 || slot > kSlotCount) return nullptr;
  return &report_files_[static_cast<std::size_t>(slot - 1)];
}

CancelState& RunnerSlots::cancel_state(int slot) { return cancel_states_[Index(slot)]; }

RunnerLink& RunnerSlots::link(int slot) { return links_[Index(slot)]; }

std::vector<pid_t> RunnerSlots::RunnerPids() const {
  std::vector<pid_t> pids;
  for (const RunnerLink& link : links_) {
    if (link.has_runner()) pids.push_back(link.runner_pid());
  }
  return pids;
}

void RunnerSlots::EndRunners(std::chrono::milliseconds grace) {
  for (RunnerLink& link : links_) link.CloseInput();
  // One deadline is shared by all the waits, so a grace of 5 seconds is not spent again on each
  // link.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<RunnerLink*> links;
  for (RunnerLink& link : links_) {
    (void)link.AwaitEnd(deadline);
    links.push_back(&link);
  }
  // Links go in whatever AwaitEnd returned, so a runner that outlasted the grace is dealt with
  // here.
  CloseSlots(links);
}

}  // namespace vx::engine
