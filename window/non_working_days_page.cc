#include "window/non_working_days_page.h"

#include <algorithm>
#include <utility>

#include "store/non_working_days.h"
#include "store/text_file.h"
#include "store/value_formats.h"

namespace vx {
namespace {

using namespace std::chrono;

bool FileCanHold(local_days day) {
  const int y = static_cast<int>(year_month_day{day}.year());
  return y >= 1 && y <= 9999;
}

}  // namespace

NonWorkingDaysPage::NonWorkingDaysPage(std::string queue_root, NonWorkingDayCache* calendar)
    : queue_root_(std::move(queue_root)), calendar_(calendar) {}

void NonWorkingDaysPage::Load() {
  days_.clear();
  // The page and the scheduler's calendar read the file through one reader,
  // so the page never lists a day the scheduler does not see.
  for (local_days day : ReadNonWorkFile(NonWorkFilePath(queue_root_)).days) {
    if (!IsListed(day)) days_.push_back(day);
  }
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
  // The reader takes only "yyyy-mm-dd", so a day read from the file is
  // written back in the very text it was read in, and an added day in the
  // same form.
  TextFile file(NonWorkFilePath(queue_root_), TextFile::Mode::kOutput);
  for (local_days day : days_) file.WriteLine("\"" + FormatDate(day) + "\"");
  file.Commit();
  // Without this the scheduler's cached day flags would hold the old file
  // until its cached years move; re-pointing drops them.
  if (calendar_ != nullptr) calendar_->Repoint(NonWorkFilePath(queue_root_));
}

}  // namespace vx
