// vxreg: reads and writes the settings store from the shell, for operators
// and for tests that seed settings.
#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/settings_share.h"
#include "platform/settings_store.h"

namespace {

// Scripts can tell the two failures apart: 1 means the command line was accepted but the work
// failed, 2 means the command line or a value in it was rejected.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: vxreg [--root DIR] [--hive HKLM|HKCU] get KEY NAME\n"
    "       vxreg [--root DIR] [--hive HKLM|HKCU] set KEY NAME [--type TYPE] VALUE...\n"
    "       vxreg [--root DIR] [--hive HKLM|HKCU] delete KEY NAME\n"
    "       vxreg [--root DIR] [--hive HKLM|HKCU] dump [KEY]\n"
    "       vxreg [--root DIR] [--hive HKLM|HKCU] share KEY GROUP\n"
    "\n"
    "KEY separates key names with \"\\\", e.g. 'Software\\Pellucor\\Velmora "
    "Server\\ServerSettings'.\n"
    "TYPE is sz (the default), expand_sz, multi_sz (one VALUE per text), binary\n"
    "(hex digits), dword or qword (decimal, negative decimal or 0x hex).\n"
    "The store is DIR when given, else VX_REGISTRY_ROOT, else the built-in roots.\n"
    "The hive is HKLM unless --hive says otherwise.\n"
    "share lets the members of GROUP read KEY's values (and nothing else of the store).\n";

// ParseOptions fills this and Run reads it. An option given twice keeps its last value.
struct Options {
  std::optional<std::string> root;
  vx::Hive hive = vx::Hive::kLocalMachine;
  // Stays unset rather than defaulting to "sz" here, so that Run can reject --type with commands
  // other than set.
  std::optional<std::string> type;
  std::vector<std::string> args;  // the command and its operands
};

// Prints the message and the whole usage text to stderr, and returns the exit code so that callers
// can leave with a single return statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "vxreg: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Like UsageError but without the usage text, since the command line was understood. DumpKey
// ignores the returned code and uses only the message.
int Failure(const std::string& message) {
  std::fprintf(stderr, "vxreg: %s\n", message.c_str());
  return kExitFailure;
}

// Accepts the short and long hive names in any ASCII case. An unknown name leaves *hive untouched.
bool ParseHive(std::string_view text, vx::Hive* hive) {
  if (vx::AsciiEqualsNoCase(text, "HKLM") || vx::AsciiEqualsNoCase(text, "HKEY_LOCAL_MACHINE")) {
    *hive = vx::Hive::kLocalMachine;
    return true;
  }
  if (vx::AsciiEqualsNoCase(text, "HKCU") || vx::AsciiEqualsNoCase(text, "HKEY_CURRENT_USER")) {
    *hive = vx::Hive::kCurrentUser;
    return true;
  }
  return false;
}

// Options may stand anywhere; "--" ends them. Returns an error text or "".
std::string ParseOptions(int argc, char** argv, Options* options) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    // Only a double dash marks an option, so a negative number such as -5 passes through as an
    // operand.
    if (options_ended || arg.substr(0, 2) != "--") {
      options->args.emplace_back(arg);
      continue;
    }
    std::string_view name = arg.substr(2);
    std::string value;
    // The first "=" splits name from value, so --root=a=b gives the value "a=b", and the next
    // argument is not consumed.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    } else if (name == "root" || name == "hive" || name == "type") {
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // "--".
      if (i + 1 >= argc) return "option --" + std::string(name) + " needs a value";
      value = argv[++i];
    }
    if (name == "root") {
      options->root = value;
    } else if (name == "hive") {
      if (!ParseHive(value, &options->hive)) return "unknown hive '" + value + "'";
    } else if (name == "type") {
      options->type = value;
    } else {
      // The message quotes the whole argument because name has already lost any "=value" part.
      return "unknown option '" + std::string(arg) + "'";
    }
  }
  return "";
}

// Names a key in messages and dump headings; the empty key, which is the hive's root, gives the
// hive name alone without a trailing backslash.
std::string KeyLabel(vx::Hive hive, std::string_view key) {
  std::string label(vx::HiveName(hive));
  if (!key.empty()) label += "\\" + std::string(key);
  return label;
}

