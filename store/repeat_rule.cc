/*
 * Turns the fixed-position text of a repeat rule into a RepeatRule and keeps the latest results
 * for reuse. ParseRepeatRule checks the length first, then the number fields, then whether a count
 * has something to repeat on. RepeatRuleCache calls it only for a text it does not hold.
 */
#include "store/repeat_rule.h"

#include <cstddef>
#include <string>

#include "store/vx_error.h"

namespace vx {
namespace {

// 4 for the count, 31 and 7 for the masks, 2 each for hours and minutes.
constexpr std::size_t kFixedLength = 46;

[[noreturn]] void ThrowInvalidRule(std::string_view text, std::string_view reason) {
  throw VxError(kErrInvalidArgument, "ParseRepeatRule",
                "Invalid repeat rule \"" + std::string(text) + "\": " + std::string(reason));
}

// The number written by the digits at [offset, offset + count); -1 when any
// of them is not a digit.
int FixedDigits(std::string_view text, std::size_t offset, std::size_t count) {
  // At most four digits are read, so the value cannot overflow; "0012" gives 12, while a blank in
  // the field gives -1.
  int value = 0;
  for (char c : text.substr(offset, count)) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// chars must hold at least N characters, as the index is not checked.
template <std::size_t N>
std::bitset<N> ReadMask(std::string_view chars) {
  std::bitset<N> mask;
  for (std::size_t i = 0; i < N; ++i) mask[i] = chars[i] != ' ';
  return mask;
}

// The match is exact: "wd" or "WD " with a trailing blank means every day.
RepeatDayMode ReadDayMode(std::string_view word) {
  if (word == "WD") return RepeatDayMode::kWorkingDays;
  if (word == "WDH") return RepeatDayMode::kWorkingDaysExceptHolidays;
  if (word == "SS") return RepeatDayMode::kWeekends;
  if (word == "SSH") return RepeatDayMode::kWeekendsAndHolidays;
  return RepeatDayMode::kEveryDay;
}

}  // namespace

RepeatRule ParseRepeatRule(std::string_view text) {
  if (text.size() < kFixedLength) {
    ThrowInvalidRule(text, "it is " + std::to_string(text.size()) +
                               " characters long, its fixed fields need 46.");
  }
  RepeatRule rule;
  rule.Count = FixedDigits(text, 0, 4);
  if (rule.Count < 0) ThrowInvalidRule(text, "the count (characters 1 to 4) is not four digits.");
  rule.Hours = FixedDigits(text, 42, 2);
  if (rule.Hours < 0) {
    ThrowInvalidRule(text, "the hour interval (characters 43 to 44) is not two digits.");
  }
  rule.Minutes = FixedDigits(text, 44, 2);
  if (rule.Minutes < 0) {
    ThrowInvalidRule(text, "the minute interval (characters 45 to 46) is not two digits.");
  }
  rule.MonthMask = ReadMask<31>(text.substr(4, 31));
  rule.WeekMask = ReadMask<7>(text.substr(35, 7));
  // A text of exactly 46 characters leaves an empty word here, which means every day.
  rule.DayMode = ReadDayMode(text.substr(kFixedLength));
  // Without a day mask or an interval nothing moves a run to a later time, so
  // the count could only ever be used up at once.
  if (rule.Count > 0 && !rule.MultiDay()) {
    ThrowInvalidRule(text,
                     "a count of runs needs a day of the month, a day of the week or an "
                     "interval to repeat on.");
  }
  return rule;
}

RepeatRule RepeatRuleCache::Parse(std::string_view text) {
  for (std::size_t i = 0; i < kept_; ++i) {
    if (entries_[i].text == text) return entries_[i].rule;
  }
  // Parsing comes before an entry is chosen, so a text that raises leaves the cache unchanged.
  const RepeatRule rule = ParseRepeatRule(text);
  Entry* entry = &entries_[next_];
  if (kept_ < kTexts) {
    entry = &entries_[kept_++];
  } else {
    // The entries are replaced in turn: with eight in use, the ninth text takes entry 0, the tenth
    // entry 1, and after entry 7 it starts over.
    next_ = (next_ + 1) % kTexts;
  }
  entry->text.assign(text);
  entry->rule = rule;
  return rule;
}

}  // namespace vx
