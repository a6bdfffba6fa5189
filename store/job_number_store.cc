#include "store/job_number_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/path.h"
#include "store/settings.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr std::string_view kJobNumberSetting = "JobNumber";
// A new TaskNO.dat, as any text file the server writes (the umask applies).
constexpr mode_t kNewFileMode = 0666;

std::int32_t SettingJobNumber(const ServerSettings& settings) {
  try {
    return ToInt32(settings.ReadServerSetting(kSectionServerSettings, kJobNumberSetting, "0"));
  } catch (const VxError&) {
    return 0;
  }
}

// The number the file's first line begins with, rounded; nothing when the
// file cannot be read or the number does not fit 32 bits.
std::optional<std::int32_t> FileJobNumber(const QueueFs& fs, std::string_view data_folder) {
  std::string text;
  if (!fs.ReadOwnFile(JobNumberFilePath(data_folder), &text).ok() || text.empty()) {
    return std::nullopt;
  }
  // A line ends at CR LF, a lone LF or a lone CR.
  const std::string_view line = std::string_view(text).substr(0, text.find_first_of("\r\n"));
  const double number = RoundHalfEven(VbVal(line));
  if (!(number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(number);
}

// The line of TaskNO.dat: Print puts a blank where a sign would stand.
std::string JobNumberLine(std::int32_t number) {
  const std::string digits = std::to_string(number);
  return (number < 0 ? digits : " " + digits) + " \r\n";
}

}  // namespace

std::string JobNumberFilePath(std::string_view data_folder) {
  return JoinPath(data_folder, "TaskNO.dat");
}

bool SaveJobNumber(const ServerSettings& settings, QueueFs& fs, std::string_view data_folder,
                   std::int32_t number) {
  const std::string text = std::to_string(number);
  const bool setting_saved =
      settings.SaveServerSetting(kSectionServerSettings, kJobNumberSetting, text, 0) == kStatusOk ||
      settings.SaveServerSetting(kSectionServerSettings, kJobNumberSetting, text, 0) == kStatusOk;
  const std::string rel = JobNumberFilePath(data_folder);
  // A replaced file keeps its permissions.
  FolderEntry old_file;
  const bool replacing = fs.Inspect(rel, &old_file).ok() && old_file.type == EntryType::kFile;
  const FsStatus written = fs.ReplaceFile(rel, JobNumberLine(number), kNewFileMode, [&](int fd) {
    if (replacing) (void)::fchmod(fd, old_file.mode);
    return FsStatus{};
  });
  // Loading takes the larger copy, so the setting alone is enough.
  return written.ok() || setting_saved;
}

std::int32_t LoadJobNumber(const ServerSettings& settings, const QueueFs& fs,
                           std::string_view data_folder) {
  const std::int32_t setting = SettingJobNumber(settings);
  const std::optional<std::int32_t> file = FileJobNumber(fs, data_folder);
  return file ? std::max(setting, *file) : setting;
}

}  // namespace vx
