/*
 * Turns values into single tagged lines and back, for the string reader and builder as well as for
 * a text file. Writing escapes the value's line breaks and then sets the tags around it; reading
 * decodes the whole line first and then cuts out what stands between the tags. Both channels share
 * these helpers and differ in their indentation and in which closing tag ends a value. Reading is
 * sequential, so callers must ask for tags in the order they were written.
 */
#include "store/tagged_text.h"

#include <optional>

#include "store/vx_error.h"

namespace vx {
namespace {

constexpr char kLineBreakMark = '\x01';
constexpr char kEndOfFileMark = '\x1a';

std::string OpenTag(std::string_view tag) { return "<" + std::string(tag) + ">"; }
std::string CloseTag(std::string_view tag) { return "</" + std::string(tag) + ">"; }

std::string ValueLine(std::string_view indent, std::string_view tag, std::string_view value) {
  return std::string(indent) + OpenTag(tag) + EscapeLineBreaks(value, true) + CloseTag(tag);
}

// Which closing tag ends the value: the string channel takes the last one, so
// a value may hold its own closing tag; the file channel takes the first.
enum class CloseTagChoice { kLast, kFirst };

// The value between the tags of a decoded line, or nothing when a tag is
// missing. A closing tag that starts inside the opening tag is malformed.
std::optional<std::string> ValueBetweenTags(const std::string& line, std::string_view tag,
                                            CloseTagChoice choice, const char* source) {
  const std::string open = OpenTag(tag);
  const std::string close = CloseTag(tag);
  const std::size_t open_at = line.find(open);
  const std::size_t close_at =
      choice == CloseTagChoice::kLast ? line.rfind(close) : line.find(close);
  if (open_at == std::string::npos || close_at == std::string::npos) return std::nullopt;
  const std::size_t value_at = open_at + open.size();
  // Catches a closing tag ahead of the opening one as well. Without this check the unsigned length
  // below would wrap round and substr would return the rest of the line. Equal positions are an
  // empty value, which is a result and not a missing tag.
  if (close_at < value_at) {
    throw VxError(kErrInvalidArgument, source, "Invalid procedure call or argument");
  }
  return line.substr(value_at, close_at - value_at);
}

[[noreturn]] void ThrowInvalidData(const char* source, std::string_view tag) {
  throw VxError(kErrInvalidArgument, source, "Invalid Data: " + std::string(tag));
}

}  // namespace

std::string EscapeLineBreaks(std::string_view text, bool encode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!encode) {
      // The mark does not tell which break it stood for: a lone LF, a lone CR or a code 26 comes
      // back as CR LF, and so does a code 1 that the value held itself.
      if (c == kLineBreakMark) {
        out.append("\r\n");
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back(kLineBreakMark);
      // Takes the LF along with its CR. Handled one by one, the pair would give two marks and
      // decode to two line breaks.
      ++i;
    } else if (c == '\r' || c == '\n' || c == kEndOfFileMark) {
      out.push_back(kLineBreakMark);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string TrimControlChars(std::string_view text) {
  // The cast matters where char is signed: bytes from 128 up would be negative there and be
  // trimmed too.
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_control(text[begin])) ++begin;
  while (end > begin && is_control(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string ReadTrimmedLine(VxStringReader& reader) {
  return TrimControlChars(reader.ReadNextLine());
}

void AppendTaggedValue(VxStringBuilder& builder, std::string_view tag, std::string_view value) {
  builder.AppendElement(ValueLine("\t", tag, value));
}

void AppendTag(VxStringBuilder& builder, std::string_view tag) {
  builder.AppendElement(OpenTag(tag));
}

// IsOptional excuses only a missing tag; tags in the wrong order raise even then.
std::string ReadTaggedValue(VxStringReader& reader, std::string_view tag, bool IsOptional) {
  constexpr char kSource[] = "InputVxStreamC";
  // At the end there is no line to give back: stepping back there would
  // return a line that was already consumed.
  const bool line_available = !reader.IsEOF();
  const std::string line = EscapeLineBreaks(reader.ReadNextLine(), false);
  if (auto value = ValueBetweenTags(line, tag, CloseTagChoice::kLast, kSource)) return *value;
  if (!IsOptional) ThrowInvalidData(kSource, tag);
  if (line_available) reader.SkipOneBack();
  return "";
}

// The line is consumed even when the answer is false, so a second call tests the line after it.
bool ReadTagLine(VxStringReader& reader, std::string_view tag) {
  return ReadTrimmedLine(reader) == OpenTag(tag);
}

void PrintTaggedValue(TextFile& file, std::string_view tag, std::string_view value) {
  file.WriteLine(ValueLine("        ", tag, value));
}

void PrintTag(TextFile& file, std::string_view tag) { file.WriteLine("    " + OpenTag(tag)); }

std::string InputTaggedValue(TextFile& file, std::string_view tag) {
  constexpr char kSource[] = "InputVxC";
  const std::string line = EscapeLineBreaks(file.ReadLine(), false);
  if (auto value = ValueBetweenTags(line, tag, CloseTagChoice::kFirst, kSource)) return *value;
  ThrowInvalidData(kSource, tag);
}

bool InputTagLine(TextFile& file, std::string_view tag) {
  return TrimControlChars(file.ReadLine()) == OpenTag(tag);
}

}  // namespace vx
