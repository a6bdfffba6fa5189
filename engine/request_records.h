// Client request files: the records of five items that a request file
// holds, read in list-input syntax, and the small name rules of the
// requests (user principal names, answer file names).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::engine {

// One request: the verb and its four arguments, as written.
using RequestRecord = std::array<std::string, 5>;

// What reading a request file's text gave: the complete records in order,
// and, when the text ended inside a record, why (the records before it are
// still there).
struct RequestRecords {
  std::vector<RequestRecord> records;
  std::optional<std::string> error;
};

// Reads records of five items from text. Items are separated by commas and
// by line ends (CR LF, LF or CR), so a record may span lines; an item that
// begins with a double quote (after blanks) runs to the next double quote
// and may hold commas and line ends; any other item runs to the next comma
// or line end without its leading and trailing blanks. Blank lines between
// records are skipped. A text that ends inside a record gives the error
// "Input past end of file".
RequestRecords ReadRequestRecords(std::string_view text);

// For a name with an at sign: the domain part (from after the "@" to the
// first "." after it, or to the end) and *user_part set to the part before
// the "@"; for any other name: the name, *user_part untouched.
std::string SplitUserPrincipalName(std::string_view name, std::string* user_part);

// True when name may name an answer file in $JobR: not empty, at most 255
// bytes, not beginning with ".", no "/", "\", ":" or control byte, and
// ending in ".urr" (ASCII case-insensitive).
bool IsAnswerFileName(std::string_view name);

}  // namespace vx::engine
