/*
 * Joins and splits paths purely as text, without consulting the file system or resolving "." and
 * "..".
 */
#include "platform/path.h"

namespace vx {

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  // Joining "a/" and "/b" gives "a/b".
  if (out.back() != kPathSeparator) out.push_back(kPathSeparator);
  while (!name.empty() && name.front() == kPathSeparator) name.remove_prefix(1);
  out.append(name);
  return out;
}

std::string WithTrailingSeparator(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != kPathSeparator) out.push_back(kPathSeparator);
  return out;
}

std::string FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind(kPathSeparator);
  if (slash == std::string_view::npos) return ".";
  // For "/etc" the text before the slash is empty, so the root is returned instead.
  if (slash == 0) return std::string(1, kPathSeparator);
  return std::string(path.substr(0, slash));
}

}  // namespace vx
