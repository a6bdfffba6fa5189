// Dates formatted by a user-defined pattern, as the %#format#% references of
// the step's texts ask for them. The conventions are fixed English ones and
// do not depend on the locale: month and day names in English, "/" and ":"
// as separators, "AM"/"PM", the week starting on Sunday and the first week
// of a year being the one that holds 1 January.
//
// Tokens (letters in any case): d dd ddd dddd ddddd (M/d/yyyy) dddddd
// (dddd, MMMM d, yyyy); w (weekday, Sunday 1) ww (week of year); m mm
// (month, or minutes as the first m/mm after an h/hh with no d token in
// between, once per pattern) mmm mmmm; q; y (day of year) yy yyyy; h hh (a
// 12-hour clock when a designator follows); n nn; s ss; ttttt (h:mm:ss AM);
// c (short date and long time, the time left out at midnight); AM/PM am/pm
// A/P a/p (in the case written) and AMPM; \x and "text" literal. Longer runs
// of a letter split into the longest tokens from the left; every other
// character is copied.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace vx::runner {

// `when` formatted by `pattern`; empty for an empty pattern and for one that
// starts with 0, # or . (a number pattern, which dates do not take).
std::string FormatDatePattern(DateTime when, std::string_view pattern);

}  // namespace vx::runner
