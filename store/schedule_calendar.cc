#include "store/schedule_calendar.h"

#include <algorithm>
#include <limits>

#include "store/non_working_days.h"
#include "store/value_formats.h"
#include "store/vx_error.h"

namespace vx {
namespace {

using namespace std::chrono;

constexpr int kSearchDays = 366;

// A task runs late when seen this long after its due time at most (seconds).
constexpr std::int64_t kLateWindow = 900;
constexpr std::int64_t kMinuteLateWindowFloor = 30;
constexpr std::int64_t kMinuteLateWindowPerMinute = 6;

bool ModeAllows(DateTime d, RepeatDayMode mode, NonWorkingDayCache& calendar) {
  // 1 = Sunday ... 7 = Saturday, so w % 7 is 0 Saturday, 1 Sunday, 2-6 Monday-Friday.
  unsigned w = weekday{floor<days>(d)}.c_encoding() + 1;
  bool working_day = w % 7 > 1;
  switch (mode) {
    case RepeatDayMode::kEveryDay:
      return true;
    case RepeatDayMode::kWorkingDays:
      return working_day;
    case RepeatDayMode::kWorkingDaysExceptHolidays:
      return working_day && !calendar.IsNonWorkingDay(d);
    case RepeatDayMode::kWeekends:
      return !working_day;
    case RepeatDayMode::kWeekendsAndHolidays:
      return !working_day || calendar.IsNonWorkingDay(d);
  }
  return true;
}

bool DayAllowed(DateTime d, const RepeatRule& rule, NonWorkingDayCache& calendar) {
  local_days day = floor<days>(d);
  unsigned day_of_month = static_cast<unsigned>(year_month_day{day}.day());
  unsigned week_index = weekday{day}.c_encoding();
  return ModeAllows(d, rule.DayMode, calendar) &&
         (rule.MonthMask.none() || rule.MonthMask[day_of_month - 1]) &&
         (rule.WeekMask.none() || rule.WeekMask[week_index]);
}

seconds IntervalOf(const RepeatRule& rule) { return hours{rule.Hours} + minutes{rule.Minutes}; }

// A rule with a day mask and no count moves every step to another day; any
// other step that stays on the due time's day lands on an allowed day without
// a search. Those steps are skipped whole (up to now, the day's end and the
// count's end), which keeps the walk from an old scheduled time short.
std::int64_t SkippableSteps(const RepeatRule& rule, DateTime due, DateTime now,
                            std::int64_t run_number) {
  if (rule.Count < 1 && rule.HasDayMask()) return 0;
  std::int64_t steps = std::numeric_limits<std::int64_t>::max();
  seconds interval = IntervalOf(rule);
  if (interval > seconds{0}) {
    DateTime last_second_of_day = floor<days>(due) + days{1} - seconds{1};
    steps = std::min((now - due) / interval, (last_second_of_day - due) / interval);
  }
  if (rule.Count >= 1) steps = std::min<std::int64_t>(steps, rule.Count - run_number);
  return steps;
}

// The next series of a counted rule starts a day after the current one
// started, at the scheduled time of day, and never before the current one's
// last due time (a series may run into the next days).
DateTime NextSeriesStart(DateTime series_start, DateTime last_due) {
  DateTime next = series_start + days{1};
  if (next <= last_due) next += days{(last_due - next) / days{1} + 1};
  return next;
}

NextRunInfo Cancelled(NextRunInfo info, std::int32_t code) {
  info.RepCnt = code;
  info.Again = false;
  info.Run = false;
  info.NewCurRepeat = kZeroDate;
  return info;
}

std::int32_t ClampRunNumber(std::int64_t run_number) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(run_number, std::numeric_limits<std::int32_t>::max()));
}

bool WithinLateWindow(const RepeatRule& rule, DateTime due, DateTime now) {
  std::int64_t late = (now - due).count();
  if (late < 0) return false;
  if (rule.Hours != 0 || rule.Minutes <= 0) return late <= kLateWindow;
  return late <= std::max(kMinuteLateWindowFloor, rule.Minutes * kMinuteLateWindowPerMinute);
}

}  // namespace

