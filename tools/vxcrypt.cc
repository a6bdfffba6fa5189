// vxcrypt: the client tool that enciphers a password into the 80 hexadecimal
// digits that task files and request files carry, deciphers such digits,
// enciphers a step variable's value for a SETP entry, and wraps a plain task
// file into the enciphered envelope and back.
//
//   vxcrypt [--key KEY] password [TEXT]    (TEXT read from stdin when absent)
//   vxcrypt [--key KEY] decipher HEX
//   vxcrypt [--envkey TABLE] setp [TEXT]   (TEXT read from stdin when absent)
//   vxcrypt wrap IN OUT
//   vxcrypt unwrap IN OUT
//
// Exit status: 0 done, 1 failure, 2 usage error.
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "store/cipher_key.h"
#include "store/env_cipher_key.h"
#include "store/env_value_cipher.h"
#include "platform/settings_store.h"
#include "store/settings.h"
#include "store/task_file_envelope.h"
#include "store/text_cipher.h"
#include "store/vx_error.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: vxcrypt [--key KEY] password [TEXT]\n"
    "       vxcrypt [--key KEY] decipher HEX\n"
    "       vxcrypt [--envkey TABLE] setp [TEXT]\n"
    "       vxcrypt wrap IN OUT\n"
    "       vxcrypt unwrap IN OUT\n";

int Usage(const std::string& problem) {
  std::cerr << "vxcrypt: " << problem << "\n" << kUsage;
  return kExitUsage;
}

int Fail(const std::string& problem) {
  std::cerr << "vxcrypt: " << problem << "\n";
  return kExitFailure;
}

// One of the installation's keys as the settings store holds it, and how
// vxcrypt speaks of it.
struct InstallationKey {
  std::string_view setting;        // the value's name in ClientSettings
  std::string_view title;          // what it is
  std::string_view noun;           // "key" or "table"
  std::string_view option;         // the option that gives it instead
  std::string default_note;        // how the default is named
  std::string_view default_value;  // used when the store holds none
  std::optional<std::string> (*read)(const vx::ServerSettings&, int*);
  std::optional<std::string> (*validate)(std::string_view);
};

const InstallationKey kPasswordKey = {
    "CipherKey",
    "cipher key",
    "key",
    "--key",
    "the default key \"" + std::string(vx::kDefaultCipherKey) + "\"",
    vx::kDefaultCipherKey,
    vx::ReadStoredCipherKey,
    vx::ValidateCipherKey};
const InstallationKey kSetpTable = {"EnvCipherKey",
                                    "environment cipher key",
                                    "table",
                                    "--envkey",
                                    "the default table",
                                    vx::kDefaultEnvCipherKey,
                                    vx::ReadStoredEnvCipherKey,
                                    vx::ValidateEnvCipherKey};

