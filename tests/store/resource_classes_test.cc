/*
 * Exercises loading and saving of the class table and its weights in Classes.dat, then the unit
 * calculation and the lookup by letter. Most file tests save known classes to get well-formed
 * lines, replace or cut some of them, write the bytes back and load again. A failed load must put
 * every class and weight back to the defaults and leave one log entry with the reason. The fixture
 * gives each test its own folder, holding both the data file and the server log, so a missing log
 * file shows that nothing was reported.
 */
#include "store/resource_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/queue_fs.h"
#include "store/server_log.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The fixed start of the log message for a failed load; the specific reason follows it directly.
constexpr char kLoadFailedPrefix[] =
    "Error occured while loading classes.\n\nDefault values will be used.\n\n";
// The line of hyphens that stands before and after each message in the server log; LoggedMessages
// finds the messages by it.
const std::string kHyphens(47, '-');

// A file that cannot be opened reads as an empty string, so LoggedMessages returns an empty list
// when no log was written. Binary mode keeps the line ends as they are on disk.
std::string ReadRaw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next load opens it.
void WriteRaw(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Cuts at CR LF only; a lone LF or CR stays inside its line. "a\r\nb" gives "a" and "b", while
// "a\r\n" gives just "a", because an empty rest is not added.
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

// Puts the line end after the last line too, so with "\r\n" it rebuilds exactly what SplitLines
// took apart from a saved file.
std::string JoinLines(const std::vector<std::string>& lines, const std::string& line_end) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + line_end;
  return bytes;
}

// Line index (0-based) of a value line of class c in the file; field 0 is
// CLASSNAME, then MAXTIME, CPU, CPUP, MEM, IO, QP.
std::size_t ClassLine(int c, int field) { return 10 + 9 * c + 1 + field; }
// Field numbers for ClassLine. Ten lines come before the first class (title, opening tag, seven
// weights, closing tag) and each class takes nine, so the CPU line of class 3 is 10 + 27 + 1 + 2 =
// 40. Field 7 is the closing tag of the class.
constexpr int kCpuField = 2, kCpupField = 3, kMemField = 4, kIoField = 5;

// Every field and weight away from its default, IO beyond 32 and 53 bits.
ResourceClasses ConfiguredClasses() {
  ResourceClasses classes = DefaultResourceClasses();
  for (int i = 0; i < kClassCount; ++i) {
    ResourceClass& entry = classes.table[i];
    entry.max_run_seconds = 3600 + i;
    entry.cpu_seconds = 60 * i + 5;
    entry.max_cpu_priority = static_cast<std::uint8_t>(10 + i);
    entry.memory_kb = 1024 * i;
    entry.io_operations = 3000000000LL + i;
    entry.max_queue_priority = 100 * i;
  }
  // A double cannot hold this number and would turn it into 9007199254740992, so a load or save
  // that passed the count through floating point would be noticed.
  classes.table[25].io_operations = 9007199254740993LL;  // 2^53 + 1
  classes.weights = {0.5, 0.25, 0.1, 1500, 300, 0.333, -1e-7};
  // Units are derived from the fields and weights set above, so this has to come last.
  ComputeClassUnits(classes);
  return classes;
}

