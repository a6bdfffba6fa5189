#include "store/queue_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/ascii.h"
#include "platform/secret_wipe.h"
#include "store/string_cipher.h"
#include "store/tagged_text.h"
#include "store/task_file_reader.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr std::string_view kCrLf = "\r\n";
// The block is enciphered with two filler bytes put in after this many bytes.
constexpr std::size_t kPasswordFillerAt = 7;
constexpr std::size_t kPasswordFillerCount = 2;
// Every enciphered environment starts with this mark, which the reader drops.
constexpr std::string_view kEnvironMark = "$E$";

// What tells the two record kinds apart.
struct RecordLayout {
  std::string_view block;       // the block line's tag
  std::string_view name_tag;    // the tag of the row text
  std::string_view plain_tag;   // the upper-case key of the enciphered column
  std::string_view cipher_tag;  // the tag its enciphered value is written with
};

constexpr RecordLayout kTaskLayout{"TASK", "TASKNAME", "PASSWORD", "EPASS"};
constexpr RecordLayout kStepLayout{"STEP", "STEPNAME", "ENVIRON", "EENV"};

const RecordLayout& LayoutOf(RecordKind kind) {
  return kind == RecordKind::kTask ? kTaskLayout : kStepLayout;
}

struct Tag {
  explicit Tag(std::string_view tag_name)
      : name(tag_name),
        open("<" + name + ">"),
        close("</" + name + ">"),
        line_start("\t" + open),
        line_end(close + std::string(kCrLf)) {}
  // The bytes of its value line besides the value.
  std::size_t LineSize() const { return line_start.size() + line_end.size(); }
  std::string name;
  std::string open;
  std::string close;
  std::string line_start;  // what a value line holds before the value
  std::string line_end;    // and after it
};

// The value line of one column: its tag, and whether it is the enciphered one.
struct ColumnTag {
  Tag tag;
  bool enciphered;
};

// The tags of a table's records, made once for a whole file: the writer
// and the reader work from the same set.
struct RecordTags {
  RecordTags(const VxList& table, const RecordLayout& layout)
      : key("KEY"), name(layout.name_tag), cipher(layout.cipher_tag) {
    for (int c = 2; c <= table.ColumnCount(); ++c) {
      const std::string upper = AsciiUpper(table.ColumnKeyAt(c));
      columns.push_back(ColumnTag{Tag(upper), upper == layout.plain_tag});
    }
  }
  std::vector<ColumnTag> columns;  // columns 2 to ColumnCount, in column order
  Tag key;                         // the row key's
  Tag name;                        // the row text's
  Tag cipher;                      // the enciphered column's value
};

std::string BlockLine(std::string_view tag) { return "<" + std::string(tag) + ">\r\n"; }

bool IsLineBreakByte(char c) { return c == '\r' || c == '\n' || c == '\x1a'; }

// True when one of the 8 bytes of word is below 27, as CR, LF and code 26
// are.
bool AnyByteBelow27(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  return ((word - kOnes * 27) & ~word & (kOnes * 0x80)) != 0;
}

// True when the value holds a byte that EscapeLineBreaks changes. Values
// rarely hold a control character: 8 bytes at a time are ruled out at once.
bool HasLineBreak(std::string_view value) {
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    if (AnyByteBelow27(word)) break;
  }
  return std::any_of(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(), IsLineBreakByte);
}

