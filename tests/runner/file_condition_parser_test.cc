// The file-condition language without files: the splitter, the parameter
// reader and the per-letter reading into the record. A recording checker stands in for the file
// checks and shows the record each checked line handed it.
#include "runner/file_condition_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::runner {
namespace {

// The record's fields in one line, for comparing whole records in a table.
std::string Render(const ConditionRecord& r) {
  const auto num = [](std::int32_t n) { return std::to_string(n); };
  return "F=" + r.file + " M=" + std::string(1, r.open_mode) + " L" + r.size_op + num(r.size) +
         " A" + r.attr_op + "[" + r.attrs + "]" + " S=[" + r.search_text + "]@" +
         num(r.search_column) + " N" + num(r.occurrence) + " P" + num(r.start_pos) + " Q" +
         num(r.window) + (r.case_insensitive ? " CI" : " CS") + " V" + num(r.value_offset) + "," +
         num(r.value_length) + " " + r.op1 + "[" + r.text1 + "]" + num(r.num1) + " " + r.op2 + "[" +
         r.text2 + "]" + num(r.num2) + " ?=" + r.result_name + " R" + num(r.rc_value) +
         (r.rc_when_met ? "/met" : "/fail");
}

// Answers every checked line with "checked <n>" and remembers what it saw.
class RecordingChecker final : public ConditionChecker {
 public:
  std::string Check(ConditionRecord& record, const ConditionLine& line) override {
    seen.push_back(Render(record));
    lines.push_back(line);
    return "checked " + std::to_string(line.number) + "\r\n";
  }
  std::vector<std::string> seen;
  std::vector<ConditionLine> lines;
};

// The record of a line parsed after a fresh start.
struct Fresh {
  std::string output;
  std::string record;  // empty when nothing was checked
};

Fresh ParseOne(std::string_view text, int pass = kBeforeStepPass) {
  ConditionRecord record;
  RecordingChecker checker;
  Fresh fresh;
  fresh.output = EvaluateFileRc(record, pass, text, checker);
  if (!checker.seen.empty()) fresh.record = checker.seen.back();
  return fresh;
}

// --- Parse errors: each line with its exact output line.

struct ErrorCase {
  const char* line;
  const char* output;
};

TEST(FileConditionParserTest, EveryParseErrorHasItsExactLine) {
  const ErrorCase cases[] = {
      // Malformed parameters: the first character of the parameter.
      {"R= F=a.txt", "1 Invalid Command R\r\n"},
      {"ab", "1 Invalid Command a\r\n"},
      {"F a.txt", "1 Invalid Command F\r\n"},
      {"F=(a.txt R=4", "1 Invalid Command F\r\n"},
      {"S=abc\"", "1 Invalid Command S\r\n"},        // a quote that opens at the end
      {"F=a b.txt R=4", "1 Invalid Command b\r\n"},  // an unquoted name ends at a blank
      {"X=5", "1 Invalid Command X=5\r\n"},
      // R=
      {"R=100", "1 Invalid R=100\r\n"},
      {"R=R100", "1 Invalid R=100\r\n"},
      {"R=-1", "1 Invalid R=-1\r\n"},
      {"R=r5", "1 Invalid R=r5\r\n"},
      // F=
      {"F=123.txt", "1 Invalid F= Syntax\r\n"},
      {"F=R,abc", "1 Invalid F= Syntax\r\n"},
      {"F=r,abcd", "1 Invalid F= Syntax\r\n"},
      {"F=\"\"", "1 Invalid F= Syntax\r\n"},
      {"F=a.txt>=x", "1 Invalid Length a.txt>=x\r\n"},
      {"F=a.txt>=-5", "1 Invalid Length a.txt>=-5\r\n"},
      {"F=a.txt>= R=1", "1 Invalid Syntax L=a.txt>=\r\n"},
      {"F=a.txt>0=X", "1 Invalid Attribute a.txt>0=X\r\n"},
      {"F=a.txt>0<AR", "1 Invalid Operand a.txt>0<AR\r\n"},
      {"F=a,b,c,d,", "1 Invalid F=Too many parameter's\r\n"},
      {"F=a.txt=<5", "1 Invalid F=Invalid Operand\r\n"},
      {"F=5-", "1 Invalid F=Invalid Number\r\n"},
      {"F=\"abc", "1 Invalid F=Missing \"\r\n"},
      {"F=()", "1 Invalid F=\r\n"},
      // S=
      {"S=\"ERR", "1 Invalid S=Missing \"\r\n"},
      {"S=5", "1 Invalid S= Syntax\r\n"},
      {"S=5,6", "1 Invalid S= Syntax\r\n"},
      {"S=a,b", "1 Invalid S= Syntax\r\n"},
      // V=
      {"V=3", "1 Invalid V=\r\n"},
      {"V=3AB", "1 Invalid V=\r\n"},
      {"V=x,3=A", "1 Invalid V= Syntax\r\n"},
      {"V=3,x=A", "1 Invalid V= Offset or Length\r\n"},
      {"V=-1=A", "1 Invalid V= Offset or Length\r\n"},
      {"V=3,5", "1 Invalid V= Operand or Value\r\n"},
      {"V=3A=5", "1 Invalid V= Operand or Value\r\n"},
      {"V=3=,", "1 Invalid V= Operand or Value\r\n"},
      {"V=3,4A=5", "1 Invalid V= Operand or Value\r\n"},
      // Q=, N=, P=, C=, ?=
      {"Q=-1", "1 Invalid Quantity Q=-1\r\n"},
      {"N=-1", "1 Invalid Number N=-1\r\n"},
      {"P=x", "1 Invalid Position P=x\r\n"},
      {"C=y", "1 Invalid Caps C=y\r\n"},
      {"?=\"A B\"", "1 Invalid Parameter Name=\"A B\"\r\n"},
      {"?=../x$", "1 Invalid Parameter Name=../x$\r\n"},
      {"?=A234567890123456789012345678901",
       "1 Invalid Parameter Name=A234567890123456789012345678901\r\n"},
  };
  for (const ErrorCase& c : cases) {
    const Fresh fresh = ParseOne(c.line);
    EXPECT_EQ(fresh.output, c.output) << c.line;
    EXPECT_EQ(fresh.record, "") << c.line << ": an error line is never checked";
  }
}

TEST(FileConditionParserTest, ErrorLinesCarryThePhysicalLineNumber) {
  EXPECT_EQ(ParseOne("F=a.txt\r\nR= F=a.txt").output, "checked 1\r\n2 Invalid Command R\r\n");
}

// --- Lines that parse: the record each hands to the check.

struct FieldCase {
  const char* line;
  const char* record;
};

TEST(FileConditionParserTest, ParametersFillTheRecord) {
  const FieldCase cases[] = {
      {"F=abc", "F=abc M=R L>=0 A<>[    ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R0/fail"},
      {"F=a.txt>0=AR R=8",
       "F=a.txt M=R L>0 A=[AR  ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R8/fail"},
      {"F=R,name<>0<>h R=R5",
       "F=name M=R L<>0 A<>[   H] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R5/met"},
      {"F=W,abcd>=10=A R=R",  // seven tokens
       "F=abcd M=W L>=10 A=[A   ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R0/met"},
      {"F=a.txt>=10= ",  // a lone operator at the end is dropped
       "F=a.txt M=R L>=10 A<>[    ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R0/fail"},
      {"F=\"123.txt\"",
       "F=123.txt M=R L>=0 A<>[    ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R0/fail"},
      {"F=\"a b.txt\"",  // a closing quote may end the line
       "F=a b.txt M=R L>=0 A<>[    ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R0/fail"},
      {"F=(a b.txt) R=1",  // blanks inside (...) join their neighbours
       "F=ab.txt M=R L>=0 A<>[    ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R1/fail"},
      {"F=a1-b S=5,err N=2 P=7 Q=10 ?=RES$",
       "F=a1-b M=R L>=0 A<>[    ] S=[ERR]@5 N2 P7 Q10 CI V0,0 >=[\"\"]0 <[\"\"]0 ?=RES$ R0/fail"},
      {"F=x.log S=Error C=n",
       "F=x.log M=R L>=0 A<>[    ] S=[Error]@0 N0 P0 Q0 CS V0,0 >=[\"\"]0 <[\"\"]0 ?= R0/fail"},
      {"F=x.log S=\"say \"\"hi\"\"\"",
       "F=x.log M=R L>=0 A<>[    ] S=[SAY \"HI\"]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= "
       "R0/fail"},
      {"F=x.log S=\"123\"",  // digits are searched for only in quotes
       "F=x.log M=R L>=0 A<>[    ] S=[123]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R0/fail"},
      {"F=x S=STATUS V=5=OK",
       "F=x M=R L>=0 A<>[    ] S=[STATUS]@0 N0 P0 Q0 CI V0,5 =[OK]0 <[\"\"]0 ?= R0/fail"},
      {"F=x S=A V=2,3=X",
       "F=x M=R L>=0 A<>[    ] S=[A]@0 N0 P0 Q0 CI V2,3 =[X]0 <[\"\"]0 ?= R0/fail"},
      // A number operand: no text without the offset, its digits with it.
      {"F=x S=A V=5>=10<-20",
       "F=x M=R L>=0 A<>[    ] S=[A]@0 N0 P0 Q0 CI V0,5 >=[]10 <[]-20 ?= R0/fail"},
      {"F=x S=A V=-3,5>=10",
       "F=x M=R L>=0 A<>[    ] S=[A]@0 N0 P0 Q0 CI V-3,5 >=[10]10 <[\"\"]0 ?= R0/fail"},
      // In the two-pair form a pair without its operator compares nothing.
      {"F=x S=A V=5=A,B",
       "F=x M=R L>=0 A<>[    ] S=[A]@0 N0 P0 Q0 CI V0,5 =[A]0 <[\"\"]0 ?= R0/fail"},
      // A quoted operand keeps its quotes, so it is compared as text.
      {"F=x S=A V=2=\"12\"",
       "F=x M=R L>=0 A<>[    ] S=[A]@0 N0 P0 Q0 CI V0,2 =[\"12\"]0 <[\"\"]0 ?= R0/fail"},
      // Trailing blanks end the parameters.
      {"F=a.txt R=4   ",
       "F=a.txt M=R L>=0 A<>[    ] S=[]@0 N0 P0 Q0 CI V0,0 >=[\"\"]0 <[\"\"]0 ?= R4/fail"},
  };
  for (const FieldCase& c : cases) {
    const Fresh fresh = ParseOne(c.line);
    EXPECT_EQ(fresh.output, "checked 1\r\n") << c.line;
    EXPECT_EQ(fresh.record, c.record) << c.line;
  }
}

TEST(FileConditionParserTest, LinesThatAreDroppedWithoutAWord) {
  for (const char* line : {"F=a.txt R=", "X F=", "   ", " "}) {
    const Fresh fresh = ParseOne(line);
    EXPECT_EQ(fresh.output, "") << '"' << line << '"';
    EXPECT_EQ(fresh.record, "") << '"' << line << '"';
  }
}

// --- Kept fields: a line inherits what the last parsed line left.

TEST(FileConditionParserTest, KeptFieldsAreInheritedAndLineFieldsReset) {
  ConditionRecord record;
  RecordingChecker checker;
  const std::string output = EvaluateFileRc(record, kBeforeStepPass,
                                            "F=a.txt S=ERR N=2 V=1,2=X<Y C=N ?=A R=R4\r\n"
                                            "F=b.txt>5\r\n"
                                            "S=XYZ Q=7 P=-1\r\n"  // stops at P= after S= and Q=
                                            "F=c.txt\r\n"
                                            "R=3\r\n",
                                            checker);
  EXPECT_EQ(output,
            "checked 1\r\nchecked 2\r\n3 Invalid Position P=-1\r\nchecked 4\r\nchecked 5\r\n");
  ASSERT_EQ(checker.seen.size(), 4u);
  EXPECT_EQ(checker.seen[0],
            "F=a.txt M=R L>=0 A<>[    ] S=[ERR]@0 N2 P0 Q0 CS V1,2 =[X]0 <[Y]0 ?=A R4/met");
  // R= falls back to 0 while R=Rn stays in force; the pairs reset, their
  // numbers, offset and length stay.
  EXPECT_EQ(checker.seen[1],
            "F=b.txt M=R L>5 A<>[    ] S=[ERR]@0 N2 P0 Q0 CI V1,2 >=[\"\"]0 <[\"\"]0 ?= R0/met");
  // The fields set before the error of line 3 are inherited.
  EXPECT_EQ(checker.seen[2],
            "F=c.txt M=R L>=0 A<>[    ] S=[XYZ]@0 N2 P0 Q7 CI V1,2 >=[\"\"]0 <[\"\"]0 ?= R0/met");
  EXPECT_EQ(checker.seen[3],
            "F=c.txt M=R L>=0 A<>[    ] S=[XYZ]@0 N2 P0 Q7 CI V1,2 >=[\"\"]0 <[\"\"]0 ?= R3/fail");
}

TEST(FileConditionParserTest, ACaseSensitiveSearchTextIsFoldedWhenALaterLineInheritsIt) {
  ConditionRecord record;
  RecordingChecker checker;
  EvaluateFileRc(record, kBeforeStepPass, "F=x S=Error C=N\r\nF=y", checker);
  ASSERT_EQ(checker.seen.size(), 2u);
  EXPECT_NE(checker.seen[0].find("S=[Error]"), std::string::npos);
  EXPECT_NE(checker.seen[1].find("S=[ERROR]"), std::string::npos);
}

TEST(FileConditionParserTest, SearchColumnStaysWhenOnlyTheTextChanges) {
  ConditionRecord record;
  RecordingChecker checker;
  EvaluateFileRc(record, kBeforeStepPass, "F=x S=5,ERR\r\nS=WARN", checker);
  ASSERT_EQ(checker.seen.size(), 2u);
  EXPECT_NE(checker.seen[1].find("S=[WARN]@5"), std::string::npos);
}

// --- Splitting and joiners.

TEST(FileConditionParserTest, EmptyTextGivesNothingInEitherPass) {
  for (int pass : {kBeforeStepPass, kAfterStepPass}) EXPECT_EQ(ParseOne("", pass).output, "");
}

TEST(FileConditionParserTest, JoinersChooseThePassAndDirectionAndKeepLineNumbers) {
  const std::string text = "->F=a.txt R=4\r\n+>F=b.txt R=6";
  for (int pass : {kBeforeStepPass, kAfterStepPass}) {
    ConditionRecord record;
    RecordingChecker checker;
    const std::string output = EvaluateFileRc(record, pass, text, checker);
    ASSERT_EQ(checker.lines.size(), 1u);
    const ConditionLine& line = checker.lines[0];
    EXPECT_EQ(line.after, pass == kAfterStepPass);
    EXPECT_TRUE(line.forward);
    EXPECT_EQ(line.number, pass == kBeforeStepPass ? 1 : 2);
    EXPECT_EQ(output, pass == kBeforeStepPass ? "checked 1\r\n" : "checked 2\r\n");
  }
}

TEST(FileConditionParserTest, LinesOfTheOtherPassLeaveTheRecordUntouched) {
  ConditionRecord record;
  RecordingChecker checker;
  EvaluateFileRc(record, kBeforeStepPass, "F=a.txt C=N R=R2\r\n+<F=b.txt S=X R=5", checker);
  EXPECT_EQ(record.file, "a.txt");
  EXPECT_FALSE(record.case_insensitive);  // not reset by the skipped line
  EXPECT_EQ(record.rc_value, 2);
  EXPECT_EQ(record.search_text, "");
}

TEST(FileConditionParserTest, SplitterCutsAtCrLfAndJoinersOnly) {
  struct SplitCase {
    const char* text;
    std::vector<std::string> lines;  // "<number><pass><direction>:<text>"
  };
  const SplitCase cases[] = {
      {"x y ->F=a.txt R=4", {"1->:F=a.txt R=4"}},
      {"F=a.txt\r\n\r\n+<F=b.txt\r\n-<F=c", {"1-<:F=a.txt", "3+<:F=b.txt", "4-<:F=c"}},
      // Joiners do not count as lines; the flags hold for later lines.
      {"->\r\n->F=a ->S=x\r\nF=b", {"2->:S=x", "3->:F=b"}},
      // A lone CR or LF does not end a line.
      {"F=a\rS=b\nR=1", {"1-<:F=a\rS=b\nR=1"}},
      // A text that ends in a joiner or CR LF has no line after it.
      {"F=a.txt\r\nF=b.txt ->", {"1-<:F=a.txt"}},
      {"F=a.txt\r\n", {"1-<:F=a.txt"}},
      // A joiner inside quotes is a joiner all the same.
      {"F=x S=\"a->b\"", {"1->:b\""}},
      {"a-->b", {"1->:b"}},
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> got;
    for (const ConditionLine& line : SplitConditionLines(c.text)) {
      got.push_back(std::to_string(line.number) + (line.after ? "+" : "-") +
                    (line.forward ? ">" : "<") + ":" + line.text);
    }
    EXPECT_EQ(got, c.lines) << c.text;
  }
  // The quoted joiner leaves a line that cannot be read.
  EXPECT_EQ(ParseOne("F=x S=\"a->b\"").output, "1 Invalid Command b\r\n");
}

TEST(FileConditionParserTest, APassStopsWhenTheCheckerSaysSo) {
  class StopAfterFirst final : public ConditionChecker {
   public:
    std::string Check(ConditionRecord&, const ConditionLine& line) override {
      stopped = true;
      return "line " + std::to_string(line.number) + "\r\n";
    }
    bool PassStopped() const override { return stopped; }
    bool stopped = false;
  };
  ConditionRecord record;
  StopAfterFirst checker;
  EXPECT_EQ(EvaluateFileRc(record, kBeforeStepPass, "F=a\r\nF=b\r\nR=200", checker), "line 1\r\n");
  EXPECT_EQ(record.file, "a");
}

// --- The parameter reader.

TEST(FileConditionParserTest, ParameterReaderKindsAndNextPosition) {
  using Kind = ConditionParameter::Kind;
  struct ReaderCase {
    const char* line;
    std::size_t pos;
    Kind kind;
    const char* text;
    std::size_t next;
  };
  const ReaderCase cases[] = {
      {"F=a.txt R=4", 0, Kind::kParameter, "F=a.txt", 8},
      {"F=a.txt R=4", 8, Kind::kParameter, "R=4", 12},
      {"  S=\"a b\" x", 0, Kind::kParameter, "S=\"a b\"", 10},
      {"S=\"\"x R=1", 0, Kind::kParameter, "S=\"\"x", 6},
      {"F=(a \"b)\" c) R=1", 0, Kind::kParameter, "F=(a \"b)\" c)", 13},
      {"F=a.txt   ", 8, Kind::kEnd, "", 10},
      {"ab", 0, Kind::kMalformed, "-1", 2},
      {"Fx=1", 0, Kind::kMalformed, "-2", 4},
      {"F=(ab", 0, Kind::kMalformed, "-3", 5},
      {"S=ab\"", 0, Kind::kMalformed, "-4", 5},
      {"R= F=a", 0, Kind::kMalformed, "R=", 3},
      {"F=a R=", 4, Kind::kAbandon, "", 6},
  };
  for (const ReaderCase& c : cases) {
    const ConditionParameter got = NextConditionParameter(c.pos, c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
    EXPECT_EQ(got.next, c.next) << c.line;
  }
}

TEST(FileConditionParserTest, ResultNames) {
  for (const char* good : {"A", "res_1", "OUT$", "A23456789012345678901234567890$"}) {
    EXPECT_TRUE(IsResultName(good)) << good;
  }
  for (const char* bad :
       {"", "$", "a b", "../x$", "x$$", "a.b", "A234567890123456789012345678901"}) {
    EXPECT_FALSE(IsResultName(bad)) << bad;
  }
}

}  // namespace
}  // namespace vx::runner