// A fresh data folder per test; the server's classes start at the defaults.
class ResourceClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "resource_classes_XXXXXX";
    // mkdtemp writes the final name over the X characters in place, which is why the pattern is a
    // mutable string and is copied to folder_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    data_folder_ = folder_.string() + "/";
    // From here on the log goes to the test's own folder, where LogFile looks for it.
    log_.Repoint(data_folder_);
    ASSERT_TRUE(QueueFs::Open(folder_.string(), &queue_fs_).ok());
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path ClassesFile() const { return folder_ / "Classes.dat"; }
  fs::path LogFile() const { return folder_ / "SrvLog.txt"; }

  // The file lines that SaveClasses writes for these classes.
  std::vector<std::string> SavedLines(const ResourceClasses& classes) {
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    // The saved file stays in the folder, and several tests rely on that.
    EXPECT_TRUE(SaveClasses(classes, queue_fs_, "", log_));
    return SplitLines(ReadRaw(ClassesFile()));
  }

  // The messages of the server log's entries, oldest first.
  std::vector<std::string> LoggedMessages() const {
    const std::string log = ReadRaw(LogFile());
    const std::string open = kHyphens + "\r\n";
    const std::string close = "\r\n" + kHyphens + "\r\n";
    std::vector<std::string> messages;
    // Each message stands between two identical hyphen lines. The search resumes behind the
    // closing one; otherwise that line would be taken as the opening of another message. Text
    // between entries is passed over.
    for (std::size_t at = log.find(open); at != std::string::npos; at = log.find(open, at)) {
      const std::size_t begin = at + open.size();
      const std::size_t end = log.find(close, begin);
      // An entry whose closing line is absent is dropped, so a half-written message makes the
      // count differ.
      if (end == std::string::npos) break;
      messages.push_back(log.substr(begin, end - begin));
      at = end + close.size();
    }
    return messages;
  }

  fs::path folder_;
  std::string data_folder_;  // folder_ with a trailing "/"
  QueueFs queue_fs_;         // open on folder_, the data folder in the tests
  // Must stay declared before log_, which is built from it: members are constructed in the order
  // of their declaration.
  const SystemClock clock_;
  ServerLogWriter log_{clock_};
  ResourceClasses classes_ = DefaultResourceClasses();  // what the tests load into and save
};

TEST_F(ResourceClassesTest, WithoutFileClassAIsUnlimitedAndOthersStopAfterOneSecond) {
  // Starts from values other than the defaults, so the checks below show that a load without a
  // file resets the classes instead of leaving them alone.
  classes_ = ConfiguredClasses();
  EXPECT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
  const ResourceClasses& loaded = classes_;
  for (int i = 0; i < kClassCount; ++i) {
    SCOPED_TRACE(i);
    const ResourceClass& entry = loaded.table[i];
    EXPECT_EQ(entry.letter, 'A' + i);
    EXPECT_EQ(entry.cpu_seconds, i == 0 ? 0 : 1);
    // With the default weights of 1 for CPU, memory and IO, one CPU second gives 1 unit, and class
    // A with 0 seconds gives 0.
    EXPECT_EQ(entry.units, i == 0 ? 0 : 1);
    EXPECT_EQ(entry.max_cpu_priority, 22);
    EXPECT_EQ(entry.max_queue_priority, 0);
    EXPECT_EQ(entry.memory_kb, 0);
    EXPECT_EQ(entry.io_operations, 0);
    EXPECT_EQ(entry.max_run_seconds, 0);
  }
  EXPECT_EQ(loaded.weights, (PonderWeights{1, 1, 1, 0, 0, 0, 0}));
  // A missing file counts as a normal start: the load returns true and writes no log entry.
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(ResourceClassesTest, SaveThenLoadGivesTheSameClassesAndWeights) {
  const ResourceClasses configured = ConfiguredClasses();
  classes_ = configured;
  ASSERT_TRUE(SaveClasses(classes_, queue_fs_, "", log_));
  // Wipes the classes between save and load, so the values compared below can only have come from
  // the file.
  classes_ = DefaultResourceClasses();

  EXPECT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_, configured);
  EXPECT_EQ(classes_.weights[5], 0.333);
  EXPECT_EQ(classes_.weights[6], -1e-7);
  EXPECT_EQ(classes_.table[25].io_operations, 9007199254740993LL);
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(ResourceClassesTest, DefaultFileHasItsExactLines) {
  ASSERT_TRUE(SaveClasses(classes_, queue_fs_, "", log_));
  const std::string bytes = ReadRaw(ClassesFile());
  EXPECT_EQ(bytes.substr(0, bytes.find("    <CLASS-2>")),
            "    <Velmora Classes>\r\n"
            "    <PONDERS>\r\n"
            "        <PONDER0>1</PONDER0>\r\n"
            "        <PONDER1>1</PONDER1>\r\n"
            "        <PONDER2>1</PONDER2>\r\n"
            "        <PONDER3>0</PONDER3>\r\n"
            "        <PONDER4>0</PONDER4>\r\n"
            "        <PONDER5>0</PONDER5>\r\n"
            "        <PONDER6>0</PONDER6>\r\n"
            "    </PONDERS>\r\n"
            "    <CLASS-0>\r\n"
            "        <CLASSNAME>A</CLASSNAME>\r\n"
            "        <MAXTIME>0</MAXTIME>\r\n"
            "        <CPU>0</CPU>\r\n"
            "        <CPUP>22</CPUP>\r\n"
            "        <MEM>0</MEM>\r\n"
            "        <IO>0</IO>\r\n"
            "        <QP>0</QP>\r\n"
            "    </CLASS-0>\r\n"
            "    <CLASS-1>\r\n"
            "        <CLASSNAME>B</CLASSNAME>\r\n"
            "        <MAXTIME>0</MAXTIME>\r\n"
            "        <CPU>1</CPU>\r\n"
            "        <CPUP>22</CPUP>\r\n"
            "        <MEM>0</MEM>\r\n"
            "        <IO>0</IO>\r\n"
            "        <QP>0</QP>\r\n"
            "    </CLASS-1>\r\n");
  const std::vector<std::string> lines = SplitLines(bytes);
  // 10 lines ahead of the classes plus 26 classes of 9 lines make 244; the last class therefore
  // starts at index 10 + 9 * 25 = 235.
  EXPECT_EQ(lines.size(), 244u);
  EXPECT_EQ(lines[235], "    <CLASS-25>");
  EXPECT_EQ(lines[236], "        <CLASSNAME>Z</CLASSNAME>");
  EXPECT_EQ(lines[243], "    </CLASS-25>");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1);  // no lone LF anywhere
}

