#include "store/env_cipher_key.h"

#include <mutex>

#include "store/settings.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr std::string_view kKeyValueName = "EnvCipherKey";

std::mutex g_key_mutex;
std::optional<std::string> g_current_key;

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

std::optional<std::string> ReadStoredEnvCipherKey(int* status) {
  return ReadServerTextSetting(kSectionServerSettings, kKeyValueName, status);
}

std::string LoadEnvCipherKey() {
  std::string key = ReadStoredEnvCipherKey().value_or(std::string(kDefaultEnvCipherKey));
  if (auto problem = ValidateEnvCipherKey(key)) {
    throw VxError(kErrInvalidArgument, "LoadEnvCipherKey",
                  "Setting EnvCipherKey refused: " + *problem);
  }
  return key;
}

std::string CurrentEnvCipherKey() {
  std::lock_guard lock(g_key_mutex);
  if (!g_current_key) g_current_key = LoadEnvCipherKey();
  return *g_current_key;
}

void SetEnvCipherKey(std::string_view key) {
  if (auto problem = ValidateEnvCipherKey(key)) {
    throw VxError(kErrInvalidArgument, "SetEnvCipherKey", *problem);
  }
  std::lock_guard lock(g_key_mutex);
  g_current_key = std::string(key);
}

}  // namespace vx
