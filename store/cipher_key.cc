#include "store/cipher_key.h"

#include <mutex>

#include "store/settings.h"
#include "store/vx_error.h"

namespace vx {
namespace {

constexpr std::string_view kKeyValueName = "CipherKey";

std::mutex g_key_mutex;
std::optional<std::string> g_current_key;

[[noreturn]] void ThrowRefusedKey(const char* source, const std::string& reason) {
  throw VxError(kErrInvalidArgument, source, reason);
}

}  // namespace

std::optional<std::string> ValidateCipherKey(std::string_view key) {
  if (key.empty()) {
    return std::string("The cipher key is empty; it must hold 1 to 40 characters.");
  }
  if (key.size() > kMaxCipherKeyLength) {
    return "The cipher key has " + std::to_string(key.size()) +
           " characters; it must hold 1 to 40 characters.";
  }
  return std::nullopt;
}

std::optional<std::string> ReadStoredCipherKey(int* status) {
  return ReadServerTextSetting(kSectionServerSettings, kKeyValueName, status);
}

std::string LoadCipherKey() {
  std::string key = ReadStoredCipherKey().value_or(std::string(kDefaultCipherKey));
  if (auto problem = ValidateCipherKey(key)) {
    ThrowRefusedKey("LoadCipherKey", "Setting CipherKey refused: " + *problem);
  }
  return key;
}

bool IsDefaultCipherKey(std::string_view key) { return key == kDefaultCipherKey; }

std::string CurrentCipherKey() {
  std::lock_guard lock(g_key_mutex);
  if (!g_current_key) g_current_key = LoadCipherKey();
  return *g_current_key;
}

void SetCipherKey(std::string_view key) {
  if (auto problem = ValidateCipherKey(key)) ThrowRefusedKey("SetCipherKey", *problem);
  std::lock_guard lock(g_key_mutex);
  g_current_key = std::string(key);
}

}  // namespace vx
