// Zeroing of secrets (passwords and the blocks they travel in) so that no
// copy outlives its use, also not in storage a string has given up.
#pragma once

#include <string.h>  // explicit_bzero

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// Zeroes the whole buffer of the string, also the part beyond its size that
// a move or a shorter value leaves behind, and empties it.
inline void WipeString(std::string* secret) {
  secret->resize(secret->capacity());
  ::explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

// A secret text that is wiped (WipeString) when it goes out of scope, also
// when an error leaves that scope.
class SecretString {
 public:
  explicit SecretString(std::string_view text) : text_(text) {}
  ~SecretString() { WipeString(&text_); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  // The secret.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Zeroes the bytes of a fixed-size block.
template <std::size_t N>
void WipeBytes(std::array<std::uint8_t, N>* block) {
  ::explicit_bzero(block->data(), block->size());
}

// A fixed-size secret block that is zeroed when it goes out of scope.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // The bytes.
  std::array<std::uint8_t, N>& bytes() { return bytes_; }
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  // Zeroes the bytes now.
  void Wipe() { WipeBytes(&bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace vx
