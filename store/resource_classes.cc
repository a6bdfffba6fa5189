#include "store/resource_classes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "platform/ascii.h"
#include "platform/path.h"
#include "platform/queue_fs.h"
#include "store/server_log.h"
#include "store/tagged_text.h"
#include "store/text_file.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr char kSource[] = "LoadClasses";
constexpr std::string_view kFileName = "Classes.dat";
// A class file is a few kilobytes; anything far larger is no class file.
constexpr std::uint64_t kMaxFileBytes = 1u << 20;
constexpr std::string_view kFileTag = "Velmora Classes";
constexpr std::string_view kPondersTag = "PONDERS";
constexpr char kLoadFailed[] = "Error occured while loading classes.";
constexpr char kSaveFailed[] = "Error occured while saving classes.";
constexpr char kDefaultsUsed[] = "Default values will be used.";
constexpr char kTwoLineFeeds[] = "\n\n";
// Weights keep at most 15 significant digits, all that every decimal text
// of that length keeps through a double.
constexpr int kWeightDigits = 15;

std::string PonderTag(int index) { return "PONDER" + std::to_string(index); }
std::string ClassTag(int index) { return "CLASS-" + std::to_string(index); }

// The weight's decimal text with "." whatever the locale: 1 is "1", 0.1 is
// "0.1", very large or small weights take the exponent form.
std::string FormatWeight(double weight) {
  char text[32];
  const auto result =
      std::to_chars(text, text + sizeof text, weight, std::chars_format::general, kWeightDigits);
  return std::string(text, result.ptr);
}

void WriteClassesFile(TextFile& file, const ResourceClasses& classes) {
  PrintTag(file, kFileTag);
  PrintTag(file, kPondersTag);
  for (int i = 0; i < kPonderCount; ++i) {
    PrintTaggedValue(file, PonderTag(i), FormatWeight(classes.weights[i]));
  }
  PrintTag(file, "/" + std::string(kPondersTag));
  for (int i = 0; i < kClassCount; ++i) {
    const ResourceClass& entry = classes.table[i];
    PrintTag(file, ClassTag(i));
    PrintTaggedValue(file, "CLASSNAME", std::string(1, entry.letter));
    PrintTaggedValue(file, "MAXTIME", std::to_string(entry.max_run_seconds));
    PrintTaggedValue(file, "CPU", std::to_string(entry.cpu_seconds));
    PrintTaggedValue(file, "CPUP", std::to_string(entry.max_cpu_priority));
    PrintTaggedValue(file, "MEM", std::to_string(entry.memory_kb));
    PrintTaggedValue(file, "IO", std::to_string(entry.io_operations));
    PrintTaggedValue(file, "QP", std::to_string(entry.max_queue_priority));
    PrintTag(file, "/" + ClassTag(i));
  }
}

// A weight; one that does not fit a double is refused like any overflow.
double ToWeight(std::string_view text) {
  const double weight = ToDouble(text);
  if (!std::isfinite(weight)) ThrowOverflow("CDbl");
  return weight;
}

// An I/O count. Whole numbers are taken exactly, as a double would change
// those beyond 2^53; other number texts are rounded as usual.
std::int64_t ToCount(std::string_view text) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  const bool has_sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  const std::string_view digits = text.substr(has_sign ? 1 : 0);
  const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  if (!whole) return ToInt64(text);
  const std::string number = (text[0] == '-' ? "-" : "") + std::string(digits);
  std::int64_t count = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), count);
  if (result.ec != std::errc()) ThrowOverflow("CCur");
  return count;
}

// Reads a block line; any other line means the file is not a class file.
void ExpectTagLine(TextFile& file, std::string_view tag) {
  if (!InputTagLine(file, tag)) {
    throw VxError(kErrInvalidArgument, kSource, "Invalid File Format.");
  }
}

// Reads a value line and converts its value; a failed conversion says where.
template <typename T>
T ReadValue(TextFile& file, const std::string& tag, const std::string& block,
            T (*convert)(std::string_view)) {
  const std::string text = InputTaggedValue(file, tag);
  try {
    return convert(text);
  } catch (const VxError& error) {
    throw VxError(error.number(), kSource, error.description() + " in " + tag + " of " + block);
  }
}

// The class letter is a single character; an empty value is a blank.
char ReadClassName(TextFile& file) {
  const std::string text = InputTaggedValue(file, "CLASSNAME");
  return text.empty() ? ' ' : text[0];
}

