// The fixture of the queue database tests: a temporary queue, the tables with
// their columns, a fixed clock and message boxes that are recorded and
// answered from a script.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "store/database_files.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "support/fault_injection_fs.h"
#include "support/sample_queue.h"

namespace vx::testing {

inline constexpr char kLoadFailed[] =
    "Error occurred while loading the Velmora Server Queue Database!\n\n";
inline constexpr char kSaveFailed[] =
    "Error occurred while saving the Velmora Server Queue Database!\n\n";

// A value line as the files hold it.
inline std::string Line(const std::string& tag, const std::string& value) {
  return "\t<" + tag + ">" + value + "</" + tag + ">\r\n";
}

// Replaces the value of the first line with that tag in text whose value is
// not "@" yet by "@" and returns the value; "" when there is no such line.
inline std::string TakeValue(std::string& text, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const std::size_t from = at + open.size();
    const std::size_t to = text.find(close, from);
    std::string value = text.substr(from, to - from);
    if (value == "@") continue;
    text.replace(from, to - from, "@");
    return value;
  }
  return "";
}

// Records every box and answers from a script (then with the default).
class RecordingMessages final : public MessageService {
 public:
  struct Box {
    std::string text;
    MessageButtons buttons;
    MessageIcon icon;
    MessageAnswer default_answer;
  };
  void Answer(MessageAnswer answer) { script_.Answer(answer); }
  MessageAnswer Show(std::string_view text, MessageButtons buttons, MessageIcon icon,
                     MessageAnswer default_answer) override {
    boxes.push_back(Box{std::string(text), buttons, icon, default_answer});
    return script_.Show(text, buttons, icon, default_answer);
  }
  // The texts shown, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Box& box : boxes) texts.push_back(box.text);
    return texts;
  }
  std::vector<Box> boxes;

 private:
  ScriptedMessageService script_;
};

// Every file of the data folder with its bytes.
using DataFiles = std::map<std::string, std::string>;
inline DataFiles ReadDataFiles(const TempQueueFolder& folder) {
  DataFiles files;
  for (const auto& entry : std::filesystem::directory_iterator(folder.data())) {
    files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  }
  return files;
}
// Makes the data folder hold exactly these files.
inline void PutDataFiles(const TempQueueFolder& folder, const DataFiles& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder.data())) {
    std::filesystem::remove(entry.path());
  }
  for (const auto& [name, bytes] : files) WriteFileBytes(folder.Path(name), bytes);
}

class QueueDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { tables_.DefineColumns(); }

  std::string Bytes(const std::string& name) const { return ReadFileBytes(folder_.Path(name)); }
  void Write(const std::string& name, const std::string& bytes) const {
    WriteFileBytes(folder_.Path(name), bytes);
  }
  bool Exists(const std::string& name) const {
    return std::filesystem::is_regular_file(folder_.Path(name));
  }
  // The path of a data file below the queue root, as the file layer sees it.
  static std::string Rel(const std::string& name) {
    return std::string(TempQueueFolder::kDataRel) + "/" + name;
  }
  // Removes the records of the database pair and of both backup pairs, so
  // that the data folder is read as one saved before records were kept: how
  // a test edits the pair by hand.
  void ForgetRecords() const {
    for (const char* record : {"Database.sum", "Backup1.sum", "Backup2.sum"}) {
      std::filesystem::remove(folder_.Path(record));
    }
  }
  std::string Log() const { return Bytes("SrvLog.txt"); }

  // The rows of both tables: task rows, then step rows.
  static std::vector<std::vector<std::string>> RowsOf(const QueueTables& tables) {
    auto rows = Rows(tables.TaskTable());
    for (auto& row : Rows(tables.StepTable())) rows.push_back(row);
    return rows;
  }
  std::vector<std::vector<std::string>> TableRows() const { return RowsOf(tables_); }
  // Loads the database into fresh tables and gives their rows.
  std::vector<std::vector<std::string>> LoadedRows() {
    QueueTables tables{folder_.server_settings()};
    tables.DefineColumns();
    RecordingMessages messages;
    QueueDatabase db(tables, messages, folder_.fs(), std::string(TempQueueFolder::kDataRel), log_,
                     clock_, random_);
    EXPECT_TRUE(db.LoadQueueDatabase());
    return RowsOf(tables);
  }
  // Sets the last-write time of a data file, in seconds since the epoch.
  void SetTime(const std::string& name, time_t seconds) const {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder_.Path(name).c_str(), times, 0), 0);
  }

  FakeClock clock_{std::chrono::local_days{std::chrono::year{2024} / 3 / 5} +
                   std::chrono::hours{8}};
  TempQueueFolder folder_;
  // The file layer of db_, whose plan a test may set to fail a step.
  FaultInjectionFs fs_{OpenedQueueFs(folder_.root())};
  QueueTables tables_{folder_.server_settings()};
  RecordingMessages messages_;
  // The server log in the data folder, its entries stamped by clock_.
  ServerLogWriter log_{clock_, folder_.data()};
  SystemRandom random_;
  QueueDatabase db_{tables_, messages_, fs_,    std::string(TempQueueFolder::kDataRel),
                    log_,    clock_,    random_};
};

}  // namespace vx::testing
