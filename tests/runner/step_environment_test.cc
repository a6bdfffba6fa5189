/*
 * Checks how a step's list of NAME=value entries is built from SET text, files in the run folder
 * and the run's own data, and how %NAME% references in a text are replaced from such a list. The
 * parsing tests take single entries first and then the walk over delimited text. The expansion
 * tests share one list, a fixed clock and two variables in the process environment, so the order
 * of lookup shows in the results. The last group fills one RunState, calls SetStepEnvironment and
 * compares both the list and the files it leaves in the run folder.
 */
#include "runner/step_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runner/run_state.h"
#include "runner/runner_harness.h"
#include "runner/step_process.h"
#include "store/env_cipher_key.h"
#include "store/env_value_cipher.h"
#include "support/temp_settings_store.h"

namespace vx::runner {
namespace {

// The count constructor makes a one-character string, so the mark can be joined to text in the
// expected values.
const std::string kMark(1, kEncipheredMark);

// Positions count from 1. In next, 0 means an entry was found and the text is used up, while -1
// means no entry was found.
struct ParseCase {
  std::int32_t position;
  std::string text;
  std::int32_t next;
  std::string name;
  std::string value;
};

TEST(ParseNextSetEntryTest, TakesOneLineFromThePosition) {
  // The first entry takes characters 1 to 7 and the CR LF takes 8 and 9, so next is 10, which is
  // the position the following case starts from.
  const std::string two = "SET A=1\r\nSET B=2";
  const ParseCase cases[] = {
      {1, "SET A=1", 0, "A", "1"},
      {1, two, 10, "A", "1"},
      {10, two, 0, "B", "2"},
      {1, "RESET X=1", 0, "X", "1"},  // "SET" found inside the word
      {1, "SETP PW=0A1B", 0, "PW", kMark + "0A1B"},
      {1, "setp pw=0A1B", 0, "pw", kMark + "0A1B"},
      {1, "SETPATH=x", 0, "ATH", kMark + "x"},  // no blank: an enciphered ATH
      {1, "SET X", 0, "X", ""},
      {1, "SETP X", 0, "X", ""},
      {1, "set   Name  = v a l ", 0, "Name", " v a l "},  // the value stays as written
      {1, "SET A==b=", 0, "A", "=b="},
      {1, "SET =5", 0, "", "5"},
      {1, "PATH=x\r\nSET B=2", -1, "", ""},  // no "SET": nothing more
      {0, "SET A=1", -1, "", ""},
      {8, "SET A=1", -1, "", ""},
      {1, "", -1, "", ""},
      {1, "\r\nSET A=1", -1, "", ""},
  };
  // Name and value are compared on a failed parse too: with next at -1 both must be empty.
  for (const ParseCase& c : cases) {
    const SetEntry entry = ParseNextSetEntry(c.position, c.text);
    EXPECT_EQ(entry.next, c.next) << c.text << " @" << c.position;
    EXPECT_EQ(entry.name, c.name) << c.text << " @" << c.position;
    EXPECT_EQ(entry.value, c.value) << c.text << " @" << c.position;
  }
}

TEST(SetEntriesTest, WalksTheEntriesUntilOneHoldsNoSet) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(SetEntries("SET A=1;SET B=2", ';'), (Entries{{"A", "1"}, {"B", "2"}}));
  // The delimiter cuts the value; the rest holds no "SET" and ends the walk.
  EXPECT_EQ(SetEntries("SET PATH=C:\\a;C:\\b;SET C=3", ';'), (Entries{{"PATH", "C:\\a"}}));
  // With \x01 as the delimiter the semicolons stay in the value and the walk reaches C, which the
  // ';' walk above loses.
  EXPECT_EQ(SetEntries("SET PATH=C:\\a;C:\\b\x01SET C=3", '\x01'),
            (Entries{{"PATH", "C:\\a;C:\\b"}, {"C", "3"}}));
  // The empty rest behind a closing delimiter adds no entry.
  EXPECT_EQ(SetEntries("SET A=1;", ';'), (Entries{{"A", "1"}}));
  EXPECT_EQ(SetEntries("", ';'), Entries{});
}

// A list with every kind of entry, and a clock at a fixed time.
class ExpandVariablesTest : public ::testing::Test {
 protected:
  // VX_TEST_OWN is also in list_ with another value, so a result tells which of the two sources
  // answered.
  void SetUp() override {
    ::setenv("VX_TEST_OWN", "own value", 1);
    ::setenv("VX_TEST_OWN_EMPTY", "", 1);
  }
  void TearDown() override {
    ::unsetenv("VX_TEST_OWN");
    ::unsetenv("VX_TEST_OWN_EMPTY");
  }

