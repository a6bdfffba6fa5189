/*
 * Joins two random_device draws into one 64-bit seed for HashKey.
 */
#include "store/key_index.h"

#include <random>

namespace vx {

std::uint64_t NewHashSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace vx
