#include "platform/path.h"

namespace vx {

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (out.back() != kPathSeparator) out.push_back(kPathSeparator);
  while (!name.empty() && name.front() == kPathSeparator) name.remove_prefix(1);
  out.append(name);
  return out;
}

std::string AddBackslash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != kPathSeparator) out.push_back(kPathSeparator);
  return out;
}

}  // namespace vx
