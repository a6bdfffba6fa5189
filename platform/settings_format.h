// The typed values of the settings store and the text file that holds the
// values of one key. A file starts with the line "VXREG1 <key path>" and holds
// one value a line, LF-terminated:
//   sz "ServPath" "/srv/queue/"
//   dword "LOCK" 0x00000000
//   binary "Blob" 0102FF
//   multi_sz "List" "one" "two"
// Quoted texts escape \\ \" \n \r \t and \xHH for the other bytes below 0x20
// and 0x7F; bytes of 0x80 and above stand as themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// The value types, numbered as the registry numbers them.
enum RegType : int {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// One typed value. Which member carries the data depends on the type.
struct RegValue {
  RegType type = kRegNone;
  std::string bytes;               // sz and expand_sz: the text; binary and none: the data
  std::vector<std::string> texts;  // multi_sz: the texts in order
  std::uint64_t number = 0;        // dword (32 bits) and qword

  // A text value of type sz.
  static RegValue Sz(std::string text);
  // A text value of type expand_sz.
  static RegValue ExpandSz(std::string text);
  // Raw data of type binary.
  static RegValue Binary(std::string data);
  // A 32-bit number of type dword.
  static RegValue Dword(std::uint32_t number);
  // A 64-bit number of type qword.
  static RegValue Qword(std::uint64_t number);
  // A list of texts of type multi_sz.
  static RegValue MultiSz(std::vector<std::string> texts);

  bool operator==(const RegValue&) const = default;
};

// A value with its name; the empty name is the key's default value.
struct NamedValue {
  std::string name;
  RegValue value;

  bool operator==(const NamedValue&) const = default;
};

// The content of one key's file.
struct KeyFile {
  std::string path;                // the key path as first spelt; informational only
  std::vector<NamedValue> values;  // in file order
};

// The first value whose name equals name ignoring ASCII case, or nullptr.
const NamedValue* FindValue(const KeyFile& file, std::string_view name);
NamedValue* FindValue(KeyFile& file, std::string_view name);

// The file text of a key.
std::string SerializeKeyFile(const KeyFile& file);
// Parses a key's file text; false when any line does not parse.
bool ParseKeyFile(std::string_view text, KeyFile* file);

// One value as its file line, without the line end.
std::string FormatValueLine(const NamedValue& value);

// The file word of a type ("sz", "dword", ...).
std::string_view RegTypeWord(RegType type);
// The type of a file word; false for an unknown word.
bool ParseRegTypeWord(std::string_view word, RegType* type);

// The names of a key path split at "\"; empty names (doubled or trailing
// separators) are dropped.
std::vector<std::string> SplitKeyPath(std::string_view path);

// The folder name of one key name: ASCII-lowered, with %HH for "/", "%",
// bytes below 0x20, 0x7F and a leading "." and for the "v" of names that
// would clash with the key's own "values" files.
std::string EncodeKeyName(std::string_view name);
// Undoes the %HH escapes of a folder name (the case folding stays).
std::string DecodeKeyName(std::string_view folder_name);

}  // namespace vx
