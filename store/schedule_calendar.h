// The next run of a repeating task: from its repetition rule, its scheduled
// time and its next run time, when it falls due, whether it runs now, later
// or never again. The dispatcher asks this for every waiting task that is due.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "store/non_working_days.h"
#include "store/repeat_rule.h"

namespace vx {

// The Code of a search that found no allowed day within 366 days.
inline constexpr std::int32_t kNoAllowedDay = -9;

// The first scheduled time from which a repeating task is walked forward.
inline constexpr DateTime kEarliestRepeatStart =
    std::chrono::local_days{std::chrono::year{1980} / 1 / 1};

// Result of a search for a day the rule allows.
struct AllowedDayInfo {
  std::int32_t Code = 0;   // days advanced (0 to 365), or kNoAllowedDay
  DateTime Day;            // the allowed day at the start's time of day
  bool Recurring = false;  // the rule's Recurring flag (false when no day was found)
  bool MultiDay = false;   // the rule's MultiDay flag
};

// Result of the next-run computation, as the dispatcher stores it.
struct NextRunInfo {
  DateTime NewSchTime;      // the task's new scheduled time
  DateTime NewCurRepeat;    // the next run time; kZeroDate when there is none
  std::int32_t RepCnt = 0;  // run number within the count; kNoAllowedDay when cancelled
  bool Again = false;       // the task is due now
  bool Run = true;          // runs follow later; with Again false as well, the task is cancelled
};

// The first day from start on (start's own day and the 365 after it) that
// the day mode and both masks allow, at start's time of day; the holidays
// are calendar's.
AllowedDayInfo FindAllowedDay(DateTime start, const RepeatRule& rule, NonWorkingDayCache& calendar);

// The due time after `from`: the hour and minute intervals added, and one day
// more when the rule has a day mask but no count, then the first allowed day
// from there. When the rule adds nothing: Code 0, Day = from, both flags false.
AllowedDayInfo AdvanceByInterval(DateTime from, const RepeatRule& rule,
                                 NonWorkingDayCache& calendar);

// The next run of a task from its rule, its SchTime and CurRepeat columns
// and the current time. Nothing changes while CurRepeat is not earlier than
// now. A task runs late when it is seen at most 15 minutes after its last due
// time (for a minute interval alone: max(30 s, 6 s per interval minute)).
// Raises VxError 5 when a repeating task's scheduled time lies before 1980,
// which would make the walk to now unreasonably long.
NextRunInfo GetNextRunTime(const RepeatRule& rule, DateTime cur_repeat, DateTime sch_time,
                           DateTime now, NonWorkingDayCache& calendar);

}  // namespace vx