// A decimal (optionally negative, taken modulo 2^bits) or 0x-hex number.
bool ParseNumber(const std::string& text, int bits, std::uint64_t* number) {
  if (text.empty()) return false;
  bool negative = text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  // strtoull accepts a sign of its own, so a second one is refused here; otherwise "--5" would be
  // negated twice. A leading "+" is refused too.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') return false;
  // strtoull reports overflow only through errno and does not clear it on success, so an older
  // error would look like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
  // Anything left after the number, as in "12x", refuses the whole text.
  if (errno != 0 || *end != '\0') return false;
  // Shifting a 64-bit value by 64 is undefined, so the 64-bit limit is written out separately.
  std::uint64_t limit = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
  // Negative numbers may go down to the signed minimum, positive ones up to the unsigned maximum.
  // With 32 bits, -2147483648 passes and -2147483649 does not; -1 wraps and is masked to
  // 4294967295.
  if (negative ? n > limit / 2 + 1 : n > limit) return false;
  *number = (negative ? 0 - n : n) & limit;
  return true;
}

// Appends one byte for each digit pair, high digit first: "4F" gives 4 * 16 + 15 = 79. Empty text
// succeeds with no bytes. A bad digit can leave earlier bytes in *bytes, so callers must drop it
// on false.
bool ParseHex(std::string_view text, std::string* bytes) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// The value that `set` stores, from its type word and operands.
std::string BuildValue(const std::string& type_word, const std::vector<std::string>& operands,
                       vx::RegValue* value) {
  vx::RegType type;
  if (!vx::ParseRegTypeWord(type_word, &type)) return "unknown type '" + type_word + "'";
  // Handled before the operand count check because this type takes any number of texts, including
  // none.
  if (type == vx::kRegMultiSz) {
    *value = vx::RegValue::MultiSz(operands);
    return "";
  }
  if (operands.size() != 1) return "set of type " + type_word + " takes exactly one VALUE";
  const std::string& text = operands[0];
  std::uint64_t number = 0;
  switch (type) {
    case vx::kRegSz:
      *value = vx::RegValue::Sz(text);
      return "";
    case vx::kRegExpandSz:
      *value = vx::RegValue::ExpandSz(text);
      return "";
    case vx::kRegDword:
      if (!ParseNumber(text, 32, &number)) return "'" + text + "' is not a 32-bit number";
      *value = vx::RegValue::Dword(static_cast<std::uint32_t>(number));
      return "";
    case vx::kRegQword:
      if (!ParseNumber(text, 64, &number)) return "'" + text + "' is not a 64-bit number";
      *value = vx::RegValue::Qword(number);
      return "";
    case vx::kRegBinary:
    case vx::kRegNone: {
      std::string bytes;
      // The bytes go into a local string, so a failed parse never reaches *value.
      if (!ParseHex(text, &bytes)) return "'" + text + "' is not an even count of hex digits";
      *value = vx::RegValue::Binary(std::move(bytes));
      // Both hex types are built through Binary, so the parsed type is written back to keep
      // kRegNone distinct.
      value->type = type;
      return "";
    }
    // Not reached, as this type returned before the switch.
    case vx::kRegMultiSz:
      break;
  }
  return "unknown type '" + type_word + "'";
}

// Prints the bare data without name or type. A multi-string gives one line per text and nothing at
// all when it has none, while empty binary data still gives a blank line.
void PrintValue(const vx::RegValue& value) {
  std::string out;
  switch (value.type) {
    case vx::kRegSz:
    case vx::kRegExpandSz:
      out = value.bytes + "\n";
      break;
    case vx::kRegDword:
    case vx::kRegQword:
      out = std::to_string(value.number) + "\n";
      break;
    case vx::kRegMultiSz:
      for (const std::string& text : value.texts) out += text + "\n";
      break;
    case vx::kRegBinary:
    case vx::kRegNone:
      // The unsigned loop variable keeps bytes of 0x80 and above from becoming negative table
      // indexes.
      for (unsigned char c : value.bytes) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
      }
      out.push_back('\n');
      break;
  }
  // Writing by length lets text with embedded NUL bytes through whole.
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Prints the key, its values and, recursively, its subkeys; false when any
// part could not be read.
bool DumpKey(const vx::SettingsStore& store, vx::Hive hive, const std::string& key) {
  std::vector<vx::NamedValue> values;
  int status = store.ListValues(hive, key, &values);
  // A key whose values cannot be listed is not descended into.
  if (status != vx::kStatusOk) {
    Failure("cannot read " + KeyLabel(hive, key) + ": " + vx::StatusText(status));
    return false;
  }
  std::string out = "[" + KeyLabel(hive, key) + "]\n";
  for (const vx::NamedValue& value : values) out += "  " + vx::FormatValueLine(value) + "\n";
  // The key's block is written before the recursion, so parents come before their subkeys.
  std::fwrite(out.data(), 1, out.size(), stdout);

  std::vector<std::string> subkeys;
  status = store.ListSubkeys(hive, key, &subkeys);
  if (status != vx::kStatusOk) {
    Failure("cannot list the subkeys of " + KeyLabel(hive, key) + ": " + vx::StatusText(status));
    return false;
  }
  bool ok = true;
  for (const std::string& subkey : subkeys) {
    // The recursive call stands left of && so that it runs even after a sibling failed; swapping
    // the operands would end the dump at the first failure. Under the root the subkey name is the
    // whole path, with no leading backslash.
    ok = DumpKey(store, hive, key.empty() ? subkey : key + "\\" + subkey) && ok;
  }
  return ok;
}