  // Date patterns are filled from this clock, which is why the cases can expect 2026-12-14 and
  // 15:04 literally.
  FakeClock clock_{std::chrono::local_days{std::chrono::year{2026} / 12 / 14} +
                   std::chrono::hours{15} + std::chrono::minutes{4}};
  SystemRandom random_;
  // Members are initialised in the order of their declaration: random_ must stand before secret_,
  // secret_ before list_, and store_ before table_.
  const std::string secret_ = kMark + EncipherValue("pw value", kDefaultEnvCipherKey, random_);
  // The table of an installation whose settings name none: the default.
  testing::TempSettingsStore store_;
  const EnvCipherKeyInUse table_{store_.settings()};
  // Dup and DUP differ only in case, to show that the first entry answers. The names of 30 and 31
  // letters stand on both sides of the longest name a reference can have.
  const std::vector<std::string> list_ = {
      "B=2",
      "Dup=1",
      "DUP=2",
      "Empty=",
      "Secret=" + secret_,
      "Short=" + kMark + "AB",
      "VX_TEST_OWN=listed",
      std::string(30, 'N') + "=thirty",
      std::string(31, 'L') + "=long",
      "Pct=100%",
  };
};

TEST_F(ExpandVariablesTest, ReplacesReferencesByTheFirstEntry) {
  struct Case {
    std::string text;
    bool decipher, quote;
    std::string expected;
  };
  // A reference that can't be resolved stays in the text with its percent signs, whereas an empty
  // list entry is replaced by nothing, or by two quotes when quote is set. The 31-letter name is
  // in the list and still stays unreplaced.
  const Case cases[] = {
      {"%B%", false, false, "2"},
      {"x%b%y", false, false, "x2y"},  // names compare without case
      {"%A%B%", false, false, "%A2"},  // undefined A: its closing % opens B
      {"%B%%B%", false, false, "22"},
      {"%Dup%", false, false, "1"},  // the first entry answers
      {"%Missing% and %B%", false, false, "%Missing% and 2"},
      {"%Empty%", false, true, "\"\""},
      {"%Empty%", false, false, ""},
      {"a%Empty%b", true, true, "a\"\"b"},
      {"%Secret%", false, false, "*****"},
      {"%Secret%", true, false, "pw value"},
      {"%Short%", true, false, ""},               // not a whole enciphered form
      {"%VX_TEST_OWN%", false, false, "listed"},  // the list before the runner's own
      {"%VX_TEST_OWN_EMPTY%", false, false, "%VX_TEST_OWN_EMPTY%"},
      {"%" + std::string(30, 'N') + "%", false, false, "thirty"},
      {"%" + std::string(31, 'L') + "%", false, false, "%" + std::string(31, 'L') + "%"},
      {"%Pct%", false, false, "100%"},
      {"%#yyyy-mm-dd#%", false, false, "2026-12-14"},
      {"at %#hh:mm#%.", false, false, "at 15:04."},
      {"%#0.00#%", false, false, "%#0.00#%"},  // a number pattern stays
      {"%#" + std::string(99, 'd') + "#%", false, false, "%#" + std::string(99, 'd') + "#%"},
      {"100%", false, false, "100%"},
      {"%B", false, false, "%B"},
      {"a%%b", false, false, "a%%b"},
      {"%%", false, false, "%%"},
      {"no refs", false, false, "no refs"},
  };
  for (const Case& c : cases) {
    // A null table means the value must not be shown: an enciphered entry then expands to five
    // asterisks instead of its plain text.
    EXPECT_EQ(ExpandVariables(list_, c.text, c.decipher ? &table_ : nullptr, c.quote, clock_),
              c.expected)
        << c.text << " decipher " << c.decipher << " quote " << c.quote;
  }
}

TEST_F(ExpandVariablesTest, FallsBackToTheRunnersOwnEnvironment) {
  EXPECT_EQ(ExpandVariables({}, "[%VX_TEST_OWN%]", nullptr, false, clock_), "[own value]");
  // The same name in capitals was found on the line above. List names compare without case, but
  // this fallback doesn't.
  const VariableValue own = GetVariableValue({}, "vx_test_own", clock_);
  // getenv is case-sensitive, as the process environment is.
  EXPECT_EQ(own.kind, VariableValue::Kind::kUndefined);
}

TEST_F(ExpandVariablesTest, LookupTellsEmptyFromUndefined) {
  EXPECT_EQ(GetVariableValue(list_, "Empty", clock_).kind, VariableValue::Kind::kEmpty);
  EXPECT_EQ(GetVariableValue(list_, "Missing", clock_).kind, VariableValue::Kind::kUndefined);
  // The lookup returns the entry as stored, with mark and enciphered text. Masking and deciphering
  // happen only in ExpandVariables.
  const VariableValue secret = GetVariableValue(list_, "secret", clock_);
  EXPECT_EQ(secret.kind, VariableValue::Kind::kText);
  EXPECT_EQ(secret.text, secret_);
}

// The environment of a run whose run folder is a scratch folder.
class TaskEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.record.user_folder = folders_.user_folder();
    state_.record.task_name = "Nightly";
    state_.record.task_id = "000042";
    state_.record.task_no = 7;
    state_.record.step_no = 2;
    state_.record.user_name = "tester";
    state_.record.rep_cnt = 3;
    state_.record.max_rc = 8;
    state_.record.job_rc = 1;
    // VxS ends with a separator, so this expands to the run folder followed by sub; the trailing
    // blanks must not reach VxW.
    state_.record.work_dir = "%VxS%sub  ";
    state_.record.environ_text = "SET A=1;SETP P=0A1B;SET Out$=%VxN%;SET ../Up$=x";
    state_.logon_state = LogonState::kNoLogon;
  }
  // The stream is a temporary, so the file is flushed and closed before the method returns and the
  // code under test can read it whole.
  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(folders_.run_folder() + name, std::ios::binary) << text;
  }

  vx::testing::RunFolders folders_;
  const SystemClock clock_;
  // state_ holds a pointer to clock_, which is declared before it and so outlives it.
  RunState state_{.clock = &clock_};
  TaskEnvironment environment_;
};

