#include "engine/request_records.h"

#include <cstddef>
#include <utility>

#include "platform/ascii.h"

namespace vx::engine {
namespace {

constexpr char kInputPastEnd[] = "Input past end of file";
constexpr std::size_t kMaxAnswerFileNameBytes = 255;
constexpr std::string_view kAnswerFileSuffix = ".urr";

// What ended an item, which decides whether another item may follow.
enum class ItemEnd { kComma, kLineEnd, kEndOfText };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Walks a text item by item in list-input syntax.
class ListInputReader {
 public:
  explicit ListInputReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  // Steps over lines that hold nothing but blanks; call only at a line start.
  void SkipBlankLines() {
    for (;;) {
      std::size_t p = pos_;
      while (p < text_.size() && IsBlank(text_[p])) ++p;
      if (p == text_.size()) {
        pos_ = p;
        return;
      }
      if (text_[p] != '\r' && text_[p] != '\n') return;
      pos_ = p;
      ConsumeLineEnd();
    }
  }

  // Reads the item at the current place and the delimiter after it. False
  // when a quoted item has no closing quote: the text was cut inside it.
  bool ReadItem(std::string* item, ItemEnd* end) {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      const std::size_t close = text_.find('"', pos_ + 1);
      if (close == std::string_view::npos) return false;
      item->assign(text_.substr(pos_ + 1, close - pos_ - 1));
      // Whatever stands between the closing quote and the delimiter is dropped.
      pos_ = FindDelimiter(close + 1);
    } else {
      const std::size_t stop = FindDelimiter(pos_);
      std::size_t last = stop;
      while (last > pos_ && IsBlank(text_[last - 1])) --last;
      item->assign(text_.substr(pos_, last - pos_));
      pos_ = stop;
    }
    *end = ConsumeDelimiter();
    return true;
  }

 private:
  std::size_t FindDelimiter(std::size_t from) const {
    const std::size_t p = text_.find_first_of(",\r\n", from);
    return p == std::string_view::npos ? text_.size() : p;
  }

  ItemEnd ConsumeDelimiter() {
    if (AtEnd()) return ItemEnd::kEndOfText;
    if (text_[pos_] == ',') {
      ++pos_;
      return ItemEnd::kComma;
    }
    ConsumeLineEnd();
    return ItemEnd::kLineEnd;
  }

  // One line end: CR LF, a lone CR or a lone LF.
  void ConsumeLineEnd() {
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// True when the item before has left room for another one: a comma always
// does (the item after it may be empty at the end of the text), a line end
// only when text follows it.
bool AnotherItemFollows(ItemEnd previous, const ListInputReader& reader) {
  switch (previous) {
    case ItemEnd::kComma:
      return true;
    case ItemEnd::kLineEnd:
      return !reader.AtEnd();
    case ItemEnd::kEndOfText:
      return false;
  }
  return false;
}

}  // namespace

RequestRecords ReadRequestRecords(std::string_view text) {
  RequestRecords result;
  ListInputReader reader(text);
  // A record that ended with a comma leaves the next one starting mid-line,
  // where the rest of the line is an item and not a blank line.
  bool at_line_start = true;
  for (;;) {
    if (at_line_start) reader.SkipBlankLines();
    if (reader.AtEnd()) return result;
    RequestRecord record;
    ItemEnd end = ItemEnd::kComma;
    for (std::string& item : record) {
      if (!AnotherItemFollows(end, reader) || !reader.ReadItem(&item, &end)) {
        result.error = kInputPastEnd;
        return result;
      }
    }
    result.records.push_back(std::move(record));
    at_line_start = end != ItemEnd::kComma;
  }
}

std::string SplitUserPrincipalName(std::string_view name, std::string* user_part) {
  const std::size_t at = name.find('@');
  if (at == std::string_view::npos) return std::string(name);
  user_part->assign(name.substr(0, at));
  const std::string_view after_at = name.substr(at + 1);
  return std::string(after_at.substr(0, after_at.find('.')));
}

bool IsAnswerFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxAnswerFileNameBytes || name.front() == '.') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return name.size() > kAnswerFileSuffix.size() &&
         AsciiEqualsNoCase(name.substr(name.size() - kAnswerFileSuffix.size()), kAnswerFileSuffix);
}

}  // namespace vx::engine
