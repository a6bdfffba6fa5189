// The 26 resource classes A to Z that bound what a task may use, the seven
// weights ("ponders") that turn CPU seconds, memory and I/O operations into
// system units, and their file Classes.dat in the data folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

inline constexpr int kClassCount = 26;
inline constexpr int kPonderCount = 7;

// One class's limits; 0 means "no limit" for CPU, MEM, MAXTIME and ClassUnits.
struct ResourceClass {
  char ClassName = 'A';          // the letter that tasks name
  std::int32_t CPU = 0;          // CPU time, seconds
  std::int64_t IO = 0;           // I/O operations; enters only ClassUnits
  std::int32_t MEM = 0;          // peak memory, KB
  std::int32_t QP = 0;           // highest queue priority (a cap, 0 included)
  std::int32_t MAXTIME = 0;      // running time, seconds
  std::uint8_t CPUP = 22;        // highest CPU priority code of a step
  std::int32_t ClassUnits = 0;   // system units of CPU, IO and MEM; never stored

  bool operator==(const ResourceClass&) const = default;
};

// The weights: 0 units per CPU second, 1 per KB of memory, 2 per I/O
// operation, 3 units and 4 seconds allowed to a cancelled task's cleanup
// steps, 5 and 6 carried along unused.
using PonderWeights = std::array<double, kPonderCount>;

// Classes and weights as one value, so the options dialog can take a working
// copy and write it back whole.
struct ResourceClasses {
  std::array<ResourceClass, kClassCount> ClassTable;
  PonderWeights Ponder{};

  bool operator==(const ResourceClasses&) const = default;
};

// A to Z; CPU 0 for A and 1 second for B to Z; CPUP 22; everything else 0;
// weights 1, 1, 1, 0, 0, 0, 0; ClassUnits computed.
ResourceClasses DefaultResourceClasses();

// cpu·w0 + mem·w1 + io·w2 rounded half to even; 0 when it does not fit 32 bits.
std::int32_t ComputeSystemUnits(std::int32_t cpu, std::int64_t io, std::int32_t mem,
                                const PonderWeights& ponder);
// Sets every class's ClassUnits from its CPU, IO and MEM and the weights.
void ComputeClassUnits(ResourceClasses& classes);

// The index of the class named by the upper-cased letter; 0 (class A) for a
// text that names no class ("", "BB", "7").
std::int16_t GetClassIndex(const ResourceClasses& classes, std::string_view letter);

// The path of Classes.dat in the data folder.
std::string ClassesFilePath();
// Resets classes to the defaults, then reads Classes.dat when it exists.
// False after a failure, which is logged and leaves the defaults.
bool LoadClasses(ResourceClasses& classes);
// Replaces Classes.dat with classes; False after a failure, which is logged
// and leaves the old file whole.
bool SaveClasses(const ResourceClasses& classes);

}  // namespace vx
