// The resource classes page of the options dialog as plain data: a working
// copy of the classes and weights, the page's boxes as the operator sees
// them, the checks a box makes when the focus leaves it, the live system
// units, and Apply, which copies the working copy over the server's classes.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/resource_classes.h"

namespace vx {

// Longest texts the page's boxes take.
inline constexpr int kClassDaysMaxLength = 2;
inline constexpr int kClassQueuePriorityMaxLength = 9;
inline constexpr int kClassMemoryMaxLength = 9;
inline constexpr int kClassIoMaxLength = 14;
inline constexpr int kClassWeightMaxLength = 14;
inline constexpr int kCancelUnitsMaxLength = 9;
inline constexpr int kCancelTimeMaxLength = 3;

// Shown when an I/O limit does not fit the 32-bit range the engine counts in.
inline constexpr std::string_view kIoLimitTooLargeMessage =
    "The Max I/O Count cannot be greater than 2147483647.";

// Hours, minutes and seconds of a time picker ("H:mm:ss").
struct ClockTime {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;

  bool operator==(const ClockTime&) const = default;
};

// The page's boxes. Limits and weights are the texts in the boxes; the CPU
// priority is the key of the chosen item ("P22"), nothing when none is chosen.
struct ClassFields {
  std::string io;                           // Max I/O Count
  std::string memory;                       // Max Memory Usage (KBytes)
  std::string queue_priority;               // Starting Queue Priority
  std::optional<std::string> cpu_priority;  // Starting CPU Priority
  std::string run_days;                     // Max Running Time, days
  ClockTime run_time;                       // Max Running Time, the rest
  std::string cpu_days;                     // Max CPU Time, days
  ClockTime cpu_time;                       // Max CPU Time, the rest
  std::array<std::string, 3> weights;       // Ponders of CPU time, memory, I/O
  std::string system_units;                 // Max System Units (read-only)
  std::string cancel_units;                 // Max Cancel System Units
  std::string cancel_time;                  // Max Cancel Time, seconds

  bool operator==(const ClassFields&) const = default;
};

// True for the keys every numeric box of the page lets through: "0" to "9"
// and Backspace (8).
bool IsClassDigitKey(char key);
// True for the keys a weight box lets through: those above plus "." and ",".
bool IsClassWeightKey(char key);

// A weight text as a number: "." and "," both the decimal point, above 1
// gives 1, below 0 gives 0, and a text that is no number gives 0.
double ParsePonder(std::string_view text);
// A number as the page shows it: up to 15 significant digits, "." decimals.
std::string FormatPonder(double value);

// The page's state from the dialog's load to its unload.
class ClassesPage {
 public:
  // Load: copies the classes and weights and shows class A.
  explicit ClassesPage(const ResourceClasses& live);

  // The working copy the page edits.
  const ResourceClasses& working() const { return working_; }
  // The index (0 for A) of the class shown.
  int shown_class() const { return shown_; }
  // The boxes; the dialog writes what the operator types here.
  ClassFields& fields() { return fields_; }
  const ClassFields& fields() const { return fields_; }

  // The class list: "Class A" to "Class Z" in class order.
  std::array<std::string, kClassCount> ClassItems() const;

  // Fills the boxes with the working values of class `index` (0 to 25;
  // anything else is ignored) and recomputes the system units.
  void ShowClass(int index);
  // Picking a class from the dropped list: stores the shown class's edits,
  // then shows the picked one.
  void PickClass(int index);
  // The operator chose a CPU priority item; a key not in the list keeps
  // the previous choice. Stores the edits, as the list's click does.
  void ChooseCpuPriority(std::string_view key);

  // Writes the boxes into the working copy of the shown class and the
  // working weights. Empty limit boxes become "0"; a field whose box holds
  // no usable value (an I/O count beyond 32 bits, no CPU priority chosen)
  // keeps its working value.
  void StoreClassEdits();
  // Recomputes the system units from the boxes: weights are normalised
  // unless a weight box has the focus, empty boxes become "0", and the
  // units box shows "0" when the formula cannot be computed.
  void CalcClassUnits(bool weight_box_has_focus);

  // Leaving a days box (0 running time, 1 CPU time): a whole number below
  // 24, an empty box, or the value the class was shown with passes.
  bool CheckDaysBox(int which) const;
  // Leaving the I/O box: the message when its number does not fit 32 bits.
  std::optional<std::string> CheckIoBox() const;
  // Leaving a weight box: rewrites it as its normalised value.
  void LeaveWeightBox(int which);
  // Leaving the cancel units or cancel time box: True when it holds a number.
  bool CheckCancelUnits() const;
  bool CheckCancelTime() const;
  // True when every box the operator may leave would let the focus go, so
  // OK and Apply can go on.
  bool AllBoxesPass() const;

 private:
  ResourceClasses working_;
  ClassFields fields_;
  int shown_ = 0;
  std::array<std::string, 2> shown_days_;  // the days texts as ShowClass set them
};

// Writes the server's classes to their file; false after a logged failure.
using SaveClassesFile = std::function<bool(const ResourceClasses& classes)>;

// The class part of Apply: stores the shown class's edits, copies the
// working copy over `live`, recomputes every class's units and, with
// save_file (`live` is the server's classes), rewrites Classes.dat through
// it. False when that rewrite failed (it is logged; `live` already holds
// the new values).
bool ApplyClassesPage(ClassesPage& page, ResourceClasses& live,
                      const SaveClassesFile& save_file = {});

}  // namespace vx
