// A throw-away queue for tests of the queue database: a temporary data
// folder, a settings root, and tasks whose cells look like those of
// freshly submitted ones.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/queue_fs.h"
#include "platform/settings_store.h"
#include "store/queue_tables.h"
#include "store/settings.h"
#include "store/text_cipher.h"

namespace vx::testing {

// Creates a temporary folder with a data folder and a settings root in it,
// and removes everything again at the end.
class TempQueueFolder {
 public:
  TempQueueFolder() {
    char pattern[] = "/tmp/vx-queue-XXXXXX";
    root_ = ::mkdtemp(pattern);
    data_ = root_ + "/data/";
    std::filesystem::create_directory(data_);
    settings_ = std::make_unique<SettingsStore>(HiveDirsUnder(root_ + "/registry"));
    (void)QueueFs::Open(root_, &fs_);
  }
  ~TempQueueFolder() { std::filesystem::remove_all(root_); }
  TempQueueFolder(const TempQueueFolder&) = delete;
  TempQueueFolder& operator=(const TempQueueFolder&) = delete;

  // The data folder, ending with "/".
  const std::string& data() const { return data_; }
  // The folder that holds the data folder, as the queue root.
  const std::string& root() const { return root_; }
  // The data folder, relative to root().
  static constexpr std::string_view kDataRel = "data";
  // The file layer opened on root().
  QueueFs& fs() { return fs_; }
  // A file of the data folder.
  std::string Path(const std::string& name) const { return data_ + name; }
  // The settings store under root().
  SettingsStore& settings() const { return *settings_; }
  // The server's settings in that store.
  ServerSettings server_settings() const { return ServerSettings(*settings_); }

 private:
  std::string root_;
  std::string data_;
  std::unique_ptr<SettingsStore> settings_;
  QueueFs fs_;
};

// The bytes of a file; "" when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file with exactly these bytes.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// 80 upper-case hexadecimal digits, as a password cell holds them.
inline std::string SamplePasswordCell(int seed) {
  std::string block(40, '\0');
  for (int i = 0; i < 40; ++i) block[i] = static_cast<char>(seed * 31 + i * 7 + 3);
  return TextToHex(block, "");
}

// The key of task number n named name: "000042-Nightly".
inline std::string SampleTaskKey(int number, const std::string& name) {
  std::string id = std::to_string(number);
  return std::string(6 - id.size(), '0') + id + "-" + name;
}

// Adds task number n named name with its step rows, cells as a submission
// fills them (the password cell differs per task).
inline void AddSampleTask(QueueTables& tables, int number, const std::string& name, int steps) {
  const std::string key = SampleTaskKey(number, name);
  VxList& tasks = tables.TaskTable();
  tasks.AddRow(key, name);
  const std::vector<std::pair<const char*, std::string>> cells = {
      {"ID", key.substr(0, 6)},
      {"Status", "Waiting"},
      {"Class", "A"},
      {"UserName", "alice"},
      {"Password", SamplePasswordCell(number)},
      {"Domain", "$LOCALS$"},
      {"Server", "host1"},
      {"JobReport", name},
      {"Queue Priority", "000000"},
      {"CPU", "22"},
      {"SchTime", "2024-03-05 08:00:00"},
      {"Repeat", "0000" + std::string(38, ' ') + "0000ED"},
      {"AllR", "0001"},
      {"CurRepeat", "0"},
      {"SubTime", "2024-03-05 07:59:12"},
      {"CurStep", "0000"},
      {"AllSteps", std::string(4 - std::to_string(steps).size(), '0') + std::to_string(steps)},
      {"JobRC", "01"},
      {"MaxRC", "08"},
      {"RF", "/srv/queue/$LOCALS$/alice/" + name + "/" + key.substr(0, 6)},
      {"MaxRunTime", "000003600"},
      {"PeakMem", "000000000"},
      {"IO", "00000000000000"},
      {"TCPU", "0:00:00:00:000"},
      {"Units", "000000000"},
      {"RepCancel", "0"},
  };
  for (const auto& [column, value] : cells) tasks.SetCell(key, column, value);
  VxList& step_table = tables.StepTable();
  for (int n = 1; n <= steps; ++n) {
    const std::string step_key = key + "-Step" + std::to_string(n);
    std::string number_text = std::to_string(n);
    step_table.AddRow(step_key, "Step " + std::string(4 - number_text.size(), '0') + number_text);
    const std::vector<std::pair<const char*, std::string>> step_cells = {
        {"StepStatus", "Pending"},
        {"Execute", "Yes"},
        {"StepRC", "00"},
        {"SPeakMem", "000000000"},
        {"SSMem", "0"},
        {"SIO", "00000000000000"},
        {"STCPU", "0:00:00:00:000"},
        {"SUnits", "000000000"},
        {"MinRC", "0"},
        {"MaxRC", "1"},
        {"Command", "echo step " + number_text},
        {"WorkDir", "%VxS%"},
        {"Environ", "PATH=/usr/bin\r\nSTEP=" + number_text},
        {"BuffHeight", "0300"},
        {"BuffWidth", "0080"},
        {"Parent", key},
    };
    for (const auto& [column, value] : step_cells) step_table.SetCell(step_key, column, value);
  }
}

// Every row of a list in order: key, row text, then the cells.
inline std::vector<std::vector<std::string>> Rows(const VxList& list) {
  std::vector<std::vector<std::string>> rows;
  for (int n = 1; n <= list.RowCount(); ++n) {
    const std::string_view key = list.RowKeyAt(n);
    std::vector<std::string> row = {std::string(key), std::string(list.RowText(key))};
    for (int c = 2; c <= list.ColumnCount(); ++c) row.emplace_back(list.CellAt(n, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vx::testing
