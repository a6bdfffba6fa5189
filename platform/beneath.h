// Opening paths beneath a folder descriptor with the kernel refusing every
// link and every way out (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS,
// RESOLVE_NO_MAGICLINKS). The building block of QueueFs.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <string_view>

namespace vx {

// True for "" and ".", the folder itself.
bool IsRootPath(std::string_view rel);

// True when rel is the folder itself or plain names joined by "/": no leading
// "/", no empty name, no "." or ".." inside, no NUL.
bool IsPlainRelativePath(std::string_view rel);

// Opens rel (a plain relative path) beneath dir without following any link;
// the descriptor (close-on-exec) or -1 with errno set. A link anywhere on the
// path, the last name included, fails with ELOOP; O_NOFOLLOW is not needed
// and, with O_DIRECTORY, would turn that into ENOTDIR. mode counts only with
// O_CREAT.
int OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// A file time of stat(2) as a clock time point.
std::chrono::system_clock::time_point FileTime(const timespec& ts);

}  // namespace vx