TEST_F(ResourceClassesTest, WeightsAreWrittenAsShortDecimalTextWithAPoint) {
  struct Case {
    double weight;
    std::string text;
  };
  // The text carries at most 15 significant digits, as 1/3 shows, and changes to exponent form for
  // very small or very large values.
  const std::vector<Case> cases = {
      {1, "1"},         {0.5, "0.5"},    {0.1, "0.1"},
      {-0.25, "-0.25"}, {1500, "1500"},  {1.0 / 3, "0.333333333333333"},
      {1e-7, "1e-07"},  {1e20, "1e+20"}, {123456.789, "123456.789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceClasses classes = DefaultResourceClasses();
    classes.weights[0] = c.weight;
    // Index 2 is the line of weight 0, after the title and the opening PONDERS tag.
    EXPECT_EQ(SavedLines(classes)[2], "        <PONDER0>" + c.text + "</PONDER0>");
  }
  // 0.1 has no exact binary form, yet its short text must read back as the very same double.
  ResourceClasses tenth = DefaultResourceClasses();
  tenth.weights[0] = 0.1;
  // Called for the file it leaves behind; the returned lines are not needed.
  SavedLines(tenth);
  ASSERT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_.weights[0], 0.1);
}

TEST_F(ResourceClassesTest, ReadsWeightsInExponentFormAndRecomputesUnits) {
  std::vector<std::string> lines = SavedLines(DefaultResourceClasses());
  lines[2] = "        <PONDER0>2.5E-1</PONDER0>";
  lines[ClassLine(3, kCpuField)] = "        <CPU>10</CPU>";
  WriteRaw(ClassesFile(), JoinLines(lines, "\r\n"));
  // The file has no line for units, so the load has to work them out from the weights and fields
  // it has just read.
  ASSERT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_.weights[0], 0.25);
  EXPECT_EQ(classes_.table[1].units, 0);  // 0.25 rounds to 0
  EXPECT_EQ(classes_.table[3].units, 2);  // 2.5 rounds to the even 2
}

TEST_F(ResourceClassesTest, LoadsFilesWithLinuxOrOldMacLineEnds) {
  const ResourceClasses configured = ConfiguredClasses();
  const std::vector<std::string> lines = SavedLines(configured);
  for (const std::string line_end : {"\n", "\r"}) {
    SCOPED_TRACE(line_end == "\n" ? "LF" : "CR");
    WriteRaw(ClassesFile(), JoinLines(lines, line_end));
    // Without this reset the second line end would be compared with classes left over from the
    // first.
    classes_ = DefaultResourceClasses();
    EXPECT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
    EXPECT_EQ(classes_, configured);
  }
}

