#include "engine/dispatch_tick.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/queue_tables.h"
#include "store/vx_list.h"

namespace vx::engine {
namespace {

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

// A Ready task as the start walk meets it.
struct ReadyTask {
  std::string key;
  std::string priority;
};

// A Waiting task as the table was read: its row, and up to when its check
// was then sure to do nothing (WaitingTaskIdleThrough).
struct WaitingTask {
  int row;
  std::optional<DateTime> idle_through;
};

// How many rows ahead a pass over the table starts fetching them. The rows
// lie scattered over memory, so reading them one after another would wait
// for memory at every row; fetched ahead, the waits overlap.
constexpr int kFetchAhead = 16;

// What a pass over the table found.
struct TableSurvey {
  // Exactly Ready, highest priority first.
  std::vector<ReadyTask> ready;
  // Exactly Waiting, in the table's order.
  std::vector<WaitingTask> waiting;
};

// A pass over the table in its order that finds the rows whose status is
// exactly Ready or Waiting and, with age, first ages every row's priority.
// The Ready ones are put in the order in which a table sorted on the
// priority would list them (equal priorities in table order) without
// sorting the table itself, whose order is the operator's.
TableSurvey SurveyTable(DispatchContext& ctx, WritableTaskTableWalk& walk, bool age) {
  TableSurvey survey;
  const int rows = walk.RowCount();
  survey.waiting.reserve(static_cast<std::size_t>(rows));
  for (int n = 1; n <= rows; ++n) {
    walk.Prefetch(n + kFetchAhead);
    const TaskRowAt task = walk.Row(n);
    // Read before the priority is written, which may move the row's texts.
    const std::string_view status = task.Status();
    const bool ready = status == kStatusReady;
    const bool waiting = status == kStatusWaiting;
    if (age) {
      const std::optional<std::int64_t> priority = ParsePriority(task.QueuePriority());
      if (priority && *priority != 0 && GroupOf(status) != StatusGroup::kComplete) {
        walk.SetQueuePriority(n, AgedPriority(*priority));
      }
    }
    if (ready) {
      survey.ready.push_back({std::string(task.Key()), std::string(task.QueuePriority())});
    } else if (waiting) {
      survey.waiting.push_back({n, WaitingTaskIdleThrough(ctx.control, task)});
    }
  }
  std::stable_sort(survey.ready.begin(), survey.ready.end(),
                   [](const ReadyTask& a, const ReadyTask& b) {
                     return CompareSortTexts(a.priority, b.priority) > 0;
                   });
  return survey;
}

// A failed start or release of a task is reported once while it stays as
// it is.
void ReportTaskFault(DispatchContext& ctx, const std::string& key, std::string_view fault) {
  ctx.row_faults.Report(kTickFailure, key, fault, *ctx.log);
}

// One task's start or release; a failure is reported and counts as nothing
// done, so the walk goes on with the next task.
template <typename Work>
bool ForTask(DispatchContext& ctx, const std::string& key, Work&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    ReportTaskFault(ctx, key, error.what());
    return false;
  }
}

// Starts Ready tasks, highest priority first, until no slot is left; true
// when one started. tried is set once a start was tried.
bool StartReadyTasks(DispatchContext& ctx, const std::vector<ReadyTask>& ready, bool& tried) {
  const VxList& tasks = ctx.control.tables.TaskTable();
  bool changed = false;
  for (const ReadyTask& task : ready) {
    const std::string& key = task.key;
    if (!tasks.HasRow(key)) continue;
    if (TaskRowReader(ctx.control.tables, key).Status() != kStatusReady) continue;
    int slot = 0;
    if (!ctx.control.slots.AllocateTaskIndex(&slot)) break;
    tried = true;
    const bool started = ForTask(ctx, key, [&] {
      const VxResult<bool> start = ctx.starter->RunFirstStep(key, slot);
      if (start.ok()) return start.value();
      ReportTaskFault(ctx, key, start.error().what());
      return false;
    });
    if (started) changed = true;
  }
  return changed;
}

// True when the task's check, as found, does nothing now.
bool IdleNow(const DispatchContext& ctx, const WaitingTask& task) {
  return task.idle_through &&
         (*task.idle_through == DateTime::max() || ctx.control.clock.Now() <= *task.idle_through);
}

// Makes Waiting tasks Ready whose schedule and dependency allow it; true
// when one became Ready. waiting was found with the tables as they are now.
// While the checks change nothing but their own tasks' schedule cells, the
// rows stay where the survey found them and the tasks whose checks do
// nothing are passed over. Once a check is about to change more, the walk
// goes on by key over the keys of the rows as they were then, checking
// every one. Schedules remembered for tasks no longer looked at are
// forgotten.
bool ReleaseWaitingTasks(DispatchContext& ctx, WritableTaskTableWalk& walk,
                         const std::vector<WaitingTask>& waiting) {
  bool changed = false;
  // The keys of the tasks after the check that changed more than its cells,
  // which come from unchecked on.
  std::vector<std::string> keys;
  std::size_t unchecked = 0;
  bool reshaped = false;
  const std::function<void()> take_keys = [&] {
    reshaped = true;
    keys.reserve(waiting.size() - unchecked);
    for (std::size_t i = unchecked; i < waiting.size(); ++i) {
      keys.emplace_back(walk.Row(waiting[i].row).Key());
    }
  };
  std::size_t next = 0;
  while (!reshaped) {
    while (next < waiting.size() && IdleNow(ctx, waiting[next])) ++next;
    if (next == waiting.size()) break;
    const WaitingTask& task = waiting[next++];
    unchecked = next;
    if (next + kFetchAhead < waiting.size()) walk.Prefetch(waiting[next + kFetchAhead].row);
    const std::string key(walk.Row(task.row).Key());
    if (ForTask(ctx, key,
                [&] { return CheckWaitingTaskAt(ctx.control, walk, task.row, key, take_keys); })) {
      changed = true;
    }
  }
  const VxList& tasks = ctx.control.tables.TaskTable();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A check rarely moves rows; fetching a row that moved only costs the fetch.
    if (next + i + kFetchAhead < waiting.size()) walk.Prefetch(waiting[next + i + kFetchAhead].row);
    const std::string& key = keys[i];
    if (!tasks.HasRow(key)) continue;
    if (ForTask(ctx, key, [&] { return CheckWaitingTask(ctx.control, key); })) {
      changed = true;
    }
  }
  ctx.control.schedule_memo.ForgetUnused();
  return changed;
}

