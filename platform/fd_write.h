// Writing a whole buffer to a descriptor of a regular file.
#pragma once

#include <string_view>

namespace vx {

// Writes all of bytes, resuming after partial writes and interruptions;
// 0, or the errno of the write that failed.
int WriteAllToFd(int fd, std::string_view bytes);

}  // namespace vx
