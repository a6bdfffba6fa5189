// Priority codes: two decimal digits, the tens the class (0 idle, 1 below
// normal, 2 normal, 3 above normal, 4 high, 5 real time) and the units the
// level within it (0 lowest ... 6 highest). One table turns a code into a
// thread's scheduling and the same table reads it back.
//
// | class | policy     | nice for level l = 0..6 | level 3 |
// |-------|------------|-------------------------|---------|
// | 0     | SCHED_IDLE | 17 - l (17 ... 11)      | 14      |
// | 1     | normal     | 10 - l (10 ... 4)       | 7       |
// | 2     | normal     | 3 - l (3 ... -3)        | 0       |
// | 3     | normal     | -4 - l (-4 ... -10)     | -7      |
// | 4     | normal     | -11 - l (-11 ... -17)   | -14     |
// | 5     | normal     | l 0-2: -18, 3-4: -19, 5-6: -20 | -19 |
//
// Any other class counts as 2 and any other level as 3. The nice values of
// the classes do not overlap and a higher code never gets a weaker nice
// value. The idle class keeps a nice value only so that its level can be
// read back. Class 5 gets the strongest nice values, not real-time
// scheduling, which could starve the whole machine; it has three nice
// values for its seven levels, so only classes 0 to 4 read back exactly.
#pragma once

#include <cstdint>

#include "platform/thread_priority.h"

namespace vx::runner {

// The code with the strongest scheduling; the runner takes that scheduling
// itself before its step starts, so that no step it supervises outranks it.
inline constexpr std::int32_t kStrongestCode = 56;

// The scheduling that the code gives a thread.
ThreadScheduling SchedulingForCode(std::int32_t code);

// The lowest code that gives the scheduling; 59 for real-time scheduling,
// whose level is unknown, and 99 for a scheduling no code gives.
std::int32_t CodeForScheduling(ThreadScheduling scheduling);

}  // namespace vx::runner
