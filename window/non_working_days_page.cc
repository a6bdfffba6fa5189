#include "window/non_working_days_page.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "store/non_working_days.h"
#include "store/text_file.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx {
namespace {

using namespace std::chrono;

constexpr char kSource[] = "NonWorkingDaysPage";

bool FileCanHold(local_days day) {
  const int y = static_cast<int>(year_month_day{day}.year());
  return y >= 1 && y <= 9999;
}

// The dialog's error for a calendar file that could not be replaced.
[[noreturn]] void ThrowNotWritten(const FsStatus& status) {
  if (status.error == ENOENT) {
    throw VxError(kErrFileNotFound, kSource, "File not found: " + status.message);
  }
  throw VxError(kErrPathFileAccess, kSource, "Path/File access error: " + status.message);
}

}  // namespace

NonWorkingDaysPage::NonWorkingDaysPage(QueueFs& fs, NonWorkingDayCache* calendar)
    : fs_(&fs), calendar_(calendar) {}

FsStatus NonWorkingDaysPage::Load() {
  days_.clear();
  // The page and the scheduler's calendar read the file through one reader,
  // so the page never lists a day the scheduler does not see.
  NonWorkFile file;
  const FsStatus read = ReadNonWorkFile(*fs_, &file);
  for (local_days day : file.days) {
    if (!IsListed(day)) days_.push_back(day);
  }
  // A missing file has no days to lose; any other failure leaves days on
  // disk that the empty list does not hold, so Apply must not replace them.
  unread_ = read.error == ENOENT ? FsStatus{} : read;
  return unread_;
}

bool NonWorkingDaysPage::Toggle(local_days day) {
  // Listed days are compared as dates, never as texts, so one day can
  // neither be listed twice nor stay listed while it looks unmarked.
  auto listed = std::find(days_.begin(), days_.end(), day);
  if (listed != days_.end()) {
    days_.erase(listed);
    return false;
  }
  if (!FileCanHold(day)) return false;
  days_.push_back(day);
  return true;
}

void NonWorkingDaysPage::ClearAll() { days_.clear(); }

bool NonWorkingDaysPage::IsListed(local_days day) const {
  return std::find(days_.begin(), days_.end(), day) != days_.end();
}

local_days NonWorkingDaysPage::OpeningDay(local_days today) const {
  return days_.empty() ? today : days_.front();
}

void NonWorkingDaysPage::Apply() const {
  if (!unread_.ok()) {
    throw VxError(kErrPathFileAccess, kSource,
                  "Path/File access error: the non-working days were left as they are, as "
                  "they could not be read: " +
                      unread_.message);
  }
  // The reader takes only "yyyy-mm-dd", so a day read from the file is
  // written back in the very text it was read in, and an added day in the
  // same form.
  TextFile file = TextFile::ForWriting();
  for (local_days day : days_) file.WriteLine("\"" + FormatDate(day) + "\"");
  const FsStatus written = fs_->ReplaceFile(kNonWorkFileRel, file.written(), 0644);
  if (!written.ok()) ThrowNotWritten(written);
  // Without this the scheduler's cached day flags would hold the old file
  // until its cached years move or it looks at the file in a later second.
  if (calendar_ != nullptr) calendar_->Forget();
}

}  // namespace vx
