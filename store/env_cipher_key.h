// The installation's key table for the environment value cipher. It is the
// setting EnvCipherKey of section ClientSettings, read by the job runner and
// by the tools that write enciphered SETP values, so that a value written by
// one deciphers in the other; that section is the one the accounts that may
// submit are let read. Installations set up before it keep the table in
// section ServerSettings, which is read when ClientSettings holds none. Like
// the password key it only obfuscates: the default is public, and anyone who
// can read the setting can read every value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/settings.h"
#include "store/vx_error.h"

namespace vx {

// The key table used when the installation sets none.
inline constexpr std::string_view kDefaultEnvCipherKey =
    "8F630A1D032AE64527AA61D2878EFEBE2D8FEE87DC557B04EBABC8F6A53DEC6A"
    "6524D4D1F7F0B415F847CF470513F33E96B8F1F5DC155C525C486894D2A08996"
    "E3423E0236497D6B30FE1C489725F6ABED7EA00E4D49B79563B905B1BC97D48F"
    "C24BC592A84706827FB28C750E3272AE952BCD5CF03F11A3800BC91CC46F7BF7";
// The number of characters of a key table.
inline constexpr std::size_t kEnvCipherKeyLength = 256;

// Nothing when the table is usable; otherwise why it is refused (not 256
// characters, or a character other than 0-9 and A-F).
std::optional<std::string> ValidateEnvCipherKey(std::string_view key);

// The setting's value, read without asking for write access (clients may
// read the table but not change it): from ClientSettings, else from
// ServerSettings when ClientSettings holds no table. Nothing when the store
// holds no such text value or cannot be read, with the store's status in
// *status when given (2 only when neither section holds a table). The value
// is returned unvalidated.
std::optional<std::string> ReadStoredEnvCipherKey(const ServerSettings& settings,
                                                  int* status = nullptr);
// The installation's table: the setting, or the default when it is missing.
// Raises VxError 5 when the stored table is refused.
std::string LoadEnvCipherKey(const ServerSettings& settings);

// The table a program enciphers and deciphers values with: the
// installation's table, loaded once when the program starts, until another
// is set.
class EnvCipherKeyInUse {
 public:
  // Loads the installation's table (LoadEnvCipherKey). A refused table is
  // kept as its refusal, which every use of the table then raises.
  explicit EnvCipherKeyInUse(const ServerSettings& settings);

  // The table. Raises LoadEnvCipherKey's VxError 5 when the stored table was
  // refused.
  const std::string& Current() const;
  // Makes key the table in use. Raises VxError 5 when the table is refused.
  void Set(std::string_view key);

 private:
  std::string key_;
  std::optional<VxError> refusal_;  // why the stored table was refused, until Set
};

}  // namespace vx
