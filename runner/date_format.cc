/*
 * Turns a date pattern into text in four steps: FormatDatePattern has the pattern cut into tokens,
 * settles the meanings that depend on neighbouring tokens, splits the moment into its calendar
 * parts, and joins what each token renders to. Tokenize looks at one position at a time, so it
 * reads every m as a month and every hour as 24-hour. ResolveTimeTokens therefore has to run
 * before rendering. Names and layouts are fixed English ones, whatever the locale, and nothing is
 * shared between calls except constant tables.
 */
#include "runner/date_format.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "platform/ascii.h"

namespace vx::runner {
namespace {

using namespace std::chrono;

enum class TokenKind {
  kLiteral,
  kDay,         // width 1..6
  kWeekday,     // w
  kWeekOfYear,  // ww
  kMonth,       // width 1..4
  kMinute,      // width 1..2 (n, or m after an hour)
  kQuarter,
  kDayOfYear,    // y
  kYear,         // width 2 or 4
  kHour,         // width 1..2
  kSecond,       // width 1..2
  kLongTime,     // ttttt
  kGeneralDate,  // c
  kDesignator,   // text: the morning and afternoon halves, as written ("AMPM" for AMPM)
};

// Width is the number of pattern letters the token took, and stays 0 for kinds whose output does
// not depend on it.
struct Token {
  TokenKind kind;
  int width = 0;
  std::string text;          // literal text, or the designator's two halves
  bool twelve_hour = false;  // for kHour
};

// Indexed with Sunday as 0, as Moment::weekday counts; the three-letter forms are cut from these
// names.
constexpr std::array<const char*, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
// January is at index 0, so a month number is reduced by one before the lookup.
constexpr std::array<const char*, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Counts equal letters from at on, ignoring case, so "Mm" is a run of 2. The position must lie
// inside the pattern; the result is then at least 1.
std::size_t RunLength(std::string_view pattern, std::size_t at) {
  std::size_t end = at;
  while (end < pattern.size() && Lower(pattern[end]) == Lower(pattern[at])) ++end;
  return end - at;
}

// Needs at to be no larger than the text's size, or the unsigned subtraction would wrap round.
bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  return text.size() - at >= word.size() && AsciiEqualsNoCase(text.substr(at, word.size()), word);
}

// Extends a literal that is already last, so neighbouring plain characters share one token.
void AppendLiteral(std::vector<Token>& tokens, std::string_view text) {
  if (tokens.empty() || tokens.back().kind != TokenKind::kLiteral) {
    tokens.push_back({TokenKind::kLiteral, 0, ""});
  }
  tokens.back().text.append(text);
}

// The pattern split into tokens, before minutes and the 12-hour clock are
// decided.
std::vector<Token> Tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < pattern.size()) {
    const char c = Lower(pattern[at]);
    const std::size_t run = RunLength(pattern, at);
    std::size_t used = 1;
    if (c == '\\') {
      // A backslash makes the next character literal; one that ends the pattern adds nothing.
      if (at + 1 < pattern.size()) AppendLiteral(tokens, pattern.substr(at + 1, 1));
      used = 2;
    } else if (c == '"') {
      const std::size_t close = pattern.find('"', at + 1);
      // A quote without a partner runs to the end of the pattern. Then used carries at one past
      // the end, which simply ends the loop.
      const std::size_t end = close == std::string_view::npos ? pattern.size() : close;
      AppendLiteral(tokens, pattern.substr(at + 1, end - at - 1));
      used = end + 1 - at;
    } else if (c == 'd') {
      // Longer runs are cut and the rest is read afresh: seven d give the long date followed by
      // the day number.
      used = std::min<std::size_t>(run, 6);
      tokens.push_back({TokenKind::kDay, static_cast<int>(used), ""});
    } else if (c == 'w') {
      used = std::min<std::size_t>(run, 2);
      tokens.push_back({used == 2 ? TokenKind::kWeekOfYear : TokenKind::kWeekday, 0, ""});
    } else if (c == 'm') {
      used = std::min<std::size_t>(run, 4);
      tokens.push_back({TokenKind::kMonth, static_cast<int>(used), ""});
    } else if (c == 'q') {
      tokens.push_back({TokenKind::kQuarter, 0, ""});
    } else if (c == 'y') {
      // A run of three splits into yy and y: on 5 February 2024 "yyy" shows "24" and then day 36,
      // so "2436".
      used = run >= 4 ? 4 : run >= 2 ? 2 : 1;
      tokens.push_back(
          {used == 1 ? TokenKind::kDayOfYear : TokenKind::kYear, static_cast<int>(used), ""});
    } else if (c == 'h' || c == 'n' || c == 's') {
      used = std::min<std::size_t>(run, 2);
      const TokenKind kind = c == 'h'   ? TokenKind::kHour
                             : c == 'n' ? TokenKind::kMinute
                                        : TokenKind::kSecond;
      tokens.push_back({kind, static_cast<int>(used), ""});
    } else if (c == 't' && run >= 5) {
      // Fewer than five t have no meaning of their own and end up as literal text.
      used = 5;
      tokens.push_back({TokenKind::kLongTime, 0, ""});
    } else if (c == 'c') {
      tokens.push_back({TokenKind::kGeneralDate, 0, ""});
    } else if (StartsWithNoCase(pattern, at, "am/pm")) {
      used = 5;
      // The slash is dropped but the case is kept: "Am/pM" is stored as "AmpM", two halves of
      // equal length.
      tokens.push_back(
          {TokenKind::kDesignator, 0,
           std::string(pattern.substr(at, 2)) + std::string(pattern.substr(at + 3, 2))});
    } else if (StartsWithNoCase(pattern, at, "ampm")) {
      used = 4;
      tokens.push_back({TokenKind::kDesignator, 0, "AMPM"});
    } else if (StartsWithNoCase(pattern, at, "a/p")) {
      used = 3;
      tokens.push_back(
          {TokenKind::kDesignator, 0,
           std::string(pattern.substr(at, 1)) + std::string(pattern.substr(at + 2, 1))});
    } else {
      // Separators, digits and unknown letters stand for themselves.
      AppendLiteral(tokens, pattern.substr(at, 1));
    }
    at += used;
  }
  return tokens;
}

