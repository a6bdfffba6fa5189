// The 26 resource classes A to Z that bound what a task may use, the seven
// weights ("ponders") that turn CPU seconds, memory and I/O operations into
// system units, and their file Classes.dat in the data folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

class QueueFs;
class ServerLogWriter;

inline constexpr int kClassCount = 26;
inline constexpr int kPonderCount = 7;

// One class's limits (their names in Classes.dat in brackets); 0 means "no
// limit" for the CPU time, the memory, the running time and the units.
struct ResourceClass {
  char letter = 'A';                    // [CLASSNAME] the letter that tasks name
  std::int32_t cpu_seconds = 0;         // [CPU] CPU time
  std::int64_t io_operations = 0;       // [IO] I/O operations; enter only the units
  std::int32_t memory_kb = 0;           // [MEM] peak memory
  std::int32_t max_queue_priority = 0;  // [QP] highest queue priority (a cap, 0 included)
  std::int32_t max_run_seconds = 0;     // [MAXTIME] running time
  std::uint8_t max_cpu_priority = 22;   // [CPUP] highest CPU priority code of a step
  std::int32_t units = 0;               // system units of CPU, IO and MEM; never stored

  bool operator==(const ResourceClass&) const = default;
};

// The weights: 0 units per CPU second, 1 per KB of memory, 2 per I/O
// operation, 3 units and 4 seconds allowed to a cancelled task's cleanup
// steps, 5 and 6 carried along unused.
using PonderWeights = std::array<double, kPonderCount>;

// Classes and weights as one value, so the options dialog can take a working
// copy and write it back whole.
struct ResourceClasses {
  std::array<ResourceClass, kClassCount> table;
  PonderWeights weights{};

  bool operator==(const ResourceClasses&) const = default;
};

// A to Z; CPU 0 for A and 1 second for B to Z; CPUP 22; everything else 0;
// weights 1, 1, 1, 0, 0, 0, 0; units computed.
ResourceClasses DefaultResourceClasses();

// cpu·w0 + mem·w1 + io·w2 rounded half to even; 0 when it does not fit 32 bits.
std::int32_t ComputeSystemUnits(std::int32_t cpu, std::int64_t io, std::int32_t mem,
                                const PonderWeights& ponder);
// Sets every class's units from its CPU time, I/O operations and memory and
// the weights.
void ComputeClassUnits(ResourceClasses& classes);

// The index of the class named by the upper-cased letter; 0 (class A) for a
// text that names no class ("", "BB", "7").
std::int16_t GetClassIndex(const ResourceClasses& classes, std::string_view letter);

// The path of Classes.dat in data_folder ("" for the folder itself).
std::string ClassesFilePath(std::string_view data_folder);
// Resets classes to the defaults, then reads Classes.dat of data_folder
// (relative to the queue root fs is open on) when it exists. False after a
// failure, which goes to log and leaves the defaults; a link, a file that is
// not a plain file and a hard-linked file are failures, never followed.
bool LoadClasses(ResourceClasses& classes, const QueueFs& fs, std::string_view data_folder,
                 const ServerLogWriter& log);
// Replaces Classes.dat of data_folder (relative to the queue root fs is open
// on) with classes; a link in its place is replaced, never followed. False
// after a failure, which goes to log and leaves the old file whole.
bool SaveClasses(const ResourceClasses& classes, QueueFs& fs, std::string_view data_folder,
                 const ServerLogWriter& log);

}  // namespace vx