// The value of the option when given, else the installation's key; nothing
// after reporting a stored key that cannot be read or is refused.
std::optional<std::string> ResolveKey(const vx::ServerSettings& settings,
                                      const InstallationKey& key,
                                      const std::optional<std::string>& option_value) {
  if (option_value) return option_value;
  const std::string setting(key.setting);
  int status = vx::kStatusOk;
  std::optional<std::string> stored = key.read(settings, &status);
  if (!stored && status != vx::kStatusNotFound) {
    // The installation has a key this account may not read: what is
    // enciphered under any other fails on the server.
    Fail("cannot read the installation's " + std::string(key.title) + ", the setting " + setting +
         " of the settings store (" + vx::StatusText(status) +
         "); ask an administrator to let this account submit, or give the " +
         std::string(key.noun) + " with " + std::string(key.option));
    return std::nullopt;
  }
  if (!stored) {
    // Say so: a client that silently used another key than the server's would
    // write texts the server cannot read.
    std::cerr << "vxcrypt: cannot read the setting " << vx::kSectionClientSettings << "\\"
              << setting << " from the settings store (no " << setting << " value); using "
              << key.default_note << "\n";
    return std::string(key.default_value);
  }
  if (auto problem = key.validate(*stored)) {
    Fail("the stored setting " + setting + " is refused: " + *problem);
    return std::nullopt;
  }
  return stored;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

// The first line of standard input without its line end (LF or CR LF).
std::string ReadPasswordLine() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int RunPassword(const std::vector<std::string>& args, const std::string& key,
                vx::RandomSource& random) {
  if (args.size() > 1) return Usage("password takes at most one TEXT");
  if (!args.empty()) {
    std::cerr << "vxcrypt: warning: a password on the command line is visible to other "
                 "users (ps, /proc) and in shell history; prefer standard input\n";
  }
  const std::string password = args.empty() ? ReadPasswordLine() : args[0];
  if (password.size() > static_cast<std::size_t>(vx::kMaxPasswordLength)) {
    return Fail("the password has " + std::to_string(password.size()) +
                " bytes; a password block holds at most 39");
  }
  std::cout << vx::TextToHex(vx::CipherPassword(password, "E", key, random), "") << "\n";
  return 0;
}

int RunDecipher(const std::vector<std::string>& args, const std::string& key) {
  if (args.size() != 1) return Usage("decipher takes one HEX argument");
  const std::string block = vx::HexToText(args[0]);
  if (block.size() != static_cast<std::size_t>(vx::kPasswordBlockSize)) {
    return Fail("HEX must hold 80 hexadecimal digits (0-9, A-F)");
  }
  std::cout << vx::DecipherPassword(block, key) << "\n";
  return 0;
}

int RunSetp(const std::vector<std::string>& args, const std::string& table,
            vx::RandomSource& random) {
  if (args.size() > 1) return Usage("setp takes at most one TEXT");
  if (!args.empty()) {
    std::cerr << "vxcrypt: warning: a value on the command line is visible to other "
                 "users (ps, /proc) and in shell history; prefer standard input\n";
  }
  const std::string value = args.empty() ? ReadPasswordLine() : args[0];
  if (value.empty() || value.size() > vx::kMaxEnvValueLength) {
    return Fail("the value has " + std::to_string(value.size()) +
                " bytes; a SETP value holds 1 to 127");
  }
  std::cout << vx::EncipherValue(value, table, random) << "\n";
  return 0;
}

// The line an enciphered task file carries right after RESERVED2 and a plain
// one must not.
constexpr std::string_view kEditPppLine = "\t<EDITPPP></EDITPPP>\r\n";

// Position just after the CR LF of the line holding </RESERVED2>; npos when
// the text has no such line.
std::size_t EndOfReserved2Line(const std::string& text) {
  std::size_t tag = text.find("</RESERVED2>");
  if (tag == std::string::npos) return std::string::npos;
  std::size_t end = text.find("\r\n", tag);
  return end == std::string::npos ? std::string::npos : end + 2;
}

// A plain task file made ready for the envelope: the EDITPPP line added after
// RESERVED2 unless the client put one there already.
std::optional<std::string> AddEditPppLine(const std::string& plain) {
  if (vx::HasEditPppLine(plain)) return plain;
  std::size_t at = EndOfReserved2Line(plain);
  if (at == std::string::npos) return std::nullopt;
  std::string out = plain;
  out.insert(at, kEditPppLine);
  return out;
}

// The deciphered text as a plain task file: the EDITPPP line after RESERVED2
// removed, as the plain reader expects NUMBERSTEPS there.
std::string RemoveEditPppLine(std::string text) {
  std::size_t at = EndOfReserved2Line(text);
  if (at == std::string::npos) return text;
  std::size_t end = text.find("\r\n", at);
  if (end != std::string::npos &&
      text.substr(at, end - at).find("<EDITPPP>") != std::string::npos) {
    text.erase(at, end + 2 - at);
  }
  return text;
}

int RunEnvelope(const std::string& command, const std::vector<std::string>& args,
                vx::RandomSource& random) {
  if (args.size() != 2) return Usage(command + " takes IN and OUT");
  std::string text;
  if (!ReadWholeFile(args[0], text)) return Fail("cannot read " + args[0]);
  std::string result;
  if (command == "wrap") {
    std::optional<std::string> ready = AddEditPppLine(text);
    if (!ready) return Fail(args[0] + " is not a task file: it has no RESERVED2 line");
    try {
      result = vx::WrapTaskFileText(*ready, random);
    } catch (const vx::VxError& error) {
      return Fail(args[0] + ": " + error.description());
    }
  } else {
    std::optional<std::string> plain = vx::UnwrapTaskFileText(text);
    if (!plain) return Fail(args[0] + " is not an enciphered task file");
    result = RemoveEditPppLine(std::move(*plain));
  }
  if (!WriteWholeFile(args[1], result)) return Fail("cannot write " + args[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vx::SystemRandom random;
  std::optional<std::string> option_key;
  std::optional<std::string> option_table;
  while (!args.empty() && (args[0] == "--key" || args[0] == "--envkey")) {
    if (args.size() < 2) return Usage(args[0] + " needs a value");
    if (args[0] == "--key") {
      option_key = args[1];
      if (auto problem = vx::ValidateCipherKey(*option_key)) return Usage(*problem);
    } else {
      option_table = args[1];
      if (auto problem = vx::ValidateEnvCipherKey(*option_table)) return Usage(*problem);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage("no command given");
  const std::string command = args[0];
  args.erase(args.begin());
  // The installation's keys are read from the settings store the
  // environment names.
  vx::SettingsStore settings_store(vx::HiveDirsFromEnvironment());
  const vx::ServerSettings settings(settings_store);

  if (command == "setp") {
    if (option_key) return Usage("--key does not apply to setp; use --envkey");
    std::optional<std::string> table = ResolveKey(settings, kSetpTable, option_table);
    if (!table) return kExitFailure;
    return RunSetp(args, *table, random);
  }
  if (option_table) return Usage("--envkey applies only to setp");
  if (command == "wrap" || command == "unwrap") {
    if (option_key) return Usage("--key does not apply to " + command);
    return RunEnvelope(command, args, random);
  }
  if (command != "password" && command != "decipher") return Usage("unknown command " + command);
  std::optional<std::string> key;
  try {
    key = ResolveKey(settings, kPasswordKey, option_key);
  } catch (const vx::VxError& error) {
    return Fail(error.description());
  }
  if (!key) return kExitFailure;
  return command == "password" ? RunPassword(args, *key, random) : RunDecipher(args, *key);
}
