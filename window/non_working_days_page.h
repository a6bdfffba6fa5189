// The non-working days page of the options dialog: the list of days off the
// operator keeps, which is also what the page's month view shows in bold, and
// the calendar file the page loads it from and writes it back to.
#pragma once

#include <chrono>
#include <vector>

#include "platform/queue_fs.h"
#include "store/non_working_days.h"

namespace vx {

class NonWorkingDaysPage {
 public:
  // A page over the calendar file "$JobQ/NonWork.dat" of the queue root fs
  // is open on; the list starts empty. calendar: the server's calendar that
  // Apply has read the new file (none: Apply writes the file alone). Both
  // must outlive the page.
  explicit NonWorkingDaysPage(QueueFs& fs, NonWorkingDayCache* calendar = nullptr);

  // Replaces the list with the days of the calendar file, in file order. A
  // field that is no "yyyy-mm-dd" date and a day already listed add nothing;
  // a missing file leaves the list empty and is no failure. Gives the file
  // layer's failure to read any other file (unreadable, a link in its place,
  // a hard-linked file): the list stays empty and Apply refuses to write.
  FsStatus Load();

  // Removes day when it is listed, else adds it at the end; true when the day
  // is listed afterwards. A day the file cannot hold (a year outside 1 to
  // 9999) changes nothing and answers false.
  bool Toggle(std::chrono::local_days day);

  // Empties the list ("Clear All Dates").
  void ClearAll();

  // True when day is listed: the month view shows it bold.
  bool IsListed(std::chrono::local_days day) const;

  // Where the month view goes when the page is brought up: the first listed
  // day, or today when the list is empty.
  std::chrono::local_days OpeningDay(std::chrono::local_days today) const;

  // The listed days, in list order.
  const std::vector<std::chrono::local_days>& days() const { return days_; }

  // Rewrites the calendar file with one line per listed day, the day as
  // "yyyy-mm-dd" in double quotes and CR LF (no days: 0 bytes), and has the
  // calendar given read the new file at its next question. The file is
  // replaced whole or not at all, a link in its place replaced, never
  // followed: raises VxError (53 when the "$JobQ" folder is missing, 75 on
  // any other failure) and the old file stays. After a Load that failed it
  // writes nothing and raises VxError 75 with the reason.
  void Apply() const;

 private:
  QueueFs* fs_;
  NonWorkingDayCache* calendar_;
  std::vector<std::chrono::local_days> days_;  // unique, in list order
  FsStatus unread_;                            // the last Load's failure (a missing file is none)
};

}  // namespace vx
