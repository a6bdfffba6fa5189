/*
 * Picks the path afresh on each call from the environment and the effective user id; the first
 * rule that fits wins, so a forced folder beats even root's, and *error is written only when none
 * fits.
 */
#include "platform/runtime_folder.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/path.h"

namespace vx {

std::string RuntimeFolderPath(std::string* error) {
  if (const char* forced = std::getenv("VX_RUNTIME_DIR"); forced != nullptr && *forced != '\0') {
    return forced;
  }
  if (::geteuid() == 0) return std::string(kRootRuntimeFolder);
  if (const char* base = std::getenv("XDG_RUNTIME_DIR"); base != nullptr && *base == '/') {
    return JoinPath(base, kUserRuntimeFolderName);
  }
  if (error != nullptr) {
    *error = "XDG_RUNTIME_DIR is not set to a folder, so this user has no runtime folder";
  }
  return {};
}

}  // namespace vx
