#include "store/job_number_store.h"

#include <algorithm>
#include <limits>

#include "platform/path.h"
#include "store/data_folder.h"
#include "store/settings.h"
#include "store/text_file.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr std::string_view kJobNumberSetting = "JobNumber";

std::int32_t SettingJobNumber() {
  try {
    return ToInt32(ReadServerSetting(kSectionServerSettings, kJobNumberSetting, "0"));
  } catch (const VxError&) {
    return 0;
  }
}

// The number the file's first line begins with, rounded; raises when the
// file cannot be read or the number does not fit 32 bits.
std::int32_t FileJobNumber() {
  TextFile file(JobNumberFilePath(), TextFile::Mode::kInput);
  const double number = RoundHalfEven(VbVal(file.ReadLine()));
  if (!(number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max())) {
    ThrowOverflow("JobNumberStore");
  }
  return static_cast<std::int32_t>(number);
}

// The line of TaskNO.dat: Print puts a blank where a sign would stand.
std::string JobNumberLine(std::int32_t number) {
  const std::string digits = std::to_string(number);
  return (number < 0 ? digits : " " + digits) + " ";
}

}  // namespace

std::string JobNumberFilePath() { return JoinPath(DataFolder(), "TaskNO.dat"); }

bool SaveJobNumber(std::int32_t number) {
  const std::string text = std::to_string(number);
  const bool setting_saved =
      SaveServerSetting(kSectionServerSettings, kJobNumberSetting, text, 0) == kStatusOk ||
      SaveServerSetting(kSectionServerSettings, kJobNumberSetting, text, 0) == kStatusOk;
  try {
    TextFile file(JobNumberFilePath(), TextFile::Mode::kOutput);
    file.WriteLine(JobNumberLine(number));
    file.Commit();
  } catch (const VxError&) {
    // Loading takes the larger copy, so the setting alone is enough.
    return setting_saved;
  }
  return true;
}

std::int32_t LoadJobNumber() {
  const std::int32_t setting = SettingJobNumber();
  try {
    return std::max(setting, FileJobNumber());
  } catch (const VxError&) {
    return setting;
  }
}

}  // namespace vx