TEST_F(ResourceClassesTest, FirstLineMayLackIndentButNotChangeText) {
  std::vector<std::string> lines = SavedLines(ConfiguredClasses());
  lines[0] = "<Velmora Classes>";
  WriteRaw(ClassesFile(), JoinLines(lines, "\r\n"));
  EXPECT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_, ConfiguredClasses());

  // The indent is right here and only the name differs. classes_ still holds the configured values
  // from the load above, so finding defaults afterwards proves the reset.
  lines[0] = "    <Orwenna Classes>";
  WriteRaw(ClassesFile(), JoinLines(lines, "\r\n"));
  EXPECT_FALSE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_, DefaultResourceClasses());
  EXPECT_EQ(LoggedMessages(),
            std::vector<std::string>{std::string(kLoadFailedPrefix) + "Invalid File Format."});
}

TEST_F(ResourceClassesTest, FileCutInClassTenResetsEveryClassAndWeight) {
  const std::vector<std::string> lines = SavedLines(ConfiguredClasses());
  // Keeps everything up to and including the CPU line of class 10, which is 104 lines, so the
  // input ends where its CPUP line is expected.
  const std::vector<std::string> cut(lines.begin(), lines.begin() + ClassLine(10, kCpuField) + 1);
  WriteRaw(ClassesFile(), JoinLines(cut, "\r\n"));
  classes_ = ConfiguredClasses();

  EXPECT_FALSE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_, DefaultResourceClasses());  // classes 0 to 9 included
  EXPECT_EQ(LoggedMessages(),
            std::vector<std::string>{std::string(kLoadFailedPrefix) + "Input past end of file"});
}

TEST_F(ResourceClassesTest, AnyFaultyLineResetsToDefaultsAndLogsWhy) {
  struct Case {
    std::size_t line;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ClassLine(3, kCpuField), "        <CPUX>5</CPUX>", "Invalid Data: CPU"},
      {ClassLine(3, kCpuField), "        <CPU>5", "Invalid Data: CPU"},
      {ClassLine(3, kCpuField), "        <CPU>abc</CPU>", "Type mismatch in CPU of CLASS-3"},
      {ClassLine(3, kCpupField), "        <CPUP>256</CPUP>", "Overflow in CPUP of CLASS-3"},
      {ClassLine(3, kMemField), "        <MEM>2147483648</MEM>", "Overflow in MEM of CLASS-3"},
      {ClassLine(3, kIoField), "        <IO>9223372036854775808</IO>", "Overflow in IO of CLASS-3"},
      {4, "        <PONDER2>0,5</PONDER2>", "Type mismatch in PONDER2 of PONDERS"},
      {4, "        <PONDER2>1e400</PONDER2>", "Overflow in PONDER2 of PONDERS"},
      {ClassLine(4, 7), "    </CLASS-5>", "Invalid File Format."},
      {9, "", "Invalid File Format."},
  };
  const std::vector<std::string> lines = SavedLines(ConfiguredClasses());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Works on a fresh copy, so each case has exactly one faulty line and its logged reason
    // belongs to that line.
    std::vector<std::string> faulty = lines;
    faulty[c.line] = c.text;
    WriteRaw(ClassesFile(), JoinLines(faulty, "\r\n"));
    // Clears the entry of the case before, since exactly one message is expected below. For the
    // first case there is no log yet, and removing a missing file is not an error.
    fs::remove(LogFile());
    classes_ = ConfiguredClasses();

    EXPECT_FALSE(LoadClasses(classes_, queue_fs_, "", log_));
    EXPECT_EQ(classes_, DefaultResourceClasses());
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{kLoadFailedPrefix + c.reason});
  }
}

TEST_F(ResourceClassesTest, EmptyFileFailsAsAnEarlyEnd) {
  // Unlike a missing file, which loads as defaults and succeeds, a file with no bytes is a
  // failure.
  WriteRaw(ClassesFile(), "");
  EXPECT_FALSE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(LoggedMessages(),
            std::vector<std::string>{std::string(kLoadFailedPrefix) + "Input past end of file"});
}

