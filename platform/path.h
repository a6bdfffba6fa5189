// Path texts. Every path the system builds goes through these, so that the
// separator is "/" everywhere and never doubled.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// The folder separator.
inline constexpr char kPathSeparator = '/';

// folder + "/" + name, with exactly one separator between them; an empty
// folder gives name unchanged.
std::string JoinPath(std::string_view folder, std::string_view name);

// The path with a separator appended when it is not empty and lacks one.
std::string WithTrailingSeparator(std::string_view path);

// The folder part of path: what comes before its last separator, "/" for a
// name in the root and "." for a bare name.
std::string FolderOf(std::string_view path);

}  // namespace vx
