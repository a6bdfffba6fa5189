// The text of the queue database files: Jobs.dat holds one TASK record per
// row of the task table, Steps.dat one STEP record per row of the step table.
// A record is its block line ("<TASK>"), the row key, the row text, one value
// line per further column in column order (tag = column key in upper case),
// and the closing block line; every line ends with CR LF. The files carry no
// column list: the tables' columns are the layout.
//
// The task's password and the step's environment are enciphered on the way
// out (tags EPASS and EENV); the plain tags PASSWORD and ENVIRON are read too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/random_source.h"
#include "store/vx_list.h"

namespace vx {

// A record does not begin with its block line.
inline constexpr int kErrInvalidDatabaseEntry = 76;

// Which of the two record kinds a table is written as.
enum class RecordKind { kTask, kStep };

// The file text of every row of the table, in table order; "" when the table
// has no rows. The enciphered values draw their salts from random.
std::string BuildRecordsText(const VxList& table, RecordKind kind, RandomSource& random);

// Adds a row for every record of text to the table, in file order. The table
// must not be sorted, so that each new row is the last one. Raises 76
// "Invalid database entry." for a record that does not begin with its block
// line, 5 "Invalid Data: " TAG for a value line without its tags (also when
// the text ends inside a record), and whatever adding the row or deciphering
// a value raises.
void ReadRecordsText(std::string_view text, RecordKind kind, VxList& table);

// The EPASS value of a password cell: the block with two random filler bytes
// put in after its 7th byte, enciphered, all drawn from random. Nothing when
// the cell is not the upper-case hexadecimal text of a block of at least 7
// bytes: such a cell would not come back unchanged, and goes out as a plain
// PASSWORD line.
std::optional<std::string> EncipherPasswordCell(std::string_view cell, RandomSource& random);
// The password cell of an EPASS value (upper-case hexadecimal text).
std::string DecipherPasswordValue(std::string_view value);
// The EENV value of an environment cell, its salt drawn from random.
std::string EncipherEnvironCell(std::string_view cell, RandomSource& random);
// The environment cell of an EENV value.
std::string DecipherEnvironValue(std::string_view value);

}  // namespace vx
