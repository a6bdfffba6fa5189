#include "runner/program_lookup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/ascii.h"
#include "platform/command_line.h"
#include "platform/path.h"
#include "platform/user_spawn.h"
#include "runner/condition_operands.h"
#include "runner/mailcap.h"
#include "runner/step_environment.h"
#include "runner/task_files.h"
#include "runner/user_logon.h"

namespace vx::runner {
namespace {

// Larger mailcap or mime.types files are not read.
constexpr std::size_t kMaxDatabaseBytes = 1 << 20;

bool IsBlankText(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsAsciiLetterOrDigit(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// Whether the text right after "/Vx" + letter fits the letter.
bool LetterTakes(char letter, std::string_view after) {
  const bool at_end = after.empty();
  const char next = at_end ? '\0' : after.front();
  switch (letter) {
    case '?':
    case 'P':
      return at_end || next == ' ';
    case 'R':
    case 'L':
      return !at_end && next == ' ';
    case 'S':
      // Alone, /VxS sets nothing but still counts as the command.
      return at_end || (!IsAsciiLetterOrDigit(next) && next != '/');
    case 'J':
      return at_end || (next >= '0' && next <= '9') || next == '-' || next == 'B' || next == ' ';
    default:
      return false;
  }
}

// Whether the identity may execute a file of that status (permission bits;
// root needs one execute bit, as the kernel asks).
bool MayExecute(const struct stat& status, const FileIdentity& identity) {
  if (identity.uid == 0) return (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (status.st_uid == identity.uid) return (status.st_mode & S_IXUSR) != 0;
  const bool in_group =
      status.st_gid == identity.gid ||
      std::binary_search(identity.groups.begin(), identity.groups.end(), status.st_gid);
  if (in_group) return (status.st_mode & S_IXGRP) != 0;
  return (status.st_mode & S_IXOTH) != 0;
}

// What a path is to the identity already in force.
enum class PathNature { kMissing, kExecutable, kDocument };

PathNature NatureOf(const std::string& path, const FileIdentity& identity) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return PathNature::kMissing;
  return MayExecute(status, identity) ? PathNature::kExecutable : PathNature::kDocument;
}

// The path a name stands for: absolute as it is, relative against the
// folder; empty when a relative name has no folder to resolve against.
std::string AgainstFolder(std::string_view name, std::string_view folder) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (folder.empty()) return {};
  return JoinPath(folder, name);
}

// Reads a small regular file; empty when it is missing, no regular file,
// too large or unreadable. Never blocks on a FIFO or a device.
std::string ReadDatabase(const std::string& path) {
  if (path.empty()) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::size_t>(status.st_size) <= kMaxDatabaseBytes) {
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxDatabaseBytes) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    if (got < 0 || text.size() > kMaxDatabaseBytes) text.clear();
  }
  ::close(fd);
  return text;
}

std::string UserFile(const ProgramLookup& lookup, std::string_view name) {
  return lookup.home.empty() ? std::string() : JoinPath(lookup.home, name);
}

// The view command mailcap gives for a document's type: the user's
// .mailcap first, then the system's.
std::optional<std::string> ViewCommandOf(const std::string& mime_type,
                                         const ProgramLookup& lookup) {
  ScopedFileIdentity as_task(lookup.identity.uid, lookup.identity.gid, lookup.identity.groups);
  if (!as_task.ok()) return std::nullopt;
  for (const std::string& path : {UserFile(lookup, ".mailcap"), lookup.system_mailcap}) {
    if (auto view = FindMailcapView(ReadDatabase(path), mime_type)) return view;
  }
  return std::nullopt;
}

// Resolves the program word of a document: kind kDocument with the viewing
// program, or the parts unchanged.
void ResolveDocument(const std::string& document, const ProgramLookup& lookup,
                     CommandParts* parts) {
  const std::string mime_type = MimeTypeOf(document, lookup);
  if (mime_type.empty()) return;
  const std::optional<std::string> view = ViewCommandOf(mime_type, lookup);
  if (!view) return;
  const std::optional<ViewProgram> program = ParseViewCommand(*view);
  if (!program) return;
  std::string executable = FindExecutable(program->program, lookup);
  if (executable.empty()) return;
  parts->executable = std::move(executable);
  parts->view_options = program->options;
  parts->kind = CommandKind::kDocument;
}

std::string QuotedWhenBlank(const std::string& path) {
  if (path.find(' ') == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The value of the last NAME=value entry with exactly that name.
std::optional<std::string> LastEntry(const std::vector<std::string>& list, std::string_view name) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 &&
        (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string ReadLoginDefs() {
  std::ifstream in("/etc/login.defs", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string OwnHome() {
  const struct passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? std::string(entry->pw_dir) : std::string();
}

std::string CurrentFolder() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

}  // namespace

std::size_t FindInternalCommand(std::string_view line) {
  // At the start, whatever follows the switch: a letter that names no
  // command, another character or nothing still make no program.
  const std::size_t first = line.find_first_not_of(' ');
  if (first != std::string_view::npos && AsciiUpper(line.substr(first, 3)) == "/VX") {
    return first;
  }
  std::size_t found = std::string_view::npos;
  for (std::size_t pos = line.find('/'); pos != std::string_view::npos;
       pos = line.find('/', pos + 1)) {
    if (pos > 0 && line[pos - 1] != ' ') continue;
    if (pos + 4 > line.size() || AsciiUpper(line.substr(pos + 1, 2)) != "VX") continue;
    const char letter = AsciiUpper(line.substr(pos + 3, 1)).front();
    if (LetterTakes(letter, line.substr(pos + 4))) found = pos;
  }
  return found;
}

CommandParts ResolveCommandLine(std::string_view line, const ProgramLookup& lookup,
                                const ExpandText& expand) {
  CommandParts parts;
  line = TrimLeadingBlanks(line);
  if (line.empty()) return parts;

  std::string_view program_part = line;
  const std::size_t command = FindInternalCommand(line);
  if (command != std::string_view::npos) {
    parts.command_part = " " + std::string(line.substr(command));
    program_part = line.substr(0, command);
  }
  if (IsBlankText(program_part)) return parts;
  const std::string expanded = expand ? expand(program_part) : std::string(program_part);
  if (IsBlankText(expanded)) return parts;

  parts.program_as_written = SplitProgramAndArgs(expanded, &parts.arguments, false);
  std::string unused;
  parts.program_name = SplitProgramAndArgs(expanded, &unused, true);
  if (parts.program_name.empty()) return parts;

  parts.executable = FindExecutable(parts.program_name, lookup);
  if (!parts.executable.empty()) {
    parts.kind = CommandKind::kExecutable;
    return parts;
  }
  // Only a file that is there and that the task may not execute can be a
  // document; an executable outside PATH runs as written.
  const std::string document = AgainstFolder(parts.program_name, lookup.work_dir);
  if (document.empty()) return parts;
  {
    ScopedFileIdentity as_task(lookup.identity.uid, lookup.identity.gid, lookup.identity.groups);
    if (!as_task.ok() || NatureOf(document, lookup.identity) != PathNature::kDocument) return parts;
  }
  ResolveDocument(document, lookup, &parts);
  return parts;
}

std::string FindExecutable(std::string_view program, const ProgramLookup& lookup) {
  if (program.empty()) return {};
  ScopedFileIdentity as_task(lookup.identity.uid, lookup.identity.gid, lookup.identity.groups);
  if (!as_task.ok()) return {};
  if (program.find('/') != std::string_view::npos) {
    std::string path = AgainstFolder(program, lookup.work_dir);
    if (path.empty() || NatureOf(path, lookup.identity) != PathNature::kExecutable) return {};
    return path;
  }
  std::string_view rest = lookup.search_path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // The current folder is never searched, whatever PATH says.
    if (folder.empty() || folder.front() != '/') continue;
    std::string path = JoinPath(folder, program);
    if (NatureOf(path, lookup.identity) == PathNature::kExecutable) return path;
  }
  return {};
}

std::string MimeTypeOf(std::string_view file_name, const ProgramLookup& lookup) {
  const auto slash = file_name.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return {};
  const std::string_view extension = base.substr(dot + 1);

  ScopedFileIdentity as_task(lookup.identity.uid, lookup.identity.gid, lookup.identity.groups);
  if (!as_task.ok()) return {};
  for (const std::string& path : {UserFile(lookup, ".mime.types"), lookup.system_mime_types}) {
    std::string type = FindMimeType(ReadDatabase(path), extension);
    if (!type.empty()) return type;
  }
  return {};
}

std::string RunnableText(const CommandParts& parts) {
  switch (parts.kind) {
    case CommandKind::kDocument:
      return QuotedWhenBlank(parts.executable) + parts.view_options + " " +
             parts.program_as_written + parts.arguments;
    case CommandKind::kExecutable:
      return QuotedWhenBlank(parts.executable) + parts.arguments;
    case CommandKind::kNotResolved:
      break;
  }
  return WrittenText(parts);
}

std::string WrittenText(const CommandParts& parts) {
  return parts.program_as_written + parts.arguments;
}

ProgramLookup ProgramLookupForRun(const RunState& state) {
  ProgramLookup lookup;
  lookup.identity = TaskFileIdentity(state);
  const bool logged_on = state.logon_state == LogonState::kAuthenticated;

  if (auto path = LastEntry(state.environment, "PATH")) {
    lookup.search_path = *path;
  } else if (logged_on) {
    lookup.search_path = UserDefaultPath(ReadLoginDefs());
  } else if (const char* own = std::getenv("PATH")) {
    lookup.search_path = own;
  } else {
    lookup.search_path = SearchPathOf({});
  }

  // Not deciphered: a resolved path ends up in the shown command line, and a
  // folder that holds a secret then simply resolves nothing.
  lookup.work_dir = ExpandVariables(state.environment, TrimField(state.record.work_dir), nullptr,
                                    false, *state.clock);
  if (lookup.work_dir.empty())
    lookup.work_dir = logged_on ? state.logon.account().home : CurrentFolder();

  if (logged_on) {
    lookup.home = state.logon.account().home;
  } else if (state.logon_state == LogonState::kNoLogon) {
    lookup.home = OwnHome();
  }
  return lookup;
}

}  // namespace vx::runner
