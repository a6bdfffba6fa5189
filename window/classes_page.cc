#include "window/classes_page.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"
#include "window/cpu_priority_list.h"

namespace vx {
namespace {

using window::IsPriorityKeyWithoutRealtime;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr int kDaysLimit = 24;

// A text as a number with either "." or "," as the decimal point, so that a
// weight typed in any locale reads the same.
std::optional<double> ReadDecimal(std::string_view text) {
  std::string normal(text);
  for (char& c : normal) {
    if (c == ',') c = '.';
  }
  return ParseNumber(normal);
}

// A whole number from 0 to `max`; nothing for any other text.
std::optional<std::int64_t> ReadWholeNumber(std::string_view text, std::int64_t max) {
  try {
    const std::int64_t value = ToInt64(text);
    if (value < 0 || value > max) return std::nullopt;
    return value;
  } catch (const VxError&) {
    return std::nullopt;
  }
}

// The seconds of a days text and a picker's time; nothing when the days text
// is no whole number a duration record can hold.
std::optional<std::int32_t> ReadDuration(std::string_view days, const ClockTime& time) {
  const auto whole_days = ReadWholeNumber(days, std::numeric_limits<std::int16_t>::max());
  if (!whole_days) return std::nullopt;
  DurationRec rec;
  rec.wDay = static_cast<std::int16_t>(*whole_days);
  rec.wHour = static_cast<std::int16_t>(time.hours);
  rec.wMinute = static_cast<std::int16_t>(time.minutes);
  rec.wSecond = static_cast<std::int16_t>(time.seconds);
  return TimeRecToSeconds(rec);
}

void SplitDuration(std::int32_t seconds, std::string* days, ClockTime* time) {
  const DurationRec rec = SecondsToTimeRec(seconds);
  *days = std::to_string(rec.wDay);
  *time = ClockTime{rec.wHour, rec.wMinute, rec.wSecond};
}

void ZeroIfEmpty(std::string& box) {
  if (box.empty()) box = "0";
}

std::string PriorityKeyOf(std::uint8_t cpup) {
  // 0 is no code of the list; such a class starts at Normal 2.
  return cpup == 0 ? "P22" : window::PriorityKey(cpup);
}

}  // namespace

bool IsClassDigitKey(char key) { return (key >= '0' && key <= '9') || key == 8; }

bool IsClassWeightKey(char key) { return IsClassDigitKey(key) || key == '.' || key == ','; }

double ParsePonder(std::string_view text) {
  const std::optional<double> value = ReadDecimal(text);
  // "!(x >= 0)" also sends NaN to 0.
  if (!value || !(*value >= 0)) return 0;
  return *value > 1 ? 1 : *value;
}

std::string FormatPonder(double value) {
  if (value == 0) value = 0;  // no "-0"
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

ClassesPage::ClassesPage(const ResourceClasses& live) : working_(live) {
  ShowClass(0);
  fields_.cancel_units = FormatPonder(working_.weights[3]);
  fields_.cancel_time = FormatPonder(working_.weights[4]);
}

std::array<std::string, kClassCount> ClassesPage::ClassItems() const {
  std::array<std::string, kClassCount> items;
  for (int i = 0; i < kClassCount; ++i) {
    items[i] = std::string("Class ") + working_.table[i].letter;
  }
  return items;
}

void ClassesPage::ShowClass(int index) {
  if (index < 0 || index >= kClassCount) return;
  shown_ = index;
  const ResourceClass& entry = working_.table[index];
  fields_.io = std::to_string(entry.io_operations);
  fields_.memory = std::to_string(entry.memory_kb);
  fields_.queue_priority = std::to_string(entry.max_queue_priority);
  // A code the list lacks (RealTime, or no valid code) shows no item, so a
  // store cannot write the previous class's priority into this one.
  const std::string key = PriorityKeyOf(entry.max_cpu_priority);
  fields_.cpu_priority = IsPriorityKeyWithoutRealtime(key) ? std::optional(key) : std::nullopt;
  SplitDuration(entry.max_run_seconds, &fields_.run_days, &fields_.run_time);
  SplitDuration(entry.cpu_seconds, &fields_.cpu_days, &fields_.cpu_time);
  shown_days_ = {fields_.run_days, fields_.cpu_days};
  for (int i = 0; i < 3; ++i) fields_.weights[i] = FormatPonder(working_.weights[i]);
  CalcClassUnits(false);
}

void ClassesPage::PickClass(int index) {
  StoreClassEdits();
  ShowClass(index);
}

void ClassesPage::ChooseCpuPriority(std::string_view key) {
  if (IsPriorityKeyWithoutRealtime(key)) fields_.cpu_priority = std::string(key);
  StoreClassEdits();
}

void ClassesPage::StoreClassEdits() {
  for (std::string* box : {&fields_.io, &fields_.memory, &fields_.queue_priority, &fields_.run_days,
                           &fields_.cpu_days}) {
    ZeroIfEmpty(*box);
  }
  ResourceClass& entry = working_.table[shown_];
  // Each field on its own: one that cannot be read keeps its working value.
  if (auto io = ReadWholeNumber(fields_.io, kInt32Max)) entry.io_operations = *io;
  if (auto mem = ReadWholeNumber(fields_.memory, kInt32Max)) {
    entry.memory_kb = static_cast<std::int32_t>(*mem);
  }
  if (auto qp = ReadWholeNumber(fields_.queue_priority, kInt32Max)) {
    entry.max_queue_priority = static_cast<std::int32_t>(*qp);
  }
  if (fields_.cpu_priority && IsPriorityKeyWithoutRealtime(*fields_.cpu_priority)) {
    entry.max_cpu_priority = static_cast<std::uint8_t>(std::stoi(fields_.cpu_priority->substr(1)));
  }
  if (auto run = ReadDuration(fields_.run_days, fields_.run_time)) entry.max_run_seconds = *run;
  if (auto cpu = ReadDuration(fields_.cpu_days, fields_.cpu_time)) entry.cpu_seconds = *cpu;
  for (int i = 0; i < 3; ++i) working_.weights[i] = ParsePonder(fields_.weights[i]);
  if (auto units = ParseNumber(fields_.cancel_units)) working_.weights[3] = *units;
  if (auto time = ParseNumber(fields_.cancel_time)) working_.weights[4] = *time;
}

void ClassesPage::CalcClassUnits(bool weight_box_has_focus) {
  // Rewriting only while the operator is elsewhere keeps "0." from turning
  // into "0" between two keystrokes.
  for (std::string& weight : fields_.weights) {
    if (!weight_box_has_focus) weight = FormatPonder(ParsePonder(weight));
    ZeroIfEmpty(weight);
  }
  for (std::string* box : {&fields_.io, &fields_.memory, &fields_.queue_priority, &fields_.run_days,
                           &fields_.cpu_days}) {
    ZeroIfEmpty(*box);
  }
  fields_.system_units = "0";
  const auto seconds = ReadDuration(fields_.cpu_days, fields_.cpu_time);
  const auto w0 = ReadDecimal(fields_.weights[0]);
  const auto w1 = ReadDecimal(fields_.weights[1]);
  const auto w2 = ReadDecimal(fields_.weights[2]);
  const auto memory = ParseNumber(fields_.memory);
  const auto io = ParseNumber(fields_.io);
  if (!seconds || !w0 || !w1 || !w2 || !memory || !io) return;
  const double units = RoundHalfEven(*w0 * *seconds + *memory * *w1 + *io * *w2);
  // Also false for NaN.
  if (!(units >= std::numeric_limits<std::int32_t>::min() && units <= kInt32Max)) return;
  fields_.system_units = std::to_string(static_cast<std::int32_t>(units));
}

bool ClassesPage::CheckDaysBox(int which) const {
  if (which != 0 && which != 1) return true;
  const std::string& days = which == 0 ? fields_.run_days : fields_.cpu_days;
  // A stored limit of 24 days or more may be left as it was shown; refusing
  // it would trap the focus in a box the operator never touched.
  if (days.empty() || days == shown_days_[which]) return true;
  return ReadWholeNumber(days, kDaysLimit - 1).has_value();
}

std::optional<std::string> ClassesPage::CheckIoBox() const {
  try {
    if (!fields_.io.empty() && ToInt64(fields_.io) > kInt32Max) {
      return std::string(kIoLimitTooLargeMessage);
    }
  } catch (const VxError&) {
    // Too long for 64 bits is too large as well; other texts are the
    // store's to skip.
    if (ParseNumber(fields_.io).value_or(0) > kInt32Max) {
      return std::string(kIoLimitTooLargeMessage);
    }
  }
  return std::nullopt;
}

void ClassesPage::LeaveWeightBox(int which) {
  if (which < 0 || which > 2) return;
  fields_.weights[which] = FormatPonder(ParsePonder(fields_.weights[which]));
  StoreClassEdits();
}

bool ClassesPage::CheckCancelUnits() const { return ParseNumber(fields_.cancel_units).has_value(); }

bool ClassesPage::CheckCancelTime() const { return ParseNumber(fields_.cancel_time).has_value(); }

bool ClassesPage::AllBoxesPass() const {
  return CheckDaysBox(0) && CheckDaysBox(1) && !CheckIoBox() && CheckCancelUnits() &&
         CheckCancelTime();
}

bool ApplyClassesPage(ClassesPage& page, ResourceClasses& live, const SaveClassesFile& save_file) {
  page.StoreClassEdits();
  live = page.working();
  ComputeClassUnits(live);
  if (!save_file) return true;
  return save_file(live);
}

}  // namespace vx