void RunTick(DispatchContext& ctx) {
  WritableTaskTableWalk walk(ctx.control.tables);
  TableSurvey survey = SurveyTable(ctx, walk, true);
  bool changed = false;
  bool tried = false;
  try {
    if (!ctx.starts_held) changed = StartReadyTasks(ctx, survey.ready, tried);
  } catch (const std::exception&) {
    ctx.starter->LaunchPreparedStarts();
    throw;
  }
  ctx.starter->LaunchPreparedStarts();
  // Unless a start was tried, nothing has changed the tables since the survey.
  if (tried) survey = SurveyTable(ctx, walk, false);
  if (ReleaseWaitingTasks(ctx, walk, survey.waiting)) {
    changed = true;
    // One save for every task the tick released: a crash before it finds
    // them waiting, and the next tick releases them again.
    (void)ctx.control.database.SaveQueueDatabase();
  }
  ctx.row_faults.EndTick();
  if (changed) ctx.host.QueueChanged(QueueChange::kTaskList);
}

}  // namespace

void QSS(DispatchContext& ctx, bool start) {
  ctx.host.SetTimerEnabled(EngineTimer::kDispatch, start);
  ctx.host.QueueChanged(QueueChange::kQueueState);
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
      ctx.log->Log(report);
      ctx.last_failure = std::move(report);
    }
    return TickOutcome::kFailed;
  }
  ctx.last_failure.clear();
  return TickOutcome::kRan;
}

std::int64_t AgedPriority(std::int64_t priority) {
  if (priority > kAgeingCeiling) priority = 1;
  return priority + 1;
}

}  // namespace vx::engine
