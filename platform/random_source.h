// Sources of random numbers: one seeded from the kernel, which a program's
// main builds and hands to whoever draws, and a scripted one that tests hand
// over instead so that outputs can be pinned.
#pragma once

#include <cstdint>
#include <deque>
#include <random>

namespace vx {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly drawn whole number from lo to hi, both included (lo <= hi).
  virtual std::uint32_t Uniform(std::uint32_t lo, std::uint32_t hi) = 0;
};

// A generator seeded once from getrandom(2).
class SystemRandom final : public RandomSource {
 public:
  SystemRandom();
  std::uint32_t Uniform(std::uint32_t lo, std::uint32_t hi) override;

 private:
  std::mt19937_64 engine_;
};

// Returns queued values in order (each clamped into the asked range), then a
// fixed fallback value once the queue is empty.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::uint32_t fallback = 0) : fallback_(fallback) {}
  // Queues the next value to return.
  void Push(std::uint32_t value) { queue_.push_back(value); }
  std::uint32_t Uniform(std::uint32_t lo, std::uint32_t hi) override;

 private:
  std::deque<std::uint32_t> queue_;
  std::uint32_t fallback_;
};

}  // namespace vx
