#include "engine/dispatch_tick.h"

#include <charconv>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/queue_tables.h"
#include "store/vx_list.h"

namespace vx::engine {
namespace {

constexpr std::string_view kPriorityColumn = "Queue Priority";
constexpr std::string_view kTickFailure = "Error occurred while checking queue.";

// The priority as a whole number; none for text that is not all digits (or
// is too long to be one), which ageing leaves alone.
std::optional<std::int64_t> ParsePriority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-') {
    return std::nullopt;
  }
  return value;
}

// Clears the running-tick mark however the tick ends.
class TickMark {
 public:
  explicit TickMark(bool& in_tick) : in_tick_(in_tick) { in_tick_ = true; }
  ~TickMark() { in_tick_ = false; }
  TickMark(const TickMark&) = delete;
  TickMark& operator=(const TickMark&) = delete;

 private:
  bool& in_tick_;
};

// Sorts the list by queue priority, highest first, and gives the operator's
// sort back however the walk ends, so that a failed tick does not leave the
// window's table reordered.
class PrioritySort {
 public:
  explicit PrioritySort(VxList& list)
      : list_(list), sorted_(list.Sorted()), key_(list.SortKey()), order_(list.SortOrder()) {
    list_.SetSortKey(list_.ColumnIndex(kPriorityColumn));
    list_.SetSortOrder(1);
    list_.SetSorted(true);
  }
  // The remembered values were the list's own, so setting them cannot fail.
  ~PrioritySort() {
    list_.SetSortKey(key_);
    list_.SetSortOrder(order_);
    list_.SetSorted(sorted_);
  }
  PrioritySort(const PrioritySort&) = delete;
  PrioritySort& operator=(const PrioritySort&) = delete;

 private:
  VxList& list_;
  bool sorted_;
  int key_;
  int order_;
};

// The keys of the rows whose status is exactly status, in the list's order.
// The walk goes over this copy because starting or releasing a task changes
// its status, which moves its row in a list sorted by status.
std::vector<std::string> KeysWithStatus(const VxList& tasks, std::string_view status) {
  std::vector<std::string> keys;
  const int rows = tasks.RowCount();
  for (int n = 1; n <= rows; ++n) {
    const std::string& key = tasks.RowKeyAt(n);
    if (tasks.Cell(key, "Status") == status) keys.push_back(key);
  }
  return keys;
}

// Walks a copy of the keys, since a new priority moves its row in a list
// that the operator sorted by priority.
void AgePriorities(VxList& tasks) {
  std::vector<std::string> keys;
  const int rows = tasks.RowCount();
  keys.reserve(static_cast<std::size_t>(rows));
  for (int n = 1; n <= rows; ++n) keys.push_back(tasks.RowKeyAt(n));
  for (const std::string& key : keys) {
    const std::optional<std::int64_t> priority = ParsePriority(tasks.Cell(key, kPriorityColumn));
    if (!priority || *priority == 0) continue;
    if (NormalizeStatus(tasks.Cell(key, "Status")) == kStatusComplete) continue;
    tasks.SetCell(key, kPriorityColumn, AgedPriority(*priority));
  }
}

// The tasks whose start or release failed in the current tick.
using FaultedTasks = std::set<std::string, std::less<>>;

// One task's start or release; a failure is logged once while it stays as
// it is, and counts as nothing done, so the walk goes on with the next task.
template <typename Work>
bool ForTask(DispatchContext& ctx, FaultedTasks& faulted, const std::string& key, Work&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    faulted.insert(key);
    const std::string fault = error.what();
    const auto known = ctx.row_faults.find(key);
    if (known == ctx.row_faults.end() || known->second != fault) {
      ctx.log(std::string(kTickFailure) + "\r\n\r\nTask (" + key + "): " + fault);
      ctx.row_faults.insert_or_assign(key, fault);
    }
    return false;
  }
}

// Starts Ready tasks, highest priority first, until no slot is left; true
// when one started.
bool StartReadyTasks(DispatchContext& ctx, FaultedTasks& faulted) {
  VxList& tasks = ctx.control.tables.TaskTable();
  std::vector<std::string> ready;
  {
    PrioritySort by_priority(tasks);
    ready = KeysWithStatus(tasks, kStatusReady);
  }
  bool changed = false;
  for (const std::string& key : ready) {
    if (!tasks.HasRow(key) || tasks.Cell(key, "Status") != kStatusReady) continue;
    int slot = 0;
    if (!ctx.control.slots.AllocateTaskIndex(&slot)) break;
    if (ForTask(ctx, faulted, key, [&] { return ctx.run_first_step(key, slot); })) changed = true;
  }
  return changed;
}

// Makes Waiting tasks Ready whose schedule and dependency allow it; true
// when one became Ready.
bool ReleaseWaitingTasks(DispatchContext& ctx, FaultedTasks& faulted) {
  VxList& tasks = ctx.control.tables.TaskTable();
  bool changed = false;
  for (const std::string& key : KeysWithStatus(tasks, kStatusWaiting)) {
    if (!tasks.HasRow(key)) continue;
    if (ForTask(ctx, faulted, key, [&] { return CheckWaitingTask(ctx.control, key); })) {
      changed = true;
    }
  }
  return changed;
}

void RunTick(DispatchContext& ctx) {
  AgePriorities(ctx.control.tables.TaskTable());
  FaultedTasks faulted;
  bool changed = false;
  try {
    changed = StartReadyTasks(ctx, faulted);
  } catch (...) {
    if (ctx.launch_prepared_starts) ctx.launch_prepared_starts();
    throw;
  }
  if (ctx.launch_prepared_starts) ctx.launch_prepared_starts();
  if (ReleaseWaitingTasks(ctx, faulted)) changed = true;
  std::erase_if(ctx.row_faults, [&](const auto& fault) { return !faulted.contains(fault.first); });
  if (changed) ctx.host.window().LoadTree();
}

}  // namespace

void QSS(DispatchContext& ctx, bool start) {
  ctx.host.SetTimerEnabled(EngineTimer::kDispatch, start);
  ctx.host.window().EnableStartStopQueue(start);
  ctx.host.window().RefBar();
}

bool QueueStarted(const DispatchContext& ctx) {
  return ctx.host.TimerEnabled(EngineTimer::kDispatch);
}

TickOutcome DispatchTick(DispatchContext& ctx) {
  if (ctx.in_tick) return TickOutcome::kSkipped;
  TickMark mark(ctx.in_tick);
  try {
    RunTick(ctx);
  } catch (const std::exception& error) {
    std::string report = std::string(kTickFailure) + "\r\n\r\n" + error.what();
    if (report != ctx.last_failure) {
      ctx.log(report);
      ctx.last_failure = std::move(report);
    }
    return TickOutcome::kFailed;
  }
  ctx.last_failure.clear();
  return TickOutcome::kRan;
}

std::string AgedPriority(std::int64_t priority) {
  if (priority > kAgeingCeiling) priority = 1;
  std::string text = std::to_string(priority + 1);
  if (text.size() < 6) text.insert(0, 6 - text.size(), '0');
  return text;
}

}  // namespace vx::engine
