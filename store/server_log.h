// The server log: the record of failures of background work. Every engine
// action that catches an error appends one entry; the log writer itself
// reports its failures to nobody.
#pragma once

#include <string>
#include <string_view>

#include "store/database_files.h"

namespace vx {

// The log file: SrvLog.txt in the data folder, or in the current directory
// while the data folder is not yet known.
std::string ServerLogPath();

// Appends one entry (an empty line, the time line, the message between two
// hyphen lines) to the log; false when the entry could not be written whole.
// An entry whose log file cannot be opened goes to standard error instead.
bool WriteServerLog(std::string_view message);

// The whole log file at path into *text, for a reader of the log.
FileOutcome ReadServerLogFile(const std::string& path, std::string* text);

}  // namespace vx
