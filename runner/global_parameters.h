// Global parameter files: a variable whose name ends in "$" lives on as the
// file <NAME>.$$$ in the task's run folder, whose first line is the value in
// double quotes; every later runner of the run loads all such files. The
// files are written by the task user but read by the runner's own account
// (the server's submit-user file is readable by administrators only), so
// reading trusts nothing it did not open itself: the run folder is reached
// without following a link below the user folder, and only regular files
// with a single link are read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/run_state.h"

namespace vx::runner {

// A global parameter as a file holds it: its variable name and value.
using GlobalParameter = std::pair<std::string, std::string>;

// The longest first line read; a longer one could not reach the step's
// environment, so its file is left out.
inline constexpr std::size_t kMaxGlobalParameterLine = 128 * 1024;

// True for a name that may become a file name and be read back as itself:
// letters, digits and "_" ending in "$", at most 200 bytes.
bool IsGlobalParameterName(std::string_view name);

// The value held in a file's first line: the text between a leading double
// quote and the line's last one; the whole line when it does not begin with
// a quote or the quote is its only one.
std::string GlobalParameterValue(std::string_view first_line);

// The run folder of the state's record (UserFolder/TaskName/TaskID), opened
// with the calling thread's file-system identity and without following a
// link at the task or run folder; -1 when it cannot be.
int OpenRunFolder(const RunState& state);

// The parameters of the open run folder's "*.$$$" files, in the order of
// their file names compared without regard to case. The name is the file
// name's text before its first ".", trimmed; files whose name starts with
// "." or does not end in "$" there are skipped, as are links, files that
// are no regular file or have more than one link, files that cannot be read,
// empty files and first lines longer than kMaxGlobalParameterLine.
std::vector<GlobalParameter> ReadGlobalParameters(int folder_fd);

// Writes the file for name with the value in double quotes and CR LF,
// through a temporary file and a rename, never through a link. A file whose
// name differs only in case is replaced under its own name. The file name
// written, or empty when the name is refused or the write failed.
std::string WriteGlobalParameter(int folder_fd, std::string_view name, std::string_view value);

}  // namespace vx::runner