TEST_F(ResourceClassesTest, ValuesAreConvertedAsTheyAreRead) {
  struct Case {
    std::size_t line;
    std::string text;
    std::function<bool(const ResourceClass&)> holds;
  };
  // Besides the range limits, these cases fix the conversions: blanks around a number are ignored,
  // halves go to the even neighbour (2.5 to 2, 3.5 to 4), a class name keeps its first character,
  // and an empty one becomes a blank.
  const std::vector<Case> cases = {
      // A 64-bit count is read whole, also past the 32-bit range.
      {ClassLine(2, kIoField), "        <IO>3000000000</IO>",
       [](const ResourceClass& e) { return e.io_operations == 3000000000LL; }},
      {ClassLine(2, kIoField), "        <IO>9223372036854775807</IO>",
       [](const ResourceClass& e) {
         return e.io_operations == std::numeric_limits<std::int64_t>::max();
       }},
      {ClassLine(2, kIoField), "        <IO>-12</IO>",
       [](const ResourceClass& e) { return e.io_operations == -12; }},
      {ClassLine(2, kIoField), "        <IO>1.5E3</IO>",
       [](const ResourceClass& e) { return e.io_operations == 1500; }},
      {ClassLine(2, kCpuField), "        <CPU> 2.5 </CPU>",
       [](const ResourceClass& e) { return e.cpu_seconds == 2; }},
      {ClassLine(2, kCpuField), "        <CPU>3.5</CPU>",
       [](const ResourceClass& e) { return e.cpu_seconds == 4; }},
      {ClassLine(2, kCpupField), "        <CPUP>255</CPUP>",
       [](const ResourceClass& e) { return e.max_cpu_priority == 255; }},
      {ClassLine(2, 0), "        <CLASSNAME>Cx</CLASSNAME>",
       [](const ResourceClass& e) { return e.letter == 'C'; }},
      {ClassLine(2, 0), "        <CLASSNAME></CLASSNAME>",
       [](const ResourceClass& e) { return e.letter == ' '; }},
  };
  const std::vector<std::string> lines = SavedLines(DefaultResourceClasses());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> edited = lines;
    edited[c.line] = c.text;
    WriteRaw(ClassesFile(), JoinLines(edited, "\r\n"));
    // Stops at the first load that fails, because the predicate would otherwise judge the defaults
    // the load fell back to.
    ASSERT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
    EXPECT_TRUE(c.holds(classes_.table[2]));
  }
  // Checked once after all cases: none of these conversions may be reported as a fault.
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(ResourceClassesTest, FailedSaveIsLoggedAndChangesNothing) {
  // A folder in the file's place cannot be replaced.
  fs::create_directory(ClassesFile());
  classes_ = ConfiguredClasses();
  EXPECT_FALSE(SaveClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_, ConfiguredClasses());
  EXPECT_TRUE(fs::is_directory(ClassesFile()));
  const std::vector<std::string> messages = LoggedMessages();
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 can match only at the very start, so this tests for a prefix. The rest
  // of the message holds a path that changes with each run.
  EXPECT_EQ(messages[0].rfind("Error occured while saving classes.\n\n", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("Classes.dat\": Is a directory"), std::string::npos) << messages[0];
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Classes.dat", "SrvLog.txt"}));
}

// The data folder is the server's, but a link planted in the file's place
// (by whoever could once write there) must not carry the server elsewhere.
TEST_F(ResourceClassesTest, ALinkInTheFilesPlaceIsNeitherReadNorWrittenThrough) {
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path target = elsewhere / "planted.dat";
  // Saving yields valid content but also leaves a regular file, which is removed next so that the
  // link can take its name. As the target would load without error, a load that followed the link
  // would return true.
  const std::vector<std::string> planted = SavedLines(ConfiguredClasses());
  fs::remove(ClassesFile());
  WriteRaw(target, JoinLines(planted, "\r\n"));
  fs::create_symlink(target, ClassesFile());

  classes_ = ConfiguredClasses();
  EXPECT_FALSE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_, DefaultResourceClasses());
  const std::vector<std::string> messages = LoggedMessages();
  ASSERT_EQ(messages.size(), 1u);
  // Only the common start is compared here; the reason after it is left open.
  EXPECT_EQ(messages[0].rfind(kLoadFailedPrefix, 0), 0u) << messages[0];

  // Saving must put a regular file where the link was. The target keeps its configured content,
  // and the next load finds the defaults just saved.
  ASSERT_TRUE(SaveClasses(DefaultResourceClasses(), queue_fs_, "", log_));
  EXPECT_FALSE(fs::is_symlink(ClassesFile()));
  EXPECT_EQ(ReadRaw(target), JoinLines(planted, "\r\n"));
  EXPECT_TRUE(LoadClasses(classes_, queue_fs_, "", log_));
  EXPECT_EQ(classes_, DefaultResourceClasses());
}