// Turns the first m/mm after an hour (no day token in between) into minutes,
// once, and gives every hour followed by a designator the 12-hour clock.
void ResolveTimeTokens(std::vector<Token>& tokens) {
  bool after_hour = false;
  bool minutes_taken = false;
  for (Token& token : tokens) {
    if (token.kind == TokenKind::kHour) {
      after_hour = true;
    } else if (token.kind == TokenKind::kDay) {
      // A day token ends the reach of the hour: in "h:mm d/m" the mm is minutes and the last m is
      // the month.
      after_hour = false;
    } else if (token.kind == TokenKind::kMonth && token.width <= 2 && after_hour &&
               !minutes_taken) {
      token.kind = TokenKind::kMinute;
      minutes_taken = true;
    }
  }
  // Walking backwards lets one flag tell whether a designator comes anywhere later. In "h am/pm h"
  // the first hour is 12-hour and the second 24-hour.
  bool designator_follows = false;
  for (auto token = tokens.rbegin(); token != tokens.rend(); ++token) {
    if (token->kind == TokenKind::kDesignator) designator_follows = true;
    if (token->kind == TokenKind::kHour) token->twelve_hour = designator_follows;
  }
}

// The parts of one moment that the tokens show.
struct Moment {
  int year, month, day, hour, minute, second;
  int weekday;       // Sunday 0
  int day_of_year;   // 1..366
  int jan1_weekday;  // Sunday 0
};

Moment Split(DateTime when) {
  // floor rounds towards the earlier day, so the time of day is not negative even before 1970.
  const local_days day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{when - day};
  const local_days jan1{ymd.year() / January / 1};
  return Moment{static_cast<int>(ymd.year()),
                static_cast<int>(static_cast<unsigned>(ymd.month())),
                static_cast<int>(static_cast<unsigned>(ymd.day())),
                static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(weekday{day}.c_encoding()),
                static_cast<int>((day - jan1).count()) + 1,
                static_cast<int>(weekday{jan1}.c_encoding())};
}

