// The fixed set of runner slots: which are taken by a task run, how many runs
// may go at once, and what each slot holds while its run lasts.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "engine/runner_link.h"
#include "engine/runner_records.h"
#include "platform/clock.h"
#include "platform/owned_fd.h"

namespace vx::engine {

// Number of slots; slot numbers run from 1 to kSlotCount.
inline constexpr int kSlotCount = 30;

// The active report of a slot's run, held open and locked exclusively by the
// task report writer from the run's first step to its end.
struct SlotReportFile {
  OwnedFd fd;            // the open file; none while the slot has no run
  std::string task_key;  // the task whose run folder holds it
};

// How a slot's task is being cancelled.
struct CancelState {
  bool cancelling = false;        // the task is cancelled and runs cleanup steps
  DateTime deadline = kZeroDate;  // end of the time allowed to the cleanup steps
  std::int32_t unit_limit = 0;    // system units allowed to the cleanup steps
};

class RunnerSlots {
 public:
  // All slots free, no run allowed until set_max_run_jobs; every link gets
  // the deadlines and notes its runners in runtime_folder (none when empty),
  // logging to log (when not null) a note it cannot remove.
  explicit RunnerSlots(const LinkDeadlines& deadlines = {}, std::string_view runtime_folder = {},
                       ServerLog* log = nullptr);

  // The most task runs at once (any value; more than kSlotCount never exist).
  void set_max_run_jobs(std::int32_t max_run_jobs) { max_run_jobs_ = max_run_jobs; }
  std::int32_t max_run_jobs() const { return max_run_jobs_; }

  // Puts the lowest free slot into *slot when fewer than max_run_jobs runs
  // go; claims nothing. False, *slot untouched, when none may be handed out.
  bool AllocateTaskIndex(int* slot) const;
  // Claims a free slot; false, nothing changed, when it is taken already.
  // Throws std::out_of_range for a number outside 1..kSlotCount.
  bool ClaimTaskIndex(int slot);
  // Frees a slot; a free slot or a number out of range is ignored.
  void ReleaseTaskIndex(int slot);
  // Number of taken slots, counted from the slots themselves.
  int RunningCount() const { return static_cast<int>(taken_.count()); }
  // True when the slot is taken; false for a number out of range.
  bool IsTaken(int slot) const;

  // The slot's report file; null for a number outside 1..kSlotCount.
  SlotReportFile* FindReportFile(int slot);
  // The slot's cancel state and runner link. Throw std::out_of_range for a
  // number outside 1..kSlotCount.
  CancelState& cancel_state(int slot);
  RunnerLink& link(int slot);

  // Where the slots' runners are noted for the next server.
  const RunnerRecords& records() const { return records_; }

  // The pids of the runners that the slots hold now.
  std::vector<pid_t> RunnerPids() const;

  // Ends every runner as a server that goes away must: all are told at once
  // (their input closes), so each ends its step and exits; a runner still
  // there after grace is killed with its tree and its process group. Every
  // slot's link is closed afterwards; the slots' runs are left as they are.
  void EndRunners(std::chrono::milliseconds grace);

 private:
  static std::size_t Index(int slot);

  std::bitset<kSlotCount> taken_;
  std::int32_t max_run_jobs_ = 0;
  std::array<SlotReportFile, kSlotCount> report_files_{};
  std::array<CancelState, kSlotCount> cancel_states_{};
  RunnerRecords records_;  // before the links, which use it up to their end
  std::array<RunnerLink, kSlotCount> links_;
};

}  // namespace vx::engine
