// The installation's key for the password block cipher. It is the setting
// CipherKey of section ClientSettings, read by the server, the job runner and
// every client tool, so that a block written by one deciphers in the others;
// that section is the one the accounts that may submit are let read.
// Installations set up before it keep the key in section ServerSettings,
// which is read when ClientSettings holds none. Clients share the key, so the
// public default stays usable; the server only warns when it is in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/settings.h"
#include "store/vx_error.h"

namespace vx {

// The key used when the installation sets none.
inline constexpr std::string_view kDefaultCipherKey = "R58K2M7q3D9F4H6";
// The longest key the 40-byte block can use.
inline constexpr std::size_t kMaxCipherKeyLength = 40;

// Nothing when the key is usable; otherwise the reason it is refused (empty,
// or longer than a block).
std::optional<std::string> ValidateCipherKey(std::string_view key);

// The setting's value, read without asking for write access (clients may
// read the key but not change it): from ClientSettings, else from
// ServerSettings when ClientSettings holds no key. Nothing when the store
// holds no such text value or cannot be read, with the store's status in
// *status when given (2 only when neither section holds a key). The value
// is returned unvalidated.
std::optional<std::string> ReadStoredCipherKey(const ServerSettings& settings,
                                               int* status = nullptr);
// The installation key: the setting, or the default when it is missing.
// Raises VxError 5 when the stored key is refused.
std::string LoadCipherKey(const ServerSettings& settings);

// True when the key is the built-in default.
bool IsDefaultCipherKey(std::string_view key);

// The key a program enciphers and deciphers passwords with: the installation
// key, loaded once when the program starts, until another is set.
class CipherKeyInUse {
 public:
  // Loads the installation key (LoadCipherKey). A refused key is kept as
  // its refusal, which every use of the key then raises.
  explicit CipherKeyInUse(const ServerSettings& settings);

  // The key. Raises LoadCipherKey's VxError 5 when the stored key was refused.
  const std::string& Current() const;
  // Makes key the key in use. Raises VxError 5 when the key is refused.
  void Set(std::string_view key);

 private:
  std::string key_;
  std::optional<VxError> refusal_;  // why the stored key was refused, until Set
};

}  // namespace vx
