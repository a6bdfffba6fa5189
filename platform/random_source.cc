/*
 * Draws numbers either from a generator seeded once at construction or from a script of queued
 * values. Both keep their state in the object, so the order of the calls decides which caller gets
 * which number.
 */
#include "platform/random_source.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vx {
namespace {

std::uint64_t KernelSeed() {
  std::uint64_t seed = 0;
  auto* out = reinterpret_cast<unsigned char*>(&seed);
  std::size_t filled = 0;
  while (filled < sizeof seed) {
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop asks for the
    // rest until all eight are there.
    ssize_t n = getrandom(out + filled, sizeof seed - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel entropy interface: fall back to the clock rather than fail.
      return static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }
  return seed;
}

}  // namespace

SystemRandom::SystemRandom() : engine_(KernelSeed()) {}

std::uint32_t SystemRandom::Uniform(std::uint32_t lo, std::uint32_t hi) {
  return std::uniform_int_distribution<std::uint32_t>(lo, hi)(engine_);
}

std::uint32_t ScriptedRandom::Uniform(std::uint32_t lo, std::uint32_t hi) {
  std::uint32_t value = fallback_;
  if (!queue_.empty()) {
    value = queue_.front();
    queue_.pop_front();
  }
  // The fallback is clamped too: 9 asked for in 1..6 gives 6.
  return std::clamp(value, lo, hi);
}

}  // namespace vx
