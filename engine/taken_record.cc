/*
 * Keeps a set of task numbers as text lines of fixed width. The reader accepts just the form the
 * writer produces, so both depend on kNumberDigits and CR LF.
 */
#include "engine/taken_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "engine/queue_folders.h"
#include "platform/path.h"
#include "store/value_formats.h"

namespace vx::engine {
namespace {

constexpr std::string_view kRecordName = "TakenFiles.dat";
constexpr int kNumberDigits = 6;
// Read by the server alone.
constexpr mode_t kRecordMode = 0600;

}  // namespace

std::string TakenRecordPath() { return JoinPath(kDataFolderName, kRecordName); }

// A missing file is success with an empty set. After a bad line the numbers before it remain in
// the set, so the status must be tested before the set is used.
FsStatus ReadTakenRecord(const QueueFs& fs, std::set<std::int32_t>* numbers) {
  numbers->clear();
  std::string text;
  const FsStatus read = fs.ReadOwnFile(TakenRecordPath(), &text);
  if (read.error == ENOENT) return {};
  if (!read.ok()) return read;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos || line.size() != static_cast<std::size_t>(kNumberDigits) ||
        line.find_first_not_of("0123456789") != std::string_view::npos) {
      return {EINVAL,
              "\"" + EscapeForLog(TakenRecordPath()) + "\" holds a line that is no task number"};
    }
    // "000042" gives 42; six decimal digits fit an int, so stoi cannot overflow.
    numbers->insert(std::stoi(std::string(line)));
    rest.remove_prefix(end + 2);
  }
  return {};
}

// Numbers must lie in 0 to 999999, or ReadTakenRecord will refuse the file.
FsStatus WriteTakenRecord(QueueFs& fs, const std::set<std::int32_t>& numbers) {
  std::string text;
  for (const std::int32_t number : numbers) {
    text += FormatZeroPadded(number, kNumberDigits) + "\r\n";
  }
  return fs.ReplaceFile(TakenRecordPath(), text, kRecordMode);
}

}  // namespace vx::engine