int Run(const Options& options) {
  const std::vector<std::string>& args = options.args;
  if (args.empty()) return UsageError("no command given");
  const std::string& command = args[0];
  // An explicit --root wins over the environment, even when its value is empty, because only its
  // presence is tested.
  vx::SettingsStore store(options.root ? vx::HiveDirsUnder(*options.root)
                                       : vx::HiveDirsFromEnvironment());
  vx::Hive hive = options.hive;
  if (options.type && command != "set") return UsageError("--type belongs to set");

  if (command == "get" || command == "delete") {
    // The count includes the command word itself.
    if (args.size() != 3) return UsageError(command + " takes KEY and NAME");
    const std::string& key = args[1];
    const std::string& name = args[2];
    std::string label = "value \"" + name + "\" of " + KeyLabel(hive, key);
    if (command == "delete") {
      int status = store.DeleteValue(hive, key, name);
      if (status != vx::kStatusOk)
        return Failure("cannot delete " + label + ": " + vx::StatusText(status));
      return kExitOk;
    }
    vx::RegValue value;
    int status = store.QueryValue(hive, key, name, &value);
    if (status != vx::kStatusOk)
      return Failure("cannot read " + label + ": " + vx::StatusText(status));
    PrintValue(value);
    return kExitOk;
  }
  if (command == "set") {
    // A missing VALUE gets past this check on purpose of the types: BuildValue decides how many
    // operands each one takes.
    if (args.size() < 3) return UsageError("set takes KEY, NAME and VALUE");
    const std::string& key = args[1];
    const std::string& name = args[2];
    vx::RegValue value;
    // The value is built before the store is touched, so a malformed one creates no key.
    std::string error = BuildValue(options.type.value_or("sz"),
                                   std::vector<std::string>(args.begin() + 3, args.end()), &value);
    if (!error.empty()) return UsageError(error);
    int status = store.CreateKey(hive, key);
    // Runs only when the key was created or opened successfully, so status holds the first
    // failure.
    if (status == vx::kStatusOk) status = store.SetValue(hive, key, name, value);
    if (status != vx::kStatusOk) {
      return Failure("cannot write value \"" + name + "\" of " + KeyLabel(hive, key) + ": " +
                     vx::StatusText(status));
    }
    return kExitOk;
  }
  if (command == "share") {
    if (args.size() != 3) return UsageError("share takes KEY and GROUP");
    const std::string& key = args[1];
    // getgrnam returns storage that a later group lookup may overwrite, so the group id is used at
    // once.
    const group* found = ::getgrnam(args[2].c_str());
    if (found == nullptr) return Failure("no group named \"" + args[2] + "\"");
    // A returned value is the problem's text; an empty result means success.
    if (auto problem = vx::ShareKeyWithGroup(store, hive, key, found->gr_gid)) {
      return Failure("cannot share " + KeyLabel(hive, key) + " with group \"" + args[2] +
                     "\": " + *problem);
    }
    return kExitOk;
  }
  if (command == "dump") {
    if (args.size() > 2) return UsageError("dump takes at most one KEY");
    // Without KEY the dump starts at the hive's root. One unreadable part makes the exit code a
    // failure although the rest was printed.
    return DumpKey(store, hive, args.size() == 2 ? args[1] : "") ? kExitOk : kExitFailure;
  }
  return UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for before options are parsed, so it works even beside an invalid option. After
  // "--" the same words are ordinary operands.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  Options options;
  std::string error = ParseOptions(argc, argv, &options);
  if (!error.empty()) return UsageError(error);
  return Run(options);
}
