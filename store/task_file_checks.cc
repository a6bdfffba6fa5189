/*
 * Decides whether a text can stand as a single level of a path.
 */
#include "store/task_file_checks.h"

#include <algorithm>

namespace vx {
namespace {

bool IsControl(char c) {
  // Keeps bytes from 128 up from counting as below 32 where char is signed.
  const auto code = static_cast<unsigned char>(c);
  return code < 32 || code == 127;
}

}  // namespace

bool IsSafePathLevel(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\\' || IsControl(c); });
}

}  // namespace vx
