/*
 * Checks relative paths and opens them under a folder descriptor, leaving confinement to the
 * kernel during the lookup itself rather than to a check beforehand. IsPlainRelativePath judges
 * the text alone, and OpenBeneath does not call it: passing a plain path is the caller's duty.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace vx {
namespace {

constexpr std::uint64_t kConfined = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// openat2 answers EAGAIN when a rename raced its lookup; a few retries
// settle it.
constexpr int kOpenRetries = 8;

}  // namespace

bool IsRootPath(std::string_view rel) { return rel.empty() || rel == "."; }

bool IsPlainRelativePath(std::string_view rel) {
  if (IsRootPath(rel)) return true;
  if (rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel.find('/', start);
    std::string_view name = rel.substr(start, end == std::string_view::npos ? end : end - start);
    // Catches "/a", "a//b" and "a/", which each produce an empty name.
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

int OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode) {
  // openat2 fails with ENOENT on an empty path, so the folder itself is opened as ".".
  std::string path = IsRootPath(rel) ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a mode given without a creating flag.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = kConfined;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR is retried without limit, EAGAIN only while attempt is below 8.
    if (errno != EINTR && !(errno == EAGAIN && attempt < kOpenRetries)) return -1;
  }
}

std::chrono::system_clock::time_point FileTime(const timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace vx
