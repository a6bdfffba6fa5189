/*
 * Checks how a fixed-width rule text becomes a RepeatRule, and that RepeatRuleCache answers as the
 * parser does. Each text is joined from a four-digit count, 31 month-day marks, seven weekday
 * marks, two digits each for hours and minutes, and a closing day-mode word. The tests begin with
 * blank day fields and change the part they examine. For malformed texts, both the number and the
 * whole description of the VxError are compared.
 */
#include "store/repeat_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/vx_error.h"

namespace vx {
namespace {

const std::string kNoMonthDays(31, ' ');
const std::string kNoWeekDays(7, ' ');

TEST(ParseRepeatRuleTest, ReadsEveryFixedField) {
  std::string month = kNoMonthDays;
  month[0] = 'X';
  month[30] = '1';  // any character but a blank chooses its day
  // Fields are found by position alone: 4 + 31 + 7 + 2 + 2 = 46 characters, then the mode word. A
  // month or week string of another length would shift everything after it.
  RepeatRule rule = ParseRepeatRule("0003" + month + "X     X" + "0230" + "WDH");
  EXPECT_EQ(rule.Count, 3);
  EXPECT_EQ(rule.MonthMask.to_ullong(), (1ull << 0) | (1ull << 30));
  EXPECT_EQ(rule.WeekMask.to_ullong(), (1ull << 0) | (1ull << 6));  // Sunday, Saturday
  EXPECT_EQ(rule.Hours, 2);
  EXPECT_EQ(rule.Minutes, 30);
  EXPECT_EQ(rule.DayMode, RepeatDayMode::kWorkingDaysExceptHolidays);
  EXPECT_TRUE(rule.MultiDay());
  EXPECT_TRUE(rule.Recurring());
}

TEST(ParseRepeatRuleTest, DayModeWordsAreExactAndAnythingElseIsEveryDay) {
  struct Case {
    const char* word;
    RepeatDayMode mode;
  } cases[] = {
      {"ED", RepeatDayMode::kEveryDay},
      {"WD", RepeatDayMode::kWorkingDays},
      {"WDH", RepeatDayMode::kWorkingDaysExceptHolidays},
      {"SS", RepeatDayMode::kWeekends},
      {"SSH", RepeatDayMode::kWeekendsAndHolidays},
      {"", RepeatDayMode::kEveryDay},
      {"wd", RepeatDayMode::kEveryDay},
      {"WD ", RepeatDayMode::kEveryDay},
  };
  for (const Case& c : cases) {
    RepeatRule rule = ParseRepeatRule("0000" + kNoMonthDays + kNoWeekDays + "0100" + c.word);
    EXPECT_EQ(rule.DayMode, c.mode) << '"' << c.word << '"';
  }
}

TEST(ParseRepeatRuleTest, SingleRunHasNoFlags) {
  RepeatRule rule = ParseRepeatRule("0000" + kNoMonthDays + kNoWeekDays + "0000ED");
  EXPECT_FALSE(rule.MultiDay());
  EXPECT_FALSE(rule.Recurring());
}

TEST(ParseRepeatRuleTest, MalformedRulesRaiseTheirReason) {
  // Each field here is well formed. The text fails because a count of 1 has neither a marked day
  // nor an interval above zero to repeat on.
  const std::string count_only = "0001" + kNoMonthDays + kNoWeekDays + "0000ED";
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"0000" + kNoMonthDays + kNoWeekDays + "010",
       "it is 45 characters long, its fixed fields need 46."},
      {"00a1" + kNoMonthDays + kNoWeekDays + "0100ED",
       "the count (characters 1 to 4) is not four digits."},
      {"0000" + kNoMonthDays + kNoWeekDays + " 100ED",
       "the hour interval (characters 43 to 44) is not two digits."},
      {"0000" + kNoMonthDays + kNoWeekDays + "001xED",
       "the minute interval (characters 45 to 46) is not two digits."},
      {count_only,
       "a count of runs needs a day of the month, a day of the week or an interval to repeat on."},
  };
  for (const Case& c : cases) {
    try {
      ParseRepeatRule(c.text);
      // Records the failure without leaving the loop, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted \"" << c.text << '"';
    } catch (const VxError& e) {
      EXPECT_EQ(e.number(), kErrInvalidArgument);
      EXPECT_EQ(e.description(), "Invalid repeat rule \"" + c.text + "\": " + c.reason);
    }
  }
}

// The cache's answer for every text of a walk equals a fresh parse's, and
// texts that are not rules raise as they do, each time they come.
TEST(RepeatRuleCacheTest, GivesWhatAFreshParseGivesAcrossMoreTextsThanItKeeps) {
  std::vector<std::string> rules;
  // Seven mode words with two texts each, plus the month rule below, make 15 distinct valid texts.
  // The marks " XXXXX " choose Monday to Friday, since the first place is Sunday.
  for (const char* mode : {"ED", "WD", "WDH", "SS", "SSH", "", "XX"}) {
    rules.push_back("0000" + kNoMonthDays + kNoWeekDays + "0000" + mode);
    rules.push_back("0002" + kNoMonthDays + " XXXXX " + "0130" + mode);
  }
  std::string month = kNoMonthDays;
  month[14] = 'X';
  rules.push_back("0000" + month + kNoWeekDays + "0000WD");
  const std::string bad = "0001" + kNoMonthDays + kNoWeekDays + "0000ED";
  // Alternating texts, a run of one text, and a sweep past the cache's size
  // and back.
  std::vector<std::string> walk;
  // One round is 15 rules, the bad text and four alternating lookups of the first two rules, so
  // the walk holds 60 texts.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& rule : rules) walk.push_back(rule);
    walk.push_back(bad);
    for (int i = 0; i < 4; ++i) walk.push_back(rules[static_cast<std::size_t>(i % 2)]);
  }
  RepeatRuleCache cache;
  for (const std::string& text : walk) {
    if (text == bad) {
      // The bad text returns in every round, so a failed parse must not leave an entry that a
      // later lookup would hand out as a rule.
      EXPECT_THROW(cache.Parse(text), VxError);
      continue;
    }
    const RepeatRule cached = cache.Parse(text);
    const RepeatRule fresh = ParseRepeatRule(text);
    EXPECT_EQ(cached.Count, fresh.Count) << text;
    EXPECT_EQ(cached.MonthMask, fresh.MonthMask) << text;
    EXPECT_EQ(cached.WeekMask, fresh.WeekMask) << text;
    EXPECT_EQ(cached.Hours, fresh.Hours) << text;
    EXPECT_EQ(cached.Minutes, fresh.Minutes) << text;
    EXPECT_EQ(cached.DayMode, fresh.DayMode) << text;
  }
}

}  // namespace
}  // namespace vx