AllowedDayInfo FindAllowedDay(DateTime start, const RepeatRule& rule,
                              NonWorkingDayCache& calendar) {
  DateTime d = start;
  for (std::int32_t code = 0; code < kSearchDays; ++code, d += days{1}) {
    if (DayAllowed(d, rule, calendar)) return {code, d, rule.Recurring(), rule.MultiDay()};
  }
  return {kNoAllowedDay, start + days{kSearchDays}, false, rule.MultiDay()};
}

AllowedDayInfo AdvanceByInterval(DateTime from, const RepeatRule& rule,
                                 NonWorkingDayCache& calendar) {
  DateTime next = from;
  if (rule.Hours > 0) next += hours{rule.Hours};
  if (rule.Minutes > 0) next += minutes{rule.Minutes};
  if (rule.Count < 1 && rule.HasDayMask()) next += days{1};
  if (next == from) return {0, from, false, false};
  return FindAllowedDay(next, rule, calendar);
}

NextRunInfo GetNextRunTime(const RepeatRule& rule, DateTime cur_repeat, DateTime sch_time,
                           DateTime now, NonWorkingDayCache& calendar) {
  NextRunInfo info{sch_time, cur_repeat, rule.Count, false, true};
  if (cur_repeat >= now) return info;

  AllowedDayInfo first = FindAllowedDay(sch_time, rule, calendar);
  info.NewSchTime = first.Day;
  if (first.Code < 0) return Cancelled(info, first.Code);

  if (!first.Recurring) {
    bool due = first.Day <= now;
    info.NewCurRepeat = due ? kZeroDate : first.Day;
    info.Again = due;
    info.Run = !due;
    return info;
  }

  if (sch_time < kEarliestRepeatStart) {
    throw VxError(kErrInvalidArgument, "GetNextRunTime",
                  "Invalid scheduled time " + FormatDateTime(sch_time) +
                      ": a repeating task must be scheduled on or after 1980-01-01.");
  }

  // Walk the due times up to now. NewSchTime follows the latest one passed;
  // the run number counts the due times of the current series (the runs of
  // one day), and a new series restarts it at 1.
  DateTime due = first.Day;
  DateTime series_start = due;
  std::int64_t run_number = 0;
  bool new_series = false;
  while (due <= now) {
    std::int64_t next_run_number = new_series ? 1 : run_number + 1;
    if (std::int64_t skip = SkippableSteps(rule, due, now, next_run_number); skip > 0) {
      due += skip * IntervalOf(rule);
      run_number = next_run_number + skip - 1;
      new_series = false;
    }
    info.NewSchTime = due;
    AllowedDayInfo next = AdvanceByInterval(due, rule, calendar);
    due = next.Day;
    if (next.Code < 0) return Cancelled(info, next.Code);
    run_number = new_series ? 1 : run_number + 1;
    new_series = false;
    if (rule.Count >= 1 && run_number >= rule.Count) {
      AllowedDayInfo series =
          FindAllowedDay(NextSeriesStart(series_start, info.NewSchTime), rule, calendar);
      if (series.Code < 0) return Cancelled(info, series.Code);
      due = series.Day;
      series_start = due;
      new_series = true;
    }
  }
  info.RepCnt = ClampRunNumber(run_number);
  // The last due time passed may still be run if it was only just missed.
  if (WithinLateWindow(rule, info.NewSchTime, now)) info.Again = true;
  info.NewCurRepeat = due;

  if (info.NewSchTime > now) {
    // The first allowed day still lies ahead: the schedule stays as it was.
    info.NewSchTime = sch_time;
    info.Again = false;
  } else if (rule.Count < 1 || new_series) {
    info.NewSchTime = due;
  } else {
    info.NewSchTime = sch_time;
  }
  return info;
}

}  // namespace vx