// Pads with zeros on the left up to width; a longer number is never cut.
std::string Number(int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Hours 0 and 12 both show as 12, and 13 shows as 1.
int TwelveHour(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }

std::string ShortDate(const Moment& m) {
  return std::to_string(m.month) + "/" + std::to_string(m.day) + "/" + Number(m.year, 4);
}

std::string LongDate(const Moment& m) {
  return std::string(kDayNames[m.weekday]) + ", " + kMonthNames[m.month - 1] + " " +
         std::to_string(m.day) + ", " + Number(m.year, 4);
}

std::string LongTime(const Moment& m) {
  return std::to_string(TwelveHour(m.hour)) + ":" + Number(m.minute, 2) + ":" +
         Number(m.second, 2) + (m.hour < 12 ? " AM" : " PM");
}

std::string Render(const Token& token, const Moment& m) {
  switch (token.kind) {
    case TokenKind::kLiteral:
      return token.text;
    case TokenKind::kDay:
      switch (token.width) {
        case 1:
          return std::to_string(m.day);
        case 2:
          return Number(m.day, 2);
        case 3:
          return std::string(kDayNames[m.weekday]).substr(0, 3);
        case 4:
          return kDayNames[m.weekday];
        case 5:
          return ShortDate(m);
        default:
          return LongDate(m);
      }
    case TokenKind::kWeekday:
      return std::to_string(m.weekday + 1);
    case TokenKind::kWeekOfYear:
      // Weeks start on Sunday and week 1 is the one holding 1 January. In 2024, which began on a
      // Monday (1), 6 January gives (5 + 1) / 7 + 1 = 1 and Sunday the 7th gives (6 + 1) / 7 + 1 =
      // 2. A leap year that starts on a Saturday reaches 54.
      return std::to_string((m.day_of_year - 1 + m.jan1_weekday) / 7 + 1);
    case TokenKind::kMonth:
      switch (token.width) {
        case 1:
          return std::to_string(m.month);
        case 2:
          return Number(m.month, 2);
        case 3:
          return std::string(kMonthNames[m.month - 1]).substr(0, 3);
        default:
          return kMonthNames[m.month - 1];
      }
    case TokenKind::kMinute:
      return Number(m.minute, token.width);
    case TokenKind::kQuarter:
      // Integer division groups the months by three: March gives 2 / 3 + 1 = 1, April 3 / 3 + 1 =
      // 2.
      return std::to_string((m.month - 1) / 3 + 1);
    case TokenKind::kDayOfYear:
      return std::to_string(m.day_of_year);
    case TokenKind::kYear:
      return token.width == 2 ? Number(m.year % 100, 2) : Number(m.year, 4);
    case TokenKind::kHour:
      return Number(token.twelve_hour ? TwelveHour(m.hour) : m.hour, token.width);
    case TokenKind::kSecond:
      return Number(m.second, token.width);
    case TokenKind::kLongTime:
      return LongTime(m);
    case TokenKind::kGeneralDate:
      // Exactly midnight shows the date alone.
      return m.hour == 0 && m.minute == 0 && m.second == 0 ? ShortDate(m)
                                                           : ShortDate(m) + " " + LongTime(m);
    case TokenKind::kDesignator: {
      // Both halves are equally long, so the middle separates them; noon already takes the second.
      const std::size_t half = token.text.size() / 2;
      return m.hour < 12 ? token.text.substr(0, half) : token.text.substr(half);
    }
  }
  // Each listed kind returns inside the switch, so only a value outside the enumeration gets here.
  return "";
}

}  // namespace

std::string FormatDatePattern(DateTime when, std::string_view pattern) {
  // Only the first character is tested; a 0, # or dot further on is literal text.
  if (pattern.empty() || pattern[0] == '0' || pattern[0] == '#' || pattern[0] == '.') return "";
  std::vector<Token> tokens = Tokenize(pattern);
  ResolveTimeTokens(tokens);
  const Moment moment = Split(when);
  std::string out;
  for (const Token& token : tokens) out += Render(token, moment);
  return out;
}

}  // namespace vx::runner
