// What the end-to-end tests look at from outside the server: processes in
// /proc, and the text of the files that steps and the server write.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"

namespace vx::e2e {

// True when the process no longer runs: it is gone or only a zombie.
inline bool ProcessGone(pid_t pid) {
  const std::string stat = vx::testing::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// The parent of a running process; -1 when it is gone.
inline pid_t ParentOf(pid_t pid) {
  const std::string stat = vx::testing::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::atoi(stat.c_str() + paren + 4));
}

// The program a process runs; "" when it is gone.
inline std::string ProgramOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// The state letter of a process ('T' stopped, 'Z' ended); '?' when it is gone.
inline char StateOf(pid_t pid) {
  const std::string stat = vx::testing::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A child of parent that runs program; -1 when there is none.
inline pid_t ChildRunning(pid_t parent, const std::string& program) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid > 0 && ParentOf(pid) == parent && ProgramOf(pid) == program) return pid;
  }
  return -1;
}

// The runner of a step: the step's parent, when it runs VxJob; -1 else.
inline pid_t RunnerOf(pid_t step) {
  const pid_t parent = ParentOf(step);
  return parent > 0 && ProgramOf(parent) == VXJOB_PATH ? parent : -1;
}

// The first number in a file a step wrote its pid into; -1 when none yet.
inline pid_t PidInFile(const std::string& path) {
  const std::string text = vx::testing::ReadBytes(path);
  if (text.empty() || text.back() != '\n') return -1;
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

// The lines of a file (without their line ends).
inline std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = vx::testing::ReadBytes(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Position of needle in text, npos-safe for ordering checks: text.size()+1
// when it is missing.
inline std::size_t PositionOf(const std::string& text, const std::string& needle,
                              std::size_t from = 0) {
  const std::size_t at = text.find(needle, from);
  return at == std::string::npos ? text.size() + 1 : at;
}

// A report label: the text over a run of dots to 40 characters, one blank.
inline std::string Label(const std::string& text) {
  return text + std::string(40 - text.size(), '.') + " ";
}

}  // namespace vx::e2e
