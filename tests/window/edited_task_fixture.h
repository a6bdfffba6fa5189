// A sample task whose properties the tests edit, with the properties
// window's services recording the priority calls, refreshes and saves they
// make.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/queue_tables.h"
#include "store/value_formats.h"
#include "support/temp_settings_store.h"
#include "support/sample_queue.h"
#include "window/task_properties.h"

namespace vx::window {

// "0003", no month day, Sunday, every 2 hours 30 minutes on working days.
inline const std::string kSundayRule =
    "0003" + std::string(31, ' ') + "X" + std::string(6, ' ') + "0230WD";

class EditedTaskFixture : public ::testing::Test {
 protected:
  static constexpr ListSelector kTasks = ListSelector::kTaskTable;

  // Adds task number n ("Nightly") as the one the window shows: the Sunday
  // rule, a dependency, queue priority 100 and CPU code 05.
  void AddTask(int number) {
    vx::testing::AddSampleTask(tables_, number, "Nightly", 1);
    key_ = vx::testing::SampleTaskKey(number, "Nightly");
    Set("Repeat", kSundayRule);
    Set("Dependency", "BACKUP");
    Set("Queue Priority", "000100");
    Set("CPU", "05");
  }
  // Services whose clock stands at now and whose calls are recorded.
  TaskPropertiesServices RecordingServices(const char* now) {
    TaskPropertiesServices services(tables_, system_clock_);
    services.now = [now] { return ParseDate(now); };
    services.set_priority = [this](std::string_view key, std::int32_t cpu) {
      priority_calls_.push_back(std::string(key) + "=" + std::to_string(cpu));
    };
    services.refresh_view = [this] { ++refreshes_; };
    services.save_queue_database = [this] { ++saves_; };
    return services;
  }
  std::string Get(const char* column) const { return tables_.GetListValue(kTasks, key_, column); }
  void Set(const char* column, std::string value) {
    tables_.SetListValue(kTasks, key_, column, std::move(value));
  }
  // The cells a save may write.
  std::map<std::string, std::string> Cells() const {
    std::map<std::string, std::string> cells;
    for (const char* column :
         {"Repeat", "SchTime", "CurRepeat", "Dependency", "Queue Priority", "CPU"}) {
      cells[column] = Get(column);
    }
    return cells;
  }

  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  const SystemClock system_clock_;  // stands behind now until a test sets it
  std::string key_;
  std::vector<std::string> priority_calls_;
  int refreshes_ = 0;
  int saves_ = 0;
};

}  // namespace vx::window
