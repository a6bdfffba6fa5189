// The repetition rule of a task: the fixed-position text of its Repeat cell
// that names how many runs a day, on which days of the month and week, at
// which interval and in which day mode the task repeats.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

// Which days a repetition may use, numbered as the rule's day mode words.
enum class RepeatDayMode {
  kEveryDay = 0,                   // "ED"
  kWorkingDays = 1,                // "WD": Monday to Friday
  kWorkingDaysExceptHolidays = 2,  // "WDH": Monday to Friday that are not non-working days
  kWeekends = 3,                   // "SS": Saturday and Sunday
  kWeekendsAndHolidays = 4,        // "SSH": Saturday, Sunday and non-working days
};

// A parsed rule. Only ParseRepeatRule makes rules, so every rule here is one
// the next-run computation can walk.
struct RepeatRule {
  int Count = 0;              // runs per day (per series), 0 = no count
  std::bitset<31> MonthMask;  // bit d-1 chooses day d of the month; none = not set
  std::bitset<7> WeekMask;    // bit 0 Sunday to bit 6 Saturday; none = not set
  int Hours = 0;              // hour interval
  int Minutes = 0;            // minute interval
  RepeatDayMode DayMode = RepeatDayMode::kEveryDay;

  // True when the month mask or the week mask chooses any day.
  bool HasDayMask() const { return MonthMask.any() || WeekMask.any(); }
  // True when runs follow on the same day or on other chosen days.
  bool MultiDay() const { return HasDayMask() || Hours > 0 || Minutes > 0; }
  // True when the rule describes more than a single run.
  bool Recurring() const { return MultiDay() || Count > 0; }
};

// Reads a rule text: characters 1-4 the count, 5-35 the month mask, 36-42
// the week mask (a mask character other than a blank chooses its day), 43-44
// hours, 45-46 minutes, then the day mode word ("ED", "WD", "WDH", "SS",
// "SSH"; any other text means every day). Raises VxError 5 naming the fault
// when the text is shorter than 46 characters, a number field is not all
// digits, or a count comes without a day mask and without an interval (such
// a rule would never repeat its run and was once silently cancelled).
RepeatRule ParseRepeatRule(std::string_view text);

// The rules of the texts parsed last, for a walk that parses the rule of
// every waiting task: a queue's tasks share a handful of rule texts.
class RepeatRuleCache {
 public:
  // ParseRepeatRule(text); raises as it does. A text that is not a rule is
  // not kept.
  RepeatRule Parse(std::string_view text);

 private:
  static constexpr std::size_t kTexts = 8;
  struct Entry {
    std::string text;
    RepeatRule rule;
  };
  std::array<Entry, kTexts> entries_{};
  std::size_t kept_ = 0;  // entries in use
  std::size_t next_ = 0;  // the entry the next new text replaces once all are in use
};

}  // namespace vx
