#include "store/queue_records.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/ascii.h"
#include "store/string_cipher.h"
#include "store/tagged_text.h"
#include "store/task_file_reader.h"
#include "store/text_cipher.h"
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

// The tags of columns 2 to ColumnCount, in column order.
std::vector<ColumnTag> ColumnTags(const VxList& table, const RecordLayout& layout) {
  std::vector<ColumnTag> tags;
  for (int c = 2; c <= table.ColumnCount(); ++c) {
    const std::string upper = AsciiUpper(table.ColumnKeyAt(c));
    tags.push_back(ColumnTag{Tag(upper), upper == layout.plain_tag});
  }
  return tags;
}

void AppendBlockLine(std::string& out, std::string_view tag) {
  out += '<';
  out += tag;
  out += '>';
  out += kCrLf;
}

// True when the value holds a byte that EscapeLineBreaks changes.
bool HasLineBreak(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\x1a') return true;
  }
  return false;
}

void AppendValueLine(std::string& out, const Tag& tag, std::string_view value) {
  out += tag.line_start;
  if (HasLineBreak(value)) {
    out += EscapeLineBreaks(value, true);
  } else {
    out += value;
  }
  out += tag.line_end;
}

// Makes room, judged by the first record, for all of them: records differ
// little in size, and the room spares the copies of a text that grows step
// by step. Only a hint, so it is capped and may fail.
void ReserveForRecords(std::string& out, int rows) {
  constexpr std::size_t kLimit = std::size_t{1} << 30;
  const std::size_t wanted = out.size() / 4 * 5 * static_cast<std::size_t>(rows);
  try {
    out.reserve(std::min(wanted, kLimit));
  } catch (const std::exception&) {
    // The text grows as it goes.
  }
}

// Lines of a text held in memory, ended by CR LF, with one step back.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return next_ >= text_.size(); }

  // The next line without its CR LF; "" (and no move) at the end.
  std::string_view Next() {
    if (AtEnd()) return {};
    last_ = next_;
    const std::size_t end = text_.find(kCrLf, next_);
    if (end == std::string_view::npos) {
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
  std::size_t next_ = 0;
  std::size_t last_ = 0;
};

// The value between the first opening and the last closing tag of the next
// line, with line break marks turned back into CR LF; what ReadTaggedValue
// does on the string channel, without copying every line.
std::string ReadValue(LineCursor& lines, const Tag& tag, bool optional) {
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
    return "";
  }
  const std::size_t value_at = open_at + tag.open.size();
  if (close_at < value_at) {
    throw VxError(kErrInvalidArgument, kSource, "Invalid procedure call or argument");
  }
  const std::string_view value = line.substr(value_at, close_at - value_at);
  if (value.find('\x01') == std::string_view::npos) return std::string(value);
  return EscapeLineBreaks(value, false);
}

// The enciphered column: its enciphered line, or else the plain one.
std::string ReadEncipheredValue(LineCursor& lines, RecordKind kind, const Tag& cipher_tag,
                                const Tag& plain_tag) {
  const std::string value = ReadValue(lines, cipher_tag, true);
  if (value.empty()) return ReadValue(lines, plain_tag, false);
  return kind == RecordKind::kTask ? DecipherPasswordValue(value) : DecipherEnvironValue(value);
}

}  // namespace

std::string BuildRecordsText(const VxList& table, RecordKind kind, RandomSource& random) {
  const RecordLayout& layout = LayoutOf(kind);
  const std::vector<ColumnTag> columns = ColumnTags(table, layout);
  const Tag key_tag("KEY");
  const Tag name_tag(layout.name_tag);
  const Tag cipher_tag(layout.cipher_tag);
  const std::string closing = "/" + std::string(layout.block);
  std::string out;
  for (int n = 1; n <= table.RowCount(); ++n) {
    const PackedRow& row = table.RowTextsAt(n);
    AppendBlockLine(out, layout.block);
    AppendValueLine(out, key_tag, row.Text(0));
    AppendValueLine(out, name_tag, row.Text(1));
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::string_view cell = row.Text(i + 2);
      if (!columns[i].enciphered) {
        AppendValueLine(out, columns[i].tag, cell);
      } else if (kind == RecordKind::kStep) {
        AppendValueLine(out, cipher_tag, EncipherEnvironCell(cell, random));
      } else if (std::optional<std::string> value = EncipherPasswordCell(cell, random)) {
        AppendValueLine(out, cipher_tag, *value);
      } else {
        AppendValueLine(out, columns[i].tag, cell);
      }
    }
    AppendBlockLine(out, closing);
    if (n == 1) ReserveForRecords(out, table.RowCount());
  }
  return out;
}

void ReadRecordsText(std::string_view text, RecordKind kind, VxList& table) {
  const RecordLayout& layout = LayoutOf(kind);
  const std::vector<ColumnTag> columns = ColumnTags(table, layout);
  const Tag key_tag("KEY");
  const Tag name_tag(layout.name_tag);
  const Tag cipher_tag(layout.cipher_tag);
  const std::string block_line = "<" + std::string(layout.block) + ">";
  LineCursor lines(text);
  std::vector<std::string> cells(columns.size());
  while (!lines.AtEnd()) {
    if (TrimControlChars(lines.Next()) != block_line) {
      throw VxError(kErrInvalidDatabaseEntry, "LoadQueueDatabase", "Invalid database entry.");
    }
    const std::string key = ReadValue(lines, key_tag, false);
    const std::string row_text = ReadValue(lines, name_tag, false);
    // A key the table holds already raises 35602 before the row's cells are
    // read: the row is added whole once they are.
    if (table.HasRow(key)) table.AddRow(key, row_text);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      cells[i] = columns[i].enciphered
                     ? ReadEncipheredValue(lines, kind, cipher_tag, columns[i].tag)
                     : ReadValue(lines, columns[i].tag, false);
    }
    table.AddRow(key, row_text, cells);
    lines.Next();  // the closing line, taken as it comes
  }
}

std::optional<std::string> EncipherPasswordCell(std::string_view cell, RandomSource& random) {
  // Upper-case digits in pairs and nothing else are exactly the cells that
  // come back from TextToHex unchanged.
  const bool upper_hex = cell.size() % 2 == 0 && std::all_of(cell.begin(), cell.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                         });
  if (!upper_hex || cell.size() / 2 < kPasswordFillerAt) return std::nullopt;
  const std::string block = HexToText(cell);
  std::string padded = block.substr(0, kPasswordFillerAt);
  padded += RandomFillerText(kPasswordFillerCount, false, random);
  padded += block.substr(kPasswordFillerAt);
  return EncryptString(padded, random);
}

std::string DecipherPasswordValue(std::string_view value) {
  std::string block = DecryptString(value);
  if (block.size() > kPasswordFillerAt) block.erase(kPasswordFillerAt, kPasswordFillerCount);
  return TextToHex(block, "");
}

std::string EncipherEnvironCell(std::string_view cell, RandomSource& random) {
  return EncryptString(std::string(kEnvironMark) + std::string(cell), random);
}

std::string DecipherEnvironValue(std::string_view value) {
  const std::string text = DecryptString(value);
  return text.size() > kEnvironMark.size() ? text.substr(kEnvironMark.size()) : std::string();
}

}  // namespace vx
