/*
 * Checks, loads and holds the key table of the environment value cipher. The stored table, the
 * default and a table given to Set all pass the same check. A refusal at start is kept, not
 * thrown, so construction succeeds and Set can still supply a good table.
 */
#include "store/env_cipher_key.h"

namespace vx {
namespace {

constexpr std::string_view kKeyValueName = "EnvCipherKey";

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> ValidateEnvCipherKey(std::string_view key) {
  if (key.size() != kEnvCipherKeyLength) {
    return "The environment cipher key has " + std::to_string(key.size()) +
           " characters; it must hold 256 hexadecimal digits.";
  }
  for (char c : key) {
    // The digits themselves are the key bytes, so "a" and "A" are not the
    // same key; only the upper-case form is accepted.
    if (!IsUpperHexDigit(c)) {
      return std::string(
          "The environment cipher key may hold only the digits 0-9 and the letters A-F.");
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReadStoredEnvCipherKey(const ServerSettings& settings, int* status) {
  return settings.ReadClientTextSetting(kKeyValueName, status);
}

std::string LoadEnvCipherKey(const ServerSettings& settings) {
  // The default replaces only a missing value: a stored text of 255 digits is refused below.
  std::string key = ReadStoredEnvCipherKey(settings).value_or(std::string(kDefaultEnvCipherKey));
  if (auto problem = ValidateEnvCipherKey(key)) {
    throw VxError(kErrInvalidArgument, "LoadEnvCipherKey",
                  "Setting EnvCipherKey refused: " + *problem);
  }
  return key;
}

EnvCipherKeyInUse::EnvCipherKeyInUse(const ServerSettings& settings) {
  try {
    key_ = LoadEnvCipherKey(settings);
  } catch (const VxError& refused) {
    refusal_ = refused;
  }
}

const std::string& EnvCipherKeyInUse::Current() const {
  if (refusal_) throw *refusal_;
  return key_;
}

void EnvCipherKeyInUse::Set(std::string_view key) {
  // The check comes before any assignment, so a refused key leaves the table in use, or the kept
  // refusal, as it was.
  if (auto problem = ValidateEnvCipherKey(key)) {
    throw VxError(kErrInvalidArgument, "SetEnvCipherKey", *problem);
  }
  key_ = std::string(key);
  // Without this, Current would go on throwing the old refusal despite the good key.
  refusal_.reset();
}

}  // namespace vx
