// Small file-system tests that the engine, the task store and the window use
// to ask whether a folder or a file is there.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// True when path names a folder that can be listed; a trailing "/" makes no
// difference, and an empty path asks about the root folder "/".
bool FolderExists(std::string_view path);

// The name (without folder) of the first entry that matches the last part of
// pattern in the folder before it (the current folder when there is none);
// "" when nothing matches or the folder cannot be listed. A last part with *
// or ? matches ASCII case-insensitively ("*.*" is everything) and the first
// match in name order is returned; a last part without wildcards must name an
// entry exactly. "." and ".." are never returned.
std::string FindFileName(std::string_view pattern);

}  // namespace vx