char* Put(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Writes the value line of tag at out, which has room for the line without
// its line breaks escaped (escaping never adds a byte); gives its end.
char* PutValueLine(char* out, const Tag& tag, std::string_view value) {
  out = Put(out, tag.line_start);
  out = HasLineBreak(value) ? Put(out, EscapeLineBreaks(value, true)) : Put(out, value);
  return Put(out, tag.line_end);
}

// True when the password cell goes out enciphered: upper-case digits in
// pairs and nothing else are exactly the cells that come back from
// TextToHex unchanged, and the block must reach the filler's place.
bool IsEncipherablePassword(std::string_view cell) {
  return cell.size() % 2 == 0 && cell.size() / 2 >= kPasswordFillerAt &&
         std::all_of(cell.begin(), cell.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The most bytes the value of the enciphered column takes beyond the
// cell's own size.
std::size_t EncipheredGrowth(RecordKind kind, std::size_t cell_size) {
  const std::size_t bound = kind == RecordKind::kStep
                                ? EncryptedSizeBound(kEnvironMark.size() + cell_size)
                                : EncryptedSizeBound(cell_size / 2 + kPasswordFillerCount);
  return bound > cell_size ? bound - cell_size : 0;
}

// Writes the text of every row of one table in pieces of whole records,
// into one buffer that is reused for every piece; each record is sized from
// its row before it is written, so that it is written without a check per
// byte.
class RecordsWriter {
 public:
  RecordsWriter(const VxList& table, RecordKind kind, RandomSource& random)
      : table_(table),
        kind_(kind),
        random_(random),
        layout_(LayoutOf(kind)),
        tags_(table, layout_),
        opening_(BlockLine(layout_.block)),
        closing_(BlockLine("/" + std::string(layout_.block))) {
    fixed_size_ = opening_.size() + closing_.size() + tags_.key.LineSize() + tags_.name.LineSize();
    for (std::size_t i = 0; i < tags_.columns.size(); ++i) {
      const Tag& tag = tags_.columns[i].tag;
      if (!tags_.columns[i].enciphered) {
        fixed_size_ += tag.LineSize();
        continue;
      }
      fixed_size_ += std::max(tag.LineSize(), tags_.cipher.LineSize());
      enciphered_text_ = i + 2;
    }
  }
  ~RecordsWriter() { WipeString(&block_); }
  RecordsWriter(const RecordsWriter&) = delete;
  RecordsWriter& operator=(const RecordsWriter&) = delete;

  void Write(const std::function<bool(std::string_view)>& put) {
    std::string piece(kRecordsPieceSize, '\0');
    std::size_t used = 0;
    for (int n = 1; n <= table_.RowCount(); ++n) {
      const PackedRow& row = table_.RowTextsAt(n);
      const std::size_t bound = RowBound(row);
      if (bound > piece.size() - used) {
        if (used > 0 && !put(std::string_view(piece.data(), used))) return;
        used = 0;
        if (bound > piece.size()) piece.resize(bound);
      }
      used = static_cast<std::size_t>(PutRow(row, piece.data() + used) - piece.data());
    }
    if (used > 0) put(std::string_view(piece.data(), used));
  }

 private:
  // The most bytes the record of the row takes.
  std::size_t RowBound(const PackedRow& row) const {
    std::size_t size = fixed_size_;
    for (std::size_t i = 0; i < tags_.columns.size() + 2; ++i) size += row.Text(i).size();
    if (enciphered_text_ != 0) size += EncipheredGrowth(kind_, row.Text(enciphered_text_).size());
    return size;
  }

  char* PutRow(const PackedRow& row, char* out) {
    out = Put(out, opening_);
    out = PutValueLine(out, tags_.key, row.Text(0));
    out = PutValueLine(out, tags_.name, row.Text(1));
    for (std::size_t i = 0; i < tags_.columns.size(); ++i) {
      const std::string_view cell = row.Text(i + 2);
      if (!tags_.columns[i].enciphered) {
        out = PutValueLine(out, tags_.columns[i].tag, cell);
      } else if (kind_ == RecordKind::kStep) {
        out = PutEnciphered(out, EnvironText(cell));
      } else if (IsEncipherablePassword(cell)) {
        out = PutEnciphered(out, PaddedPasswordBlock(cell));
      } else {
        out = PutValueLine(out, tags_.columns[i].tag, cell);
      }
    }
    return Put(out, closing_);
  }

  // Writes the EENV or EPASS line of the text at out. Enciphered values hold
  // no line breaks.
  char* PutEnciphered(char* out, std::string_view text) {
    out = Put(out, tags_.cipher.line_start);
    out = EncryptStringTo(text, random_, out);
    return Put(out, tags_.cipher.line_end);
  }

  // The environment as it is enciphered: behind its mark.
  std::string_view EnvironText(std::string_view cell) {
    block_.assign(kEnvironMark);
    block_.append(cell);
    return block_;
  }

  // The block of a password cell with two random filler bytes put in after
  // its 7th byte.
  std::string_view PaddedPasswordBlock(std::string_view cell) {
    block_.resize(cell.size() / 2);
    for (std::size_t i = 0; i < block_.size(); ++i) {
      block_[i] =
          static_cast<char>(HexDigitValue(cell[2 * i]) * 16 + HexDigitValue(cell[2 * i + 1]));
    }
    block_.insert(kPasswordFillerAt, RandomFillerText(kPasswordFillerCount, false, random_));
    return block_;
  }

  static int HexDigitValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

  const VxList& table_;
  const RecordKind kind_;
  RandomSource& random_;
  const RecordLayout& layout_;
  const RecordTags tags_;
  const std::string opening_;
  const std::string closing_;
  std::size_t fixed_size_ = 0;       // the bytes of a record besides its values
  std::size_t enciphered_text_ = 0;  // the row text index of the enciphered column; 0 for none
  std::string block_;                // the text being enciphered, reused from row to row
};

// Raised by a cursor over a text that is not whole yet when the next line
// may go on in the part still to come.
struct MoreTextNeeded {};

// Lines of a text held in memory, ended by CR LF, with one step back. Over
// the first part of a text (not the whole of it), a line that the part does
// not end raises MoreTextNeeded.
class LineCursor {
 public:
  LineCursor(std::string_view text, bool whole) : text_(text), whole_(whole) {}

  bool AtEnd() const { return next_ >= text_.size(); }
  // Where the next line starts.
  std::size_t Position() const { return next_; }

  // The next line without its CR LF; "" (and no move) at the end.
  std::string_view Next() {
    if (AtEnd()) {
      if (!whole_) throw MoreTextNeeded{};
      return {};
    }
    last_ = next_;
    const std::size_t end = text_.find(kCrLf, next_);
    if (end == std::string_view::npos) {
      if (!whole_) throw MoreTextNeeded{};
      next_ = text_.size();
      return text_.substr(last_);
    }
    next_ = end + kCrLf.size();
    return text_.substr(last_, end - last_);
  }

  // Moves back to the start of the line last read.
  void Back() { next_ = last_; }

 private:
  std::string_view text_;
  bool whole_;
  std::size_t next_ = 0;
  std::size_t last_ = 0;
};

// The line without the control characters and blanks at either end.
std::string_view TrimmedLine(std::string_view line) {
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!line.empty() && is_control(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_control(line.back())) line.remove_suffix(1);
  return line;
}

// The value between the first opening and the last closing tag of the next
// line, with line break marks turned back into CR LF; what ReadTaggedValue
// does on the string channel, without copying every line. The value is a
// view into the text, or into owned when marks were turned back.
std::string_view ReadValue(LineCursor& lines, const Tag& tag, bool optional, std::string& owned) {
  constexpr char kSource[] = "InputVxStreamC";
  const bool line_available = !lines.AtEnd();
  const std::string_view line = lines.Next();
  // The files the server writes hold the opening tag right after the TAB and
  // the closing tag at the end, which then are the first and the last ones.
  const bool open_after_tab =
      line.size() > tag.open.size() && line.compare(1, tag.open.size(), tag.open) == 0;
  const std::size_t open_at = open_after_tab ? 1 : line.find(tag.open);
  const std::size_t close_at =
      line.ends_with(tag.close) ? line.size() - tag.close.size() : line.rfind(tag.close);
  if (open_at == std::string_view::npos || close_at == std::string_view::npos) {
    if (!optional) throw VxError(kErrInvalidArgument, kSource, "Invalid Data: " + tag.name);
    if (line_available) lines.Back();
    return {};
  }
  const std::size_t value_at = open_at + tag.open.size();
  if (close_at < value_at) {
    throw VxError(kErrInvalidArgument, kSource, "Invalid procedure call or argument");
  }
  const std::string_view value = line.substr(value_at, close_at - value_at);
  if (value.find('\x01') == std::string_view::npos) return value;
  owned = EscapeLineBreaks(value, false);
  return owned;
}

// Reads the records of one table into it, each row's cells as views into
// the text or into buffers reused from record to record.
class RecordsReader {
 public:
  RecordsReader(RecordKind kind, VxList& table)
      : kind_(kind),
        table_(table),
        layout_(LayoutOf(kind)),
        tags_(table, layout_),
        block_line_("<" + std::string(layout_.block) + ">"),
        cells_(tags_.columns.size()),
        owned_(tags_.columns.size()) {}
  ~RecordsReader() {
    WipeString(&deciphered_);
    for (std::string& owned : owned_) WipeString(&owned);
  }
  RecordsReader(const RecordsReader&) = delete;
  RecordsReader& operator=(const RecordsReader&) = delete;

  // Adds the rows of the records in text, which is the whole rest of the
  // file when whole is set; gives how many bytes the records took: those of
  // a record that the text does not hold whole stay unread.
  std::size_t Read(std::string_view text, bool whole) {
    LineCursor lines(text, whole);
    std::size_t record_at = 0;
    try {
      while (!lines.AtEnd()) {
        record_at = lines.Position();
        ReadRecord(lines);
      }
    } catch (const MoreTextNeeded&) {
      return record_at;
    }
    return text.size();
  }

 private:
  void ReadRecord(LineCursor& lines) {
    if (TrimmedLine(lines.Next()) != block_line_) {
      throw VxError(kErrInvalidDatabaseEntry, "LoadQueueDatabase", "Invalid database entry.");
    }
    const std::string_view key = ReadValue(lines, tags_.key, false, owned_key_);
    const std::string_view row_text = ReadValue(lines, tags_.name, false, owned_row_text_);
    // A key the table holds already raises 35602 before anything wrong in
    // the row's cells does. Whether it does is known once the index's slot
    // for it has come from memory: that is fetched while the cells are read.
    table_.PrefetchKey(key);
    try {
      for (std::size_t i = 0; i < tags_.columns.size(); ++i) {
        cells_[i] = tags_.columns[i].enciphered
                        ? ReadEncipheredValue(lines, tags_.columns[i].tag, owned_[i])
                        : ReadValue(lines, tags_.columns[i].tag, false, owned_[i]);
      }
    } catch (const std::exception&) {
      if (table_.HasRow(key)) table_.AddRow(key, row_text);  // raises 35602
      throw;
    }
    // The closing line, taken as it comes; before the row is added, so that
    // a record read again once more text came is added once.
    lines.Next();
    table_.AddRow(key, row_text, std::span<const std::string_view>(cells_));  // 35602 as well
  }

  // The enciphered column: its enciphered line, or else the plain one.
  std::string_view ReadEncipheredValue(LineCursor& lines, const Tag& plain_tag,
                                       std::string& owned) {
    const std::string_view value = ReadValue(lines, tags_.cipher, true, owned_line_);
    if (value.empty()) return ReadValue(lines, plain_tag, false, owned);
    if (kind_ == RecordKind::kStep) {
      DecryptStringTo(value, owned);
      return owned.size() > kEnvironMark.size()
                 ? std::string_view(owned).substr(kEnvironMark.size())
                 : std::string_view();
    }
    DecryptStringTo(value, deciphered_);
    if (deciphered_.size() > kPasswordFillerAt) {
      deciphered_.erase(kPasswordFillerAt, kPasswordFillerCount);
    }
    PutHex(deciphered_, owned);
    return owned;
  }

  // The block as upper-case hexadecimal text, into out.
  static void PutHex(std::string_view block, std::string& out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.resize(2 * block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
      const auto code = static_cast<std::uint8_t>(block[i]);
      out[2 * i] = kDigits[code >> 4];
      out[2 * i + 1] = kDigits[code & 0x0F];
    }
  }

  const RecordKind kind_;
  VxList& table_;
  const RecordLayout& layout_;
  const RecordTags tags_;
  const std::string block_line_;
  std::vector<std::string_view> cells_;  // the cells of the record being read
  std::vector<std::string> owned_;       // per column: its value when it is no view into the text
  std::string owned_key_;
  std::string owned_row_text_;
  std::string owned_line_;  // an enciphered value with line break marks turned back
  std::string deciphered_;  // a password block being turned into its cell
};

}  // namespace

void WriteRecordsText(const VxList& table, RecordKind kind, RandomSource& random,
                      const std::function<bool(std::string_view)>& put) {
  RecordsWriter(table, kind, random).Write(put);
}

std::string BuildRecordsText(const VxList& table, RecordKind kind, RandomSource& random) {
  std::string text;
  WriteRecordsText(table, kind, random, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

void ReadRecordsText(std::string_view text, RecordKind kind, VxList& table) {
  RecordsReader(kind, table).Read(text, true);
}

class RecordsTextReader::Reader : public RecordsReader {
 public:
  using RecordsReader::RecordsReader;
};

RecordsTextReader::RecordsTextReader(RecordKind kind, VxList& table)
    : reader_(std::make_unique<Reader>(kind, table)) {}

RecordsTextReader::~RecordsTextReader() = default;

void RecordsTextReader::Add(std::string_view piece) {
  if (rest_.empty()) {
    // Most records lie within one piece: read them where they are.
    rest_.assign(piece.substr(reader_->Read(piece, false)));
    return;
  }
  rest_.append(piece);
  rest_.erase(0, reader_->Read(rest_, false));
}

void RecordsTextReader::Finish() {
  reader_->Read(rest_, true);
  rest_.clear();
}

}  // namespace vx
