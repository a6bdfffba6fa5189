// The text of the queue database files: Jobs.dat holds one TASK record per
// row of the task table, Steps.dat one STEP record per row of the step table.
// A record is its block line ("<TASK>"), the row key, the row text, one value
// line per further column in column order (tag = column key in upper case),
// and the closing block line; every line ends with CR LF. The files carry no
// column list: the tables' columns are the layout.
//
// The task's password and the step's environment are enciphered on the way
// out (tags EPASS and EENV); the plain tags PASSWORD and ENVIRON are read too.
// EPASS holds the password block (the cell is its upper-case hexadecimal
// text) with two random filler bytes put in after its 7th byte; a cell that
// is no such text of a block of at least 7 bytes would not come back
// unchanged and goes out as a plain PASSWORD line. EENV holds the
// environment behind the mark "$E$".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/random_source.h"
#include "store/vx_list.h"

namespace vx {

// A record does not begin with its block line.
inline constexpr int kErrInvalidDatabaseEntry = 76;

// Which of the two record kinds a table is written as.
enum class RecordKind { kTask, kStep };

// The size WriteRecordsText's pieces reach at most, but for a piece of one
// record larger than that: small enough to stay in the processor's cache,
// so that neither the text nor a file's copy of it ever needs fresh memory
// as large as the file.
inline constexpr std::size_t kRecordsPieceSize = std::size_t{256} << 10;

// Gives the file text of every row of the table, in table order, to put a
// piece at a time, each piece whole records; stops after a piece put
// refuses (gives false). Nothing is put when the table has no rows. The
// enciphered values draw their fillers and salts from random.
void WriteRecordsText(const VxList& table, RecordKind kind, RandomSource& random,
                      const std::function<bool(std::string_view)>& put);
// The whole text WriteRecordsText gives.
std::string BuildRecordsText(const VxList& table, RecordKind kind, RandomSource& random);

// Adds a row for every record of text to the table, in file order. The table
// must not be sorted, so that each new row is the last one. Raises 76
// "Invalid database entry." for a record that does not begin with its block
// line, 5 "Invalid Data: " TAG for a value line without its tags (also when
// the text ends inside a record), and whatever adding the row or deciphering
// a value raises.
void ReadRecordsText(std::string_view text, RecordKind kind, VxList& table);

// ReadRecordsText over a text given a piece at a time, for a load that never
// holds a file whole. Each call raises what ReadRecordsText would raise for
// the records it reads.
class RecordsTextReader {
 public:
  RecordsTextReader(RecordKind kind, VxList& table);
  ~RecordsTextReader();
  RecordsTextReader(const RecordsTextReader&) = delete;
  RecordsTextReader& operator=(const RecordsTextReader&) = delete;

  // Adds the next piece of the text, and a row for each record that the
  // text given so far holds whole.
  void Add(std::string_view piece);
  // Adds the rows of the records left, the text being whole.
  void Finish();

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
  std::string rest_;  // the text of a record not yet given whole
};

}  // namespace vx
