#include "engine/request_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::engine {
namespace {

constexpr char kCutShort[] = "Input past end of file";

struct RecordsCase {
  const char* title;
  std::string text;
  std::vector<RequestRecord> records;
  bool cut_short;
};

void ExpectRecords(const RecordsCase& c) {
  const RequestRecords got = ReadRequestRecords(c.text);
  EXPECT_EQ(got.records, c.records) << c.title;
  if (c.cut_short) {
    EXPECT_EQ(got.error, kCutShort) << c.title;
  } else {
    EXPECT_EQ(got.error, std::nullopt) << c.title;
  }
}

TEST(RequestRecordsTest, ReadsRecordsOfFiveItems) {
  const RecordsCase cases[] = {
      {"empty text", "", {}, false},
      {"one record, no line end",
       "hold,000012-Nightly,,,",
       {{"hold", "000012-Nightly", "", "", ""}},
       false},
      {"a known and an unknown verb",
       "CANCEL,000012-Nightly,,,\r\nPING,,,,\r\n",
       {{"CANCEL", "000012-Nightly", "", "", ""}, {"PING", "", "", "", ""}},
       false},
      {"a quoted item holds a comma",
       "CREDENTIALS,\"ann\",\"4142\",\".\",\"a,b.urr\"\r\n",
       {{"CREDENTIALS", "ann", "4142", ".", "a,b.urr"}},
       false},
      {"a quoted item holds a line end",
       "HOLD,\"a\r\nb\",,,\r\n",
       {{"HOLD", "a\r\nb", "", "", ""}},
       false},
      {"a record spanning two lines",
       "CANCEL\r\n000012-Nightly,,,\r\n",
       {{"CANCEL", "000012-Nightly", "", "", ""}},
       false},
      // A blank line inside a record is an empty item, not skipped.
      {"a blank line inside a record", "HOLD,k\r\n\r\n,\r\n", {{"HOLD", "k", "", "", ""}}, false},
      {"two records on one line",
       "hold,a,,,,hold,b,,,",
       {{"hold", "a", "", "", ""}, {"hold", "b", "", "", ""}},
       false},
      {"blank lines before, between and after records",
       "\r\n \t\r\nhold,a,,,\r\n\r\n  \r\nhold,b,,,\r\n\r\n\t",
       {{"hold", "a", "", "", ""}, {"hold", "b", "", "", ""}},
       false},
  };
  for (const RecordsCase& c : cases) ExpectRecords(c);
}

TEST(RequestRecordsTest, TrimsBlanksAroundBareItemsOnly) {
  const RecordsCase cases[] = {
      {"bare items trimmed",
       "  hold , 000012-Nightly\t, x  y ,\t, \r\n",
       {{"hold", "000012-Nightly", "x  y", "", ""}},
       false},
      {"blanks inside quotes kept, before the quote dropped",
       "HOLD, \" k \",\"\",\" \",\t\"\t\"\r\n",
       {{"HOLD", " k ", "", " ", "\t"}},
       false},
      {"text between a closing quote and the comma dropped",
       "\"HOLD\" x,k,,,",
       {{"HOLD", "k", "", "", ""}},
       false},
      {"a quote inside a bare item is kept",
       "HOLD,ab\"c,,,",
       {{"HOLD", "ab\"c", "", "", ""}},
       false},
  };
  for (const RecordsCase& c : cases) ExpectRecords(c);
}

TEST(RequestRecordsTest, AcceptsEveryLineEnd) {
  const std::vector<RequestRecord> two_holds = {{"hold", "a", "", "", ""},
                                                {"hold", "b", "", "", ""}};
  const RecordsCase cases[] = {
      {"CR LF", "hold,a,,,\r\nhold,b,,,\r\n", two_holds, false},
      {"LF", "hold,a,,,\nhold,b,,,\n", two_holds, false},
      {"CR", "hold,a,,,\rhold,b,,,\r", two_holds, false},
      {"mixed, record spanning them", "hold\ra\n,,\r\n\nhold,b,,,", two_holds, false},
      // LF then CR are two line ends: the empty line between is skipped.
      {"LF CR", "hold,a,,,\n\rhold,b,,,", two_holds, false},
  };
  for (const RecordsCase& c : cases) ExpectRecords(c);
}

TEST(RequestRecordsTest, TextEndingInsideARecordIsAnErrorAfterTheCompleteOnes) {
  const RecordsCase cases[] = {
      {"two items at the end", "HOLD,000012-Nightly", {}, true},
      {"two items and a line end", "HOLD,000012-Nightly\r\n", {}, true},
      {"after a complete record", "hold,a,,,\r\nHOLD,b", {{"hold", "a", "", "", ""}}, true},
      // The second line completes the first record; its last two items
      // begin a second record that the end of the text cuts short.
      {"record spanning into the next line's record",
       "HOLD,key\r\nCANCEL,x,,,",
       {{"HOLD", "key", "CANCEL", "x", ""}},
       true},
      // Six items: the sixth begins a record, and the line end is not a
      // blank line between records.
      {"a sixth item on the line", "hold,a,,,,\r\n", {{"hold", "a", "", "", ""}}, true},
      {"a quote never closed", "hold,\"a,,,\r\n", {}, true},
      {"a quote never closed in the last item", "hold,a,,,\"b.u", {}, true},
  };
  for (const RecordsCase& c : cases) ExpectRecords(c);
}

TEST(SplitUserPrincipalNameTest, DomainRunsFromTheAtSignToTheNextDot) {
  const struct {
    const char* name;
    const char* domain;
    const char* user;
  } cases[] = {
      {"ann@lab", "lab", "ann"},
      {"ann@lab.example", "lab", "ann"},
      {"ann@lab.example.org", "lab", "ann"},
      {"first.last@lab.example", "lab", "first.last"},
      {"a@b@c.d", "b@c", "a"},
      {"ann@", "", "ann"},
      {"@lab", "lab", ""},
      {"ann@.lab", "", "ann"},
  };
  for (const auto& c : cases) {
    std::string user = "untouched";
    EXPECT_EQ(SplitUserPrincipalName(c.name, &user), c.domain) << c.name;
    EXPECT_EQ(user, c.user) << c.name;
  }
}

TEST(SplitUserPrincipalNameTest, NameWithoutAtSignComesBackAndLeavesUserAlone) {
  for (const char* name : {"ann", "lab.example", ""}) {
    std::string user = "untouched";
    EXPECT_EQ(SplitUserPrincipalName(name, &user), name) << name;
    EXPECT_EQ(user, "untouched") << name;
  }
}

TEST(AnswerFileNameTest, AcceptsPlainUrrNamesOnly) {
  const struct {
    const char* title;
    std::string name;
    bool ok;
  } cases[] = {
      {"lower case", "a.urr", true},
      {"upper case", "A.URR", true},
      {"mixed case, inner dots", "reply.01.Urr", true},
      {"bytes above ASCII", "r\xC3\xA9ponse.urr", true},
      {"255 bytes", std::string(251, 'a') + ".urr", true},
      {"256 bytes", std::string(252, 'a') + ".urr", false},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"suffix alone", ".urr", false},
      {"dot name", ".x.urr", false},
      {"slash", "a/b.urr", false},
      {"backslash", "a\\b.urr", false},
      {"colon", "a:b.urr", false},
      {"control byte", "a\x01.urr", false},
      {"line end", "a\n.urr", false},
      {"delete byte", "a\x7F.urr", false},
      {"NUL", std::string("a\0.urr", 6), false},
      {"other suffix", "a.txt", false},
      {"suffix not at the end", "a.urr.txt", false},
      {"no dot before the suffix", "aurr", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAnswerFileName(c.name), c.ok) << c.title;
}

}  // namespace
}  // namespace vx::engine
