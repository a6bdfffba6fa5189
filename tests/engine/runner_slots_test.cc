/*
 * Tests the table of runner slots, numbered 1 to kSlotCount, and the ending of runners started
 * through the slots' links. AllocateTaskIndex only proposes the lowest free slot within the run
 * limit; ClaimTaskIndex takes a slot and raises RunningCount, and ReleaseTaskIndex undoes that.
 * Each case or test builds its own RunnerSlots, so no claims carry over.
 */
#include "engine/runner_slots.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <utility>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vx::engine {
namespace {

struct SlotCase {
  std::string_view name;
  std::int32_t max_run_jobs;
  std::vector<int> claims;
  std::vector<int> releases;     // after the claims
  std::optional<int> allocated;  // nullopt: none handed out
  // Read after AllocateTaskIndex, which claims nothing: an empty table hands out slot 1 and still
  // counts 0.
  int running_count;
};

// In the double release row, two claims make the count 2, the first release of slot 1 makes it 1
// and the second changes nothing; 1 is below the limit of 2, so slot 1 is handed out.
const SlotCase kSlotCases[] = {
    {"no run allowed", 0, {}, {}, std::nullopt, 0},
    {"limit reached with slots free", 2, {1, 2}, {}, std::nullopt, 2},
    {"lowest free after taken ones", 30, {1, 2}, {}, 3, 2},
    {"released slot is lowest again", 30, {1, 2}, {1}, 1, 1},
    {"release of a free slot at zero", 30, {}, {5}, 1, 0},
    {"double release keeps the count", 2, {1, 2}, {1, 1}, 1, 1},
    {"limit above the slot count", 100, {}, {}, 1, 0},
    {"out of range release ignored", 30, {1}, {0, 31}, 2, 1},
};

TEST(RunnerSlotsTest, AllocateClaimRelease) {
  for (const SlotCase& c : kSlotCases) {
    SCOPED_TRACE(c.name);
    RunnerSlots slots;
    slots.set_max_run_jobs(c.max_run_jobs);
    for (int slot : c.claims) ASSERT_TRUE(slots.ClaimTaskIndex(slot));
    for (int slot : c.releases) slots.ReleaseTaskIndex(slot);
    int slot = -7;
    EXPECT_EQ(slots.AllocateTaskIndex(&slot), c.allocated.has_value());
    EXPECT_EQ(slot, c.allocated.value_or(-7));  // untouched when none is given
    EXPECT_EQ(slots.RunningCount(), c.running_count);
  }
}

TEST(RunnerSlotsTest, AllSlotsTakenGivesNone) {
  RunnerSlots slots;
  // A limit above the table size, so only the lack of a free slot can cause the refusal.
  slots.set_max_run_jobs(kSlotCount + 5);
  for (int slot = 1; slot <= kSlotCount; ++slot) ASSERT_TRUE(slots.ClaimTaskIndex(slot));
  int slot = 0;
  EXPECT_FALSE(slots.AllocateTaskIndex(&slot));
  EXPECT_EQ(slots.RunningCount(), kSlotCount);
}

TEST(RunnerSlotsTest, ClaimOfTakenSlotChangesNothing) {
  RunnerSlots slots;
  slots.set_max_run_jobs(5);
  ASSERT_TRUE(slots.ClaimTaskIndex(4));
  EXPECT_FALSE(slots.ClaimTaskIndex(4));
  EXPECT_TRUE(slots.IsTaken(4));
  EXPECT_EQ(slots.RunningCount(), 1);
}

TEST(RunnerSlotsTest, SlotNumbersOutsideTheTableAreRefused) {
  RunnerSlots slots;
  // The nearest numbers beyond each end: some calls throw, while the lookups answer null or false.
  for (int slot : {0, kSlotCount + 1}) {
    EXPECT_THROW(slots.ClaimTaskIndex(slot), std::out_of_range);
    EXPECT_THROW(slots.link(slot), std::out_of_range);
    EXPECT_THROW(slots.cancel_state(slot), std::out_of_range);
    EXPECT_EQ(slots.FindReportFile(slot), nullptr);
    EXPECT_FALSE(slots.IsTaken(slot));
  }
  EXPECT_NE(slots.FindReportFile(1), nullptr);
  EXPECT_NE(slots.FindReportFile(kSlotCount), nullptr);
  EXPECT_EQ(slots.RunningCount(), 0);
}

TEST(RunnerSlotsTest, EndRunnersLeavesNoRunnerBehind) {
  // One runner ends when its input closes; one reads nothing and must be
  // killed once the grace is over.
  RunnerSlots slots;
  // Kept here because the slots list no pids after EndRunners.
  std::vector<pid_t> pids;
  for (const auto& [slot, mode] : {std::pair{1, "normal"}, std::pair{2, "ignores-commands"}}) {
    RunnerLaunch launch{FAKE_VXJOB_PATH, {std::string("FAKE_VXJOB_MODE=") + mode}};
    ASSERT_TRUE(slots.link(slot).StartJobRunner(launch, protocol::StepStartRecord{}).ok()) << mode;
    pids.push_back(slots.link(slot).runner_pid());
  }
  slots.EndRunners(std::chrono::milliseconds(300));
  EXPECT_TRUE(slots.RunnerPids().empty());
  // Signal 0 only probes the pid. It still succeeds for an ended child not yet reaped, so its
  // failure shows the runner was reaped too.
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "runner " << pid << " still exists";
}

}  // namespace
}  // namespace vx::engine