ResourceClasses ReadClassesFile(TextFile& file) {
  ResourceClasses classes = DefaultResourceClasses();
  const std::string ponders(kPondersTag);
  ExpectTagLine(file, kFileTag);
  ExpectTagLine(file, ponders);
  for (int i = 0; i < kPonderCount; ++i) {
    classes.weights[i] = ReadValue(file, PonderTag(i), ponders, ToWeight);
  }
  ExpectTagLine(file, "/" + ponders);
  for (int i = 0; i < kClassCount; ++i) {
    const std::string block = ClassTag(i);
    ResourceClass& entry = classes.table[i];
    ExpectTagLine(file, block);
    entry.letter = ReadClassName(file);
    entry.max_run_seconds = ReadValue(file, "MAXTIME", block, ToInt32);
    entry.cpu_seconds = ReadValue(file, "CPU", block, ToInt32);
    entry.max_cpu_priority = ReadValue(file, "CPUP", block, ToByte);
    entry.memory_kb = ReadValue(file, "MEM", block, ToInt32);
    entry.io_operations = ReadValue(file, "IO", block, ToCount);
    entry.max_queue_priority = ReadValue(file, "QP", block, ToInt32);
    ExpectTagLine(file, "/" + block);
  }
  ComputeClassUnits(classes);
  return classes;
}

}  // namespace

ResourceClasses DefaultResourceClasses() {
  ResourceClasses classes;
  for (int i = 0; i < kClassCount; ++i) {
    ResourceClass& entry = classes.table[i];
    entry = ResourceClass{};
    entry.letter = static_cast<char>('A' + i);
    // Class A is unlimited; the others stop a task after one CPU second
    // until the operator configures them.
    entry.cpu_seconds = i == 0 ? 0 : 1;
  }
  classes.weights = {1, 1, 1, 0, 0, 0, 0};
  ComputeClassUnits(classes);
  return classes;
}

std::int32_t ComputeSystemUnits(std::int32_t cpu, std::int64_t io, std::int32_t mem,
                                const PonderWeights& ponder) {
  const double units = static_cast<double>(cpu) * ponder[0] + static_cast<double>(mem) * ponder[1] +
                       static_cast<double>(io) * ponder[2];
  const double rounded = RoundHalfEven(units);
  // Also false for NaN, which an infinite weight times 0 gives.
  if (!(rounded >= std::numeric_limits<std::int32_t>::min() &&
        rounded <= std::numeric_limits<std::int32_t>::max())) {
    return 0;
  }
  return static_cast<std::int32_t>(rounded);
}

void ComputeClassUnits(ResourceClasses& classes) {
  for (ResourceClass& entry : classes.table) {
    entry.units = ComputeSystemUnits(entry.cpu_seconds, entry.io_operations, entry.memory_kb,
                                     classes.weights);
  }
}

std::int16_t GetClassIndex(const ResourceClasses& classes, std::string_view letter) {
  if (letter.size() != 1) return 0;
  const char upper = AsciiUpper(letter)[0];
  const auto& table = classes.table;
  for (int i = 0; i < kClassCount; ++i) {
    if (table[i].letter == upper) return static_cast<std::int16_t>(i);
  }
  return 0;
}

std::string ClassesFilePath(std::string_view data_folder) {
  return JoinPath(data_folder, kFileName);
}

bool LoadClasses(ResourceClasses& classes, const QueueFs& fs, std::string_view data_folder,
                 const ServerLogWriter& log) {
  classes = DefaultResourceClasses();
  std::string bytes;
  InputFileInfo info;
  const FsStatus read = fs.ReadFile(ClassesFilePath(data_folder), kMaxFileBytes, &bytes, &info);
  if (read.error == ENOENT) return true;
  std::string why = read.message;
  if (read.ok()) {
    try {
      TextFile file = TextFile::ForReading(std::move(bytes));
      // Read into a copy: a file that fails part-way leaves every class at
      // its default, not the classes before the failure.
      classes = ReadClassesFile(file);
      return true;
    } catch (const std::exception& error) {
      why = error.what();
    }
  }
  log.Write(std::string(kLoadFailed) + kTwoLineFeeds + kDefaultsUsed + kTwoLineFeeds + why);
  return false;
}

bool SaveClasses(const ResourceClasses& classes, QueueFs& fs, std::string_view data_folder,
                 const ServerLogWriter& log) {
  std::string why;
  try {
    TextFile file = TextFile::ForWriting();
    WriteClassesFile(file, classes);
    const FsStatus written = fs.ReplaceFile(ClassesFilePath(data_folder), file.written(), 0644);
    if (written.ok()) return true;
    why = written.message;
  } catch (const std::exception& error) {
    why = error.what();
  }
  log.Write(std::string(kSaveFailed) + kTwoLineFeeds + why);
  return false;
}

}  // namespace vx
