/*
 * Checks, loads and holds the password cipher's key. Loading takes the setting or the default and
 * validates either. The holder keeps the key or its refusal, so a refused setting does not stop
 * construction.
 */
#include "store/cipher_key.h"

namespace vx {
namespace {

constexpr std::string_view kKeyValueName = "CipherKey";

[[noreturn]] void ThrowRefusedKey(const char* source, const std::string& reason) {
  throw VxError(kErrInvalidArgument, source, reason);
}

}  // namespace

std::optional<std::string> ValidateCipherKey(std::string_view key) {
  if (key.empty()) {
    return std::string("The cipher key is empty; it must hold 1 to 40 characters.");
  }
  // The size counts bytes, so 20 two-byte UTF-8 letters reach the limit of 40 and one more is
  // refused.
  if (key.size() > kMaxCipherKeyLength) {
    return "The cipher key has " + std::to_string(key.size()) +
           " characters; it must hold 1 to 40 characters.";
  }
  return std::nullopt;
}

std::optional<std::string> ReadStoredCipherKey(const ServerSettings& settings, int* status) {
  return settings.ReadClientTextSetting(kKeyValueName, status);
}

std::string LoadCipherKey(const ServerSettings& settings) {
  // Only an absent value becomes the default; a present but empty one is refused below.
  std::string key = ReadStoredCipherKey(settings).value_or(std::string(kDefaultCipherKey));
  if (auto problem = ValidateCipherKey(key)) {
    ThrowRefusedKey("LoadCipherKey", "Setting CipherKey refused: " + *problem);
  }
  return key;
}

bool IsDefaultCipherKey(std::string_view key) { return key == kDefaultCipherKey; }

CipherKeyInUse::CipherKeyInUse(const ServerSettings& settings) {
  try {
    key_ = LoadCipherKey(settings);
  } catch (const VxError& refused) {
    refusal_ = refused;
  }
}

const std::string& CipherKeyInUse::Current() const {
  if (refusal_) throw *refusal_;
  return key_;
}

void CipherKeyInUse::Set(std::string_view key) {
  if (auto problem = ValidateCipherKey(key)) ThrowRefusedKey("SetCipherKey", *problem);
  key_ = std::string(key);
  // Current tests the refusal first, so it would keep throwing without this reset.
  refusal_.reset();
}

}  // namespace vx
