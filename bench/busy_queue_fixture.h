// A busy queue as the engine's ticks meet it: 100,000 queued tasks of three
// steps each, waiting for a schedule in the future or for another task, and
// 30 running tasks that hold every runner slot. The rows are built through
// the tables with the cells a submission and a step start write, the task
// table sorted by task name as the server keeps it. Shared by the tick
// benchmarks; built once per process (a few seconds, about 400 MB).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runner_slots.h"
#include "engine/task_control.h"
#include "platform/clock.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"
#include "store/settings.h"
#include "store/value_formats.h"
#include "tests/support/engine_log.h"
#include "tests/support/fake_engine_host.h"
#include "tests/support/sample_queue.h"

namespace vx::bench {

inline constexpr int kQueuedTasks = 100000;
inline constexpr int kRunningTasks = engine::kSlotCount;
inline constexpr int kAllTasks = kQueuedTasks + kRunningTasks;
inline constexpr int kStepsPerTask = 3;
// Running tasks are spread over the table, one in every kRunSpacing rows, so
// that the walks meet them among the queued rows rather than at one end.
inline constexpr int kRunSpacing = kAllTasks / kRunningTasks;

// Tuesday 2024-03-05 08:00:00; the clock stands still there.
inline DateTime BusyQueueNow() {
  return std::chrono::local_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{8};
}

// The one-based slot of a running task's number, 0 for a queued task.
inline int SlotOfTask(int number) {
  if (number % kRunSpacing != 1 || number / kRunSpacing >= kRunningTasks) return 0;
  return number / kRunSpacing + 1;
}

inline std::string TaskName(int number) { return "Task" + std::to_string(number); }

class BusyQueue {
 public:
  BusyQueue() {
    tables.DefineColumns();
    slots.set_max_run_jobs(kRunningTasks);
    for (int number = 1; number <= kAllTasks; ++number) {
      testing::AddSampleTask(tables, number, TaskName(number), kStepsPerTask);
      const std::string key = testing::SampleTaskKey(number, TaskName(number));
      if (const int slot = SlotOfTask(number)) {
        MakeRunning(key, slot);
      } else {
        MakeQueued(key, number);
      }
    }
  }

  // Whether a queue database save reached the data folder since the last
  // ForgetSaves: the tick benchmarks are timed without the save, and a tick
  // that saved anyway would make their figures a lie.
  void ForgetSaves() const { std::filesystem::remove(folder.Path("Jobs.dat")); }
  bool Saved() const { return std::filesystem::exists(folder.Path("Jobs.dat")); }

  // Collects what the engine logs; the benchmarks fail when anything was,
  // since a logged fault means a row took the error path.
  engine::ServerLog& Logger() { return server_log_; }

  // The settings store and the data folder that saves and the server log
  // go to, removed at the end.
  testing::TempQueueFolder folder;
  FakeClock clock{BusyQueueNow()};
  ServerLogWriter log{clock, folder.data()};
  SystemRandom random;
  QueueTables tables{folder.server_settings()};
  ResourceClasses classes = DefaultResourceClasses();
  engine::RunnerSlots slots;
  HeadlessMessageService messages{log};
  QueueDatabase database{
      tables, messages, folder.fs(), std::string(testing::TempQueueFolder::kDataRel),
      log,    clock,    random};
  testing::FakeEngineHost host{clock};
  // The running tasks' keys, by slot (index 0 unused).
  std::vector<std::string> running_keys = std::vector<std::string>(kRunningTasks + 1);
  // The queued tasks' keys and SchTime cells as submitted, before any tick
  // computed their schedules.
  std::vector<std::pair<std::string, std::string>> submitted_schedules;
  std::vector<std::string> logged;
  testing::RecordingLog server_log_{logged};

 private:
  void Set(const std::string& key, const char* column, std::string value) {
    tables.SetListValue(ListSelector::kTaskTable, key, column, std::move(value));
  }
  void SetStep(const std::string& key, int step, const char* column, std::string value) {
    tables.SetListValue(ListSelector::kStepTable, key + "-Step" + std::to_string(step), column,
                        std::move(value));
  }

  // In its second step, started ten minutes ago, the first step done.
  void MakeRunning(const std::string& key, int slot) {
    Set(key, "Status", std::string(kStatusRunning));
    Set(key, "JobIndex", std::to_string(slot));
    Set(key, "CurStep", "0002");
    Set(key, "NIzv", "0");
    Set(key, "Start", FormatDateTime(BusyQueueNow() - std::chrono::minutes{10}));
    SetStep(key, 1, "StepStatus", std::string(kStepComplete));
    SetStep(key, 1, "StepRC", "01");
    SetStep(key, 2, "StepStatus", std::string(kStepRunning));
    if (!slots.ClaimTaskIndex(slot)) std::abort();
    running_keys[static_cast<std::size_t>(slot)] = key;
  }

  // A third each: a single run tomorrow, a run on working days from
  // tomorrow on, and a task due already that waits for the one before it.
  // Queue priorities as a submission gives them for low, normal and high
  // under classes whose cap lets them through, so that every queued task
  // ages (the default classes cap them at 0, which never ages).
  void MakeQueued(const std::string& key, int number) {
    static const char* const kPriorities[] = {"000100", "000200", "000300"};
    Set(key, "Queue Priority", kPriorities[number % 3]);
    const DateTime tomorrow =
        BusyQueueNow() + std::chrono::hours{24} + std::chrono::minutes{number % 600};
    switch (number % 3) {
      case 0:
        Set(key, "SchTime", FormatDateTime(tomorrow));
        break;
      case 1:
        Set(key, "SchTime", FormatDateTime(tomorrow));
        Set(key, "Repeat", "0000" + std::string(31, ' ') + " XXXXX " + "0000WD");
        break;
      default:
        Set(key, "Dependency", TaskName(number - 1));
        break;
    }
    submitted_schedules.emplace_back(key,
                                     tables.GetListValue(ListSelector::kTaskTable, key, "SchTime"));
  }
};

// The queue every tick benchmark works on, built at its first use.
inline BusyQueue& SharedBusyQueue() {
  static BusyQueue queue;
  return queue;
}

}  // namespace vx::bench