TEST(ComputeSystemUnitsTest, WeighsCpuMemoryAndIoRoundingHalfToEven) {
  struct Case {
    std::int32_t cpu;
    std::int64_t io;
    std::int32_t mem;
    PonderWeights ponder;
    std::int32_t units;
  };
  // The first three weights apply to CPU, memory and IO in that order, while the case fields run
  // CPU, IO, memory. The last case shows it: 3000000000 operations at the third weight, 0.5, give
  // 1500000000. The first gives 10 + 2048 + 100 = 2158.
  const PonderWeights kDefault = {1, 1, 1, 0, 0, 0, 0};
  const PonderWeights kHalfCpu = {0.5, 0, 0, 0, 0, 0, 0};
  // A sum outside the 32-bit range gives 0 instead of being clamped or wrapped, and so does NaN,
  // which arises here from infinity times zero. The largest value itself, 2147483647, is still
  // returned.
  const std::vector<Case> cases = {
      {10, 100, 2048, kDefault, 2158},
      {5, 0, 0, kHalfCpu, 2},  // 2.5 to the even 2
      {7, 0, 0, kHalfCpu, 4},  // 3.5 to the even 4
      {-5, 0, 0, kHalfCpu, -2},
      {0, 0, 0, kDefault, 0},
      {2147483647, 0, 0, kDefault, 2147483647},
      {2147483647, 0, 1, kDefault, 0},  // one past the range
      {0, 4294967296LL, 0, kDefault, 0},
      {-2147483647 - 1, -1, 0, kDefault, 0},
      {0, 0, 0, {std::numeric_limits<double>::infinity(), 1, 1}, 0},  // NaN
      {0, 3000000000LL, 0, {1, 1, 0.5}, 1500000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpu << " " << c.io << " " << c.mem);
    EXPECT_EQ(ComputeSystemUnits(c.cpu, c.io, c.mem, c.ponder), c.units);
  }
}

TEST(ComputeSystemUnitsTest, ClassUnitsUseTheClassesOwnWeights) {
  ResourceClasses classes = DefaultResourceClasses();
  // Class B has one CPU second by default, so a CPU weight of 2 gives 2 units; the default weight
  // would give 1.
  classes.weights = {2, 0, 0, 0, 0, 0, 0};
  ComputeClassUnits(classes);
  EXPECT_EQ(classes.table[1].units, 2);
}

TEST(GetClassIndexTest, FindsTheUpperCasedLetterOrFallsBackToClassA) {
  const ResourceClasses classes = DefaultResourceClasses();
  // Only a text of exactly one character can match, and it is not trimmed: "b " falls back to 0
  // although "b" finds 1. Since class A also has index 0, a caller cannot tell a fallback from a
  // real match on A.
  const std::vector<std::pair<std::string, int>> cases = {
      {"b", 1},  {"B", 1}, {"Z", 25}, {"z", 25}, {"A", 0},    {"", 0},
      {"BB", 0}, {"7", 0}, {" ", 0},  {"b ", 0}, {"\xe4", 0},
  };
  for (const auto& [letter, index] : cases) {
    EXPECT_EQ(GetClassIndex(classes, letter), index) << '"' << letter << '"';
  }
}

}  // namespace
}  // namespace vx
