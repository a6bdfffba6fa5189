#include "store/vx_string_reader.h"

#include <utility>

namespace vx {

std::size_t VxStringReader::AdvanceOneLine() {
  const std::size_t start = position_ - 1;  // 0-based
  const std::size_t found = text_.find(delimiter_, start);
  if (found == std::string::npos) {
    position_ = text_.size() + 1;
    return text_.size() - start;
  }
  position_ = found + delimiter_.size() + 1;
  return found - start;
}

std::string VxStringReader::ReadNextLine() {
  if (IsEOF()) return "";
  const std::size_t start = position_ - 1;
  const std::size_t length = AdvanceOneLine();
  return text_.substr(start, length);
}

void VxStringReader::SkipOneForward() {
  if (!IsEOF()) AdvanceOneLine();
}

// The step back assumes the line just read ended with a delimiter: it skips
// that delimiter's width and then looks for the delimiter before it. After a
// last line without a final delimiter that is shorter than the delimiter, this
// lands on the start of the line before it (or on position 1), not on the
// line's own start. Only optional tagged reads step back, and the files the
// server writes end with a delimiter.
void VxStringReader::SkipOneBack() {
  const std::size_t skip = delimiter_.size() + 1;
  if (position_ <= skip) {  // start = position - skip would be < 1
    position_ = 1;
    return;
  }
  const std::size_t last = position_ - skip;  // 1-based last character to search
  if (last < delimiter_.size()) {
    position_ = 1;
    return;
  }
  // The delimiter must lie wholly within characters 1..last.
  const std::size_t found = text_.rfind(delimiter_, last - delimiter_.size());
  position_ = found == std::string::npos ? 1 : found + delimiter_.size() + 1;
}

bool VxStringReader::IsEOF() const { return position_ > text_.size(); }

void VxStringReader::toString(std::string vNewValue) {
  text_ = std::move(vNewValue);
  ResetPosition();
}

void VxStringReader::Delimiter(std::string vNewValue) {
  if (!vNewValue.empty()) delimiter_ = std::move(vNewValue);
}

}  // namespace vx
