/*
 * Turns the typed values of a key into lines of text and back, and key names into folder names and
 * back. SerializeKeyFile writes a header and one FormatValueLine per value; ParseKeyFile splits
 * the text again and passes each line through ParseValueLine to ParseData, which reads the data by
 * its type. Names and texts are quoted with escapes, so a line break inside one never splits its
 * line. The functions share only constant tables and work on what the caller passes in; no file is
 * opened here.
 */
#include "platform/settings_format.h"

#include <array>
#include <utility>

#include "platform/ascii.h"

namespace vx {
namespace {

constexpr std::string_view kMagic = "VXREG1";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Read in both directions, by RegTypeWord and ParseRegTypeWord. A new type needs its word here and
// a case in both ParseData and FormatValueLine.
constexpr std::array<std::pair<RegType, std::string_view>, 7> kTypeWords = {{
    {kRegNone, "none"},
    {kRegSz, "sz"},
    {kRegExpandSz, "expand_sz"},
    {kRegBinary, "binary"},
    {kRegDword, "dword"},
    {kRegMultiSz, "multi_sz"},
    {kRegQword, "qword"},
}};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void AppendHexByte(std::string* out, unsigned char byte) {
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0x0F]);
}

bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// TakeQuoted undoes exactly these escapes, so the two must change together. Bytes from 0x80 up
// pass unchanged, which keeps UTF-8 text readable.
void AppendQuoted(std::string* out, std::string_view text) {
  out->push_back('"');
  for (char c : text) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (IsControlByte(static_cast<unsigned char>(c))) {
          out->append("\\x");
          AppendHexByte(out, static_cast<unsigned char>(c));
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

// Reads a quoted text at the front of *rest and removes it from *rest.
bool TakeQuoted(std::string_view* rest, std::string* text) {
  // Works on a copy of the view, so *rest moves only on success; *text may hold a partial text
  // after a failure.
  std::string_view in = *rest;
  if (in.empty() || in.front() != '"') return false;
  text->clear();
  std::size_t i = 1;
  while (i < in.size()) {
    char c = in[i++];
    if (c == '"') {
      rest->remove_prefix(i);
      return true;
    }
    if (c != '\\') {
      text->push_back(c);
      continue;
    }
    if (i >= in.size()) return false;
    char e = in[i++];
    switch (e) {
      case '\\':
        text->push_back('\\');
        break;
      case '"':
        text->push_back('"');
        break;
      case 'n':
        text->push_back('\n');
        break;
      case 'r':
        text->push_back('\r');
        break;
      case 't':
        text->push_back('\t');
        break;
      case 'x': {
        // Exactly two digits are taken: \x41 gives 4 * 16 + 1 = 65, and a digit after them is
        // ordinary text.
        if (i + 2 > in.size()) return false;
        int hi = HexValue(in[i]), lo = HexValue(in[i + 1]);
        if (hi < 0 || lo < 0) return false;
        text->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;  // no closing quote
}

// "0x" followed by 1..max_digits hex digits, and nothing else.
bool ParseHexNumber(std::string_view text, std::size_t max_digits, std::uint64_t* number) {
  // Three characters at least, so that "0x" alone is refused.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  text.remove_prefix(2);
  // The limit is what prevents overflow: 16 digits fill the 64 bits of n, and 8 keep a dword
  // within 32 bits. Fewer digits are fine: "0x1F" gives 1 * 16 + 15 = 31.
  if (text.size() > max_digits) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    int v = HexValue(c);
    if (v < 0) return false;
    n = n * 16 + static_cast<unsigned>(v);
  }
  *number = n;
  return true;
}

// An empty text is valid and gives no bytes; an odd number of digits is refused.
bool ParseHexBytes(std::string_view text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// The data part of a value line (after the name and its blank).
bool ParseData(RegType type, std::string_view data, RegValue* value) {
  value->type = type;
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
      // Nothing may follow the closing quote.
      return TakeQuoted(&data, &value->bytes) && data.empty();
    case kRegMultiSz:
      // No data at all is an empty list, while a single "" is a list of one empty text. Exactly
      // one blank parts two texts, and a blank with nothing after it is refused.
      while (!data.empty()) {
        std::string text;
        if (!TakeQuoted(&data, &text)) return false;
        value->texts.push_back(std::move(text));
        if (data.empty()) break;
        if (data.front() != ' ' || data.size() == 1) return false;
        data.remove_prefix(1);
      }
      return true;
    case kRegBinary:
    case kRegNone:
      return ParseHexBytes(data, &value->bytes);
    case kRegDword:
      return ParseHexNumber(data, 8, &value->number);
    case kRegQword:
      return ParseHexNumber(data, 16, &value->number);
  }
  return false;
}

bool ParseValueLine(std::string_view line, NamedValue* value) {
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  RegType type;
  if (!ParseRegTypeWord(line.substr(0, blank), &type)) return false;
  std::string_view rest = line.substr(blank + 1);
  if (!TakeQuoted(&rest, &value->name)) return false;
  // A line may end after the name. ParseData then gets empty data, which suits binary, none and
  // multi_sz but fails for the string and number types.
  if (!rest.empty()) {
    if (rest.front() != ' ') return false;
    rest.remove_prefix(1);
  }
  return ParseData(type, rest, &value->value);
}

// The header's key path: control bytes as \xHH so that it stays one line.
std::string HeaderPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (IsControlByte(static_cast<unsigned char>(c))) {
      out.append("\\x");
      AppendHexByte(&out, static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The type decides which field counts: bytes for sz, expand_sz, binary and none, number for dword
// and qword, texts for multi_sz. The makers below set only the field of their type.
RegValue RegValue::Sz(std::string text) {
  RegValue v;
  v.type = kRegSz;
  v.bytes = std::move(text);
  return v;
}

RegValue RegValue::ExpandSz(std::string text) {
  RegValue v = Sz(std::move(text));
  v.type = kRegExpandSz;
  return v;
}

RegValue RegValue::Binary(std::string data) {
  RegValue v;
  v.type = kRegBinary;
  v.bytes = std::move(data);
  return v;
}

RegValue RegValue::Dword(std::uint32_t number) {
  RegValue v;
  v.type = kRegDword;
  v.number = number;
  return v;
}

RegValue RegValue::Qword(std::uint64_t number) {
  RegValue v;
  v.type = kRegQword;
  v.number = number;
  return v;
}

RegValue RegValue::MultiSz(std::vector<std::string> texts) {
  RegValue v;
  v.type = kRegMultiSz;
  v.texts = std::move(texts);
  return v;
}

// The first match wins and ASCII case is ignored. The pointer leads into file.values, so adding or
// removing values can leave it dangling.
const NamedValue* FindValue(const KeyFile& file, std::string_view name) {
  for (const NamedValue& v : file.values) {
    if (AsciiEqualsNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

NamedValue* FindValue(KeyFile& file, std::string_view name) {
  // as_const picks the const overload; without it this function would call itself forever. Casting
  // const away is sound because file itself is not const.
  return const_cast<NamedValue*>(FindValue(std::as_const(file), name));
}

std::string_view RegTypeWord(RegType type) {
  for (const auto& [t, word] : kTypeWords) {
    if (t == type) return word;
  }
  return "none";
}

bool ParseRegTypeWord(std::string_view word, RegType* type) {
  for (const auto& [t, w] : kTypeWords) {
    if (w == word) {
      *type = t;
      return true;
    }
  }
  return false;
}

// Writes the line without its line break, in the form ParseValueLine reads.
std::string FormatValueLine(const NamedValue& value) {
  const RegValue& v = value.value;
  std::string line(RegTypeWord(v.type));
  line.push_back(' ');
  AppendQuoted(&line, value.name);
  switch (v.type) {
    case kRegSz:
    case kRegExpandSz:
      line.push_back(' ');
      AppendQuoted(&line, v.bytes);
      break;
    case kRegMultiSz:
      for (const std::string& text : v.texts) {
        line.push_back(' ');
        AppendQuoted(&line, text);
      }
      break;
    case kRegBinary:
    case kRegNone:
      // The blank is left out when there is no data, so an empty binary value ends right after its
      // name.
      if (!v.bytes.empty()) line.push_back(' ');
      for (char c : v.bytes) AppendHexByte(&line, static_cast<unsigned char>(c));
      break;
    case kRegDword:
    case kRegQword: {
      int digits = v.type == kRegDword ? 8 : 16;
      line.append(" 0x");
      // Highest digit first at full width: for a dword shift runs from 28 down to 0, and 31
      // becomes 0x0000001F.
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        line.push_back(kHexDigits[(v.number >> shift) & 0x0F]);
      }
      break;
    }
  }
  return line;
}

std::string SerializeKeyFile(const KeyFile& file) {
  std::string out(kMagic);
  out.push_back(' ');
  out.append(HeaderPath(file.path));
  out.push_back('\n');
  for (const NamedValue& v : file.values) {
    out.append(FormatValueLine(v));
    out.push_back('\n');
  }
  return out;
}

// One bad line fails the whole text, and *file then keeps what was read before it, so a caller
// should use it only on success.
bool ParseKeyFile(std::string_view text, KeyFile* file) {
  file->path.clear();
  file->values.clear();
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Tolerate a file saved by an editor with CR LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line.substr(0, kMagic.size()) != kMagic) return false;
      line.remove_prefix(kMagic.size());
      // The magic must end there or be followed by a blank, so "VXREG12" is not taken for this
      // format.
      if (!line.empty() && line.front() != ' ') return false;
      file->path = std::string(line.empty() ? line : line.substr(1));
      first = false;
      continue;
    }
    if (line.empty()) continue;
    NamedValue value;
    if (!ParseValueLine(line, &value)) return false;
    file->values.push_back(std::move(value));
  }
  // False for an empty text, which has no header; a header without values is a valid key.
  return !first;
}

std::vector<std::string> SplitKeyPath(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    std::size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    if (!name.empty()) names.emplace_back(name);
    path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
  }
  return names;
}

std::string EncodeKeyName(std::string_view name) {
  std::string folded = AsciiLower(name);
  // "values" and "values.tmp.<pid>" are the key's own files beside its subkeys.
  bool clashes = folded.substr(0, 6) == "values" && (folded.size() == 6 || folded[6] == '.');
  std::string out;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(folded[i]);
    // '/' would split the folder name and '%' starts an escape, so both are escaped anywhere. A
    // dot matters only in front, where it could form "." or "..". Escaping the first letter is
    // enough to end a clash: "Values" becomes "%76alues", while "valuesx" stays as it is.
    bool escape = c == '/' || c == '%' || IsControlByte(c) || (i == 0 && (c == '.' || clashes));
    if (escape) {
      out.push_back('%');
      AppendHexByte(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Gives back the folded name, as the upper case lost in EncodeKeyName is not stored.
std::string DecodeKeyName(std::string_view folder_name) {
  std::string out;
  for (std::size_t i = 0; i < folder_name.size(); ++i) {
    // A '%' without two hex digits after it is kept as plain text, so a folder name of another
    // origin still decodes to something.
    int hi = i + 2 < folder_name.size() ? HexValue(folder_name[i + 1]) : -1;
    int lo = i + 2 < folder_name.size() ? HexValue(folder_name[i + 2]) : -1;
    if (folder_name[i] == '%' && hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(folder_name[i]);
    }
  }
  return out;
}

}  // namespace vx
