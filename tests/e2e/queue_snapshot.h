// The queue as the running server last saved it: Jobs.dat and Steps.dat of
// the data folder read into tables of their own, without touching the files
// (the server replaces them by rename, so each read sees a whole file).
#pragma once

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/queue_records.h"
#include "store/queue_tables.h"
#include "tests/support/temp_settings_store.h"

namespace vx::e2e {

class QueueSnapshot {
 public:
  // The saved queue of the queue folder (ending with "/"); an empty queue
  // before the first save; nothing when the files cannot be read or do not
  // fit together (a save between the two reads), so that a poll tries again.
  static std::optional<QueueSnapshot> Read(const std::string& queue) {
    const std::string jobs = queue + "$Data/Jobs.dat";
    const std::string steps = queue + "$Data/Steps.dat";
    QueueSnapshot snapshot;
    if (!std::filesystem::is_regular_file(jobs)) return snapshot;
    try {
      Load(snapshot.tables_->TaskTable(), jobs, RecordKind::kTask);
      Load(snapshot.tables_->StepTable(), steps, RecordKind::kStep);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    for (const std::string& key : snapshot.Keys()) {
      const int all = std::atoi(snapshot.Cell(key, "AllSteps").c_str());
      for (int n = 1; n <= all; ++n) {
        if (!snapshot.tables_->StepTable().HasRow(key + "-Step" + std::to_string(n))) {
          return std::nullopt;
        }
      }
    }
    return snapshot;
  }

  // Every task key, in table order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    const VxList& tasks = tables_->TaskTable();
    for (int n = 1; n <= tasks.RowCount(); ++n) keys.emplace_back(tasks.RowKeyAt(n));
    return keys;
  }
  // The keys of the tasks with this name.
  std::vector<std::string> KeysNamed(const std::string& name) const {
    std::vector<std::string> keys;
    for (const std::string& key : Keys()) {
      if (tables_->TaskTable().RowText(key) == name) keys.push_back(key);
    }
    return keys;
  }
  // The key of the one task with this name; "" when there is none or more.
  std::string KeyOf(const std::string& name) const {
    const std::vector<std::string> keys = KeysNamed(name);
    return keys.size() == 1 ? keys.front() : std::string();
  }
  // A task cell; "" for a missing task.
  std::string Cell(const std::string& key, const std::string& column) const {
    const VxList& tasks = tables_->TaskTable();
    return tasks.HasRow(key) ? std::string(tasks.Cell(key, column)) : std::string();
  }
  // A cell of the task's step n; "" for a missing step.
  std::string StepCell(const std::string& key, int n, const std::string& column) const {
    const VxList& steps = tables_->StepTable();
    const std::string step = key + "-Step" + std::to_string(n);
    return steps.HasRow(step) ? std::string(steps.Cell(step, column)) : std::string();
  }
  // The Status of the one task with this name; "" when there is none or more.
  std::string StatusOf(const std::string& name) const { return Cell(KeyOf(name), "Status"); }

 private:
  // The column marks do not matter to the loaded rows: the layout reads
  // them from a store of the snapshot's own.
  QueueSnapshot()
      : settings_(std::make_shared<testing::TempSettingsStore>()),
        tables_(std::make_shared<QueueTables>(settings_->settings())) {
    tables_->DefineColumns();
  }

  static void Load(VxList& table, const std::string& path, RecordKind kind) {
    table.SetSorted(false);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    ReadRecordsText(std::string(std::istreambuf_iterator<char>(in), {}), kind, table);
  }

  std::shared_ptr<testing::TempSettingsStore> settings_;
  std::shared_ptr<QueueTables> tables_;
};

}  // namespace vx::e2e