// Values from files come first, without their quotes and line end, and Old$ precedes VxSubmitUser$
// although it was written later. Then come the run's data, the SET entries in their written order,
// and VxW last.
TEST_F(TaskEnvironmentTest, BuildsTheListInItsOrder) {
  WriteFile("VxSubmitUser$.$$$", "tester\r\n");
  WriteFile("Old$.$$$", "\"before\"\r\n");
  environment_.SetStepEnvironment(state_, true);
  const std::string run = folders_.run_folder();
  const std::vector<std::string> expected = {
      "Old$=before",
      "VxSubmitUser$=tester",
      "VxS=" + run,
      "VxT=" + folders_.user_folder() + "Nightly/",
      "VxN=7",
      "VxD=000042",
      "VxStep=2",
      "VxUser=tester",
      "VxName=Nightly",
      "VxRepC=3",
      "VxMax=8",
      "VxTRC=1",
      "A=1",
      "P=" + kMark + "0A1B",
      "Out$=%VxN%",  // SET values are taken as written
      "../Up$=x",    // kept in the list, but no file
      "VxW=" + run + "sub",
  };
  EXPECT_EQ(state_.environment, expected);
  EXPECT_EQ(state_.run_folder, run);

  // Loading wrote nothing back; the SET entry Out$ wrote its file.
  EXPECT_EQ(vx::testing::ReadWholeFile(run + "Old$.$$$"), "\"before\"\r\n");
  // The file form is the value in quotes with CR LF, the same form that Old$ was loaded from.
  EXPECT_EQ(vx::testing::ReadWholeFile(run + "Out$.$$$"), "\"%VxN%\"\r\n");
  EXPECT_FALSE(std::filesystem::exists(folders_.user_folder() + "Nightly/Up$.$$$"));
  if (::geteuid() == 0) {
    // Written with the task's identity (here nobody), never root's.
    struct stat st {};
    ASSERT_EQ(::stat((run + "Out$.$$$").c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u);
  }
}

TEST_F(TaskEnvironmentTest, FailedLogonReadsAndWritesNoTaskFile) {
  WriteFile("Old$.$$$", "\"before\"\r\n");
  state_.logon_state = LogonState::kFailed;
  environment_.SetStepEnvironment(state_, false);
  EXPECT_EQ(state_.environment.front(), "VxS=" + folders_.run_folder());
  EXPECT_EQ(state_.environment.back(), "VxW=" + folders_.run_folder() + "sub");
  // The ten entries from VxS to VxTRC and VxW make 11: neither Old$ from its file nor the four SET
  // entries are in the list.
  EXPECT_EQ(state_.environment.size(), 11u);
  // The entry still joins the list in memory; only its file is not written.
  environment_.AddEnvironmentEntry(state_, "Later$", "1");
  EXPECT_EQ(state_.environment.back(), "Later$=1");
  EXPECT_FALSE(std::filesystem::exists(folders_.run_folder() + "Later$.$$$"));
  EXPECT_FALSE(std::filesystem::exists(folders_.run_folder() + "Out$.$$$"));
}

// A task name of two dots would lead out of the user's folder. VxS and VxT keep their places in
// the list but have empty values.
TEST_F(TaskEnvironmentTest, UnsafeTaskNameLeavesTheRunFolderUnknown) {
  state_.record.task_name = "..";
  environment_.SetStepEnvironment(state_, true);
  EXPECT_EQ(state_.run_folder, "");
  EXPECT_EQ(state_.environment.front(), "VxS=");
  EXPECT_EQ(state_.environment[1], "VxT=");
}

}  // namespace
}  // namespace vx::runner
