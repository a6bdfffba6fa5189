// The task log: one semicolon-separated line per finished run, in files
// that move to a new number once they pass kTaskLogMaxBytes.
#include <cerrno>
#include <limits>

#include "engine/task_reports.h"
#include "store/job_number_store.h"
#include "store/settings.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr std::string_view kSection = "ServerSettings";
constexpr std::string_view kLogNumberSetting = "LogNum";
// New task log files get what the data folder's default ACL allows.
constexpr mode_t kFileMode = 0666;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

StoredTaskLogNumbers::StoredTaskLogNumbers(ServerSettings settings, const QueueFs& fs,
                                           std::string data_folder)
    : settings_(settings), fs_(fs), data_folder_(std::move(data_folder)) {}

std::string StoredTaskLogNumbers::ReadLogNumber() {
  // With no stored number the setting reads "0", so the first log file is TaskLog000000.csv.
  return settings_.ReadServerSetting(kSection, kLogNumberSetting, "0");
}

bool StoredTaskLogNumbers::SaveLogNumber(std::string_view value) {
  // The settings store answers 0 for success, which is turned into true here.
  return settings_.SaveServerSetting(kSection, kLogNumberSetting, value) == 0;
}

std::int32_t StoredTaskLogNumbers::JobNumber() {
  return LoadJobNumber(settings_, fs_, data_folder_);
}

TaskLog::TaskLog(QueueFs& fs, std::string data_folder, TaskLogNumbers& numbers, ServerLog& log)
    : fs_(fs), data_folder_(std::move(data_folder)), numbers_(numbers), log_(log) {}

std::string TaskLog::FileName(std::int32_t number) {
  return "TaskLog" + FormatZeroPadded(number, 6) + ".csv";
}

// A negative number_ means the setting has not been read yet. Once it holds zero or more, later
// calls keep it and do not go back to the settings.
void TaskLog::LoadNumber() {
  if (number_ < 0) number_ = ToInt32(numbers_.ReadLogNumber());
}

void TaskLog::AppendTaskLog(const QueueTables& tables, std::string_view task_key) {
  // The line is the run's accounting record, so losing it is logged even
  // though no caller acts on the failure.
  std::string why;
  try {
    const std::string line = BuildTaskLogLine(tables, task_key);
    LoadNumber();
    bool exists = false;
    std::string path;
    // At most one change of file per line: pass 0 may find the file too large and advance the
    // number, and pass 1 takes whatever file number_ then names, whatever its size. If the new
    // number could not be saved, the line therefore still goes into the old file.
    for (int pass = 0; pass < 2; ++pass) {
      path = data_folder_ + "/" + FileName(number_);
      OwnedFd fd;
      InputFileInfo info;
      const FsStatus found =
          fs_.OpenInputFile(path, std::numeric_limits<std::uint64_t>::max(), &fd, &info);
      // A file that does not exist yet is a normal case, and the append below starts it. Any other
      // error ends the attempt with its reason.
      if (!found.ok() && found.error != ENOENT) {
        why = found.message;
        break;
      }
      exists = found.ok();
      // The size is checked before the append, so a file of exactly kTaskLogMaxBytes still takes
      // one more line and ends up above the limit.
      if (pass > 0 || !exists || info.size <= kTaskLogMaxBytes) break;
      AdvanceTaskLogNumber();
    }
    if (why.empty()) {
      // A new file gets the header and its first line in a single append.
      const std::string bytes = exists ? line : std::string(kTaskLogHeader) + "\r\n" + line;
      const FsStatus written = fs_.AppendFile(path, bytes, kFileMode);
      if (written.ok()) return;
      why = written.message;
    }
  } catch (const VxError& e) {
    why = e.description();
  }
  // Reached only on failure, since a successful append has already returned.
  log_.Log(std::string(task_key) + "\nError occurred while writing to task log!\n" + why);
}

std::string TaskLog::AdvanceTaskLogNumber() {
  try {
    LoadNumber();
  } catch (const VxError&) {
    return "";
  }
  const std::int32_t old = number_;
  const std::int32_t job_number = numbers_.JobNumber();
  std::string message;
  // number_ moves only after the setting is saved, so memory and settings name the same file after
  // a restart.
  if (numbers_.SaveLogNumber(std::to_string(job_number))) {
    number_ = job_number;
    message = "Task Log File Number Has Been Successfully Changed.\nNew Task Log File: " +
              Quoted(FileName(number_)) + "\nOld Task Log File: " + Quoted(FileName(old));
  } else {
    message = "Task Log File Number Has Not Been Successfully Changed.\nTask Log File: " +
              Quoted(FileName(number_));
  }
  log_.Log(message);
  return message;
}

}  // namespace vx::engine
