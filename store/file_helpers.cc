#include "store/file_helpers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "platform/path.h"

namespace vx {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches name against a pattern of * (any run) and ? (any one byte), ASCII
// case ignored, as the scan of task files has always matched them.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;  // the search idiom for "every entry"
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star_p, star_n;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (star_p) {
      // Let the last star swallow one more byte and retry from there.
      p = *star_p + 1;
      n = ++*star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsDotEntry(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

bool FolderExists(std::string_view path) {
  std::string folder = path.empty() ? std::string(1, kPathSeparator) : WithTrailingSeparator(path);
  DirHandle dir(::opendir(folder.c_str()));
  // Every listable folder holds at least its own "." entry.
  return dir != nullptr && ::readdir(dir.get()) != nullptr;
}

std::string FindFileName(std::string_view pattern) {
  std::size_t slash = pattern.rfind(kPathSeparator);
  std::string folder = slash == std::string_view::npos ? "."
                       : slash == 0                    ? std::string(1, kPathSeparator)
                                                       : std::string(pattern.substr(0, slash));
  std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (last.empty() || IsDotEntry(last)) return "";

  if (last.find_first_of("*?") == std::string_view::npos) {
    // A plain name is an existence test of exactly that name, since callers
    // go on to open the name they asked for, not one found in another case.
    struct stat entry {};
    return ::lstat(JoinPath(folder, last).c_str(), &entry) == 0 ? std::string(last) : "";
  }

  DirHandle dir(::opendir(folder.c_str()));
  if (dir == nullptr) return "";
  std::optional<std::string> first;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (IsDotEntry(name) || !WildcardMatch(last, name)) continue;
    // The smallest name wins, so the answer does not depend on directory order.
    if (!first || name < *first) first = std::string(name);
  }
  return first.value_or("");
}

}  // namespace vx
