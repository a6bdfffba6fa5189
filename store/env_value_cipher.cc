#include "store/env_value_cipher.h"

#include "store/text_cipher.h"

namespace vx {
namespace {

// Only the first 128 characters of the table serve as key characters.
constexpr std::size_t kKeySpan = 128;
// The check byte's position (1-based); the working text is at least this long.
constexpr std::size_t kCheckPosition = 6;

// The key for a working text of `length` bytes: the table's characters that
// end at its 128th. Empty when the table cannot serve that length.
std::string_view KeyFor(std::string_view table, std::size_t length) {
  if (length > kKeySpan || table.size() < kKeySpan) return {};
  return table.substr(kKeySpan - length, length);
}

// The four exchanges that hide the length in the check byte; applied again
// in the same order they undo themselves, as each touches its own bit field.
std::uint8_t ExchangeCheckBits(std::string& working, std::uint8_t check) {
  MixKeyBits(working, &check, 4, 1);
  MixKeyBits(working, &check, 5, 2);
  MixKeyBits(working, &check, 3, 3);
  MixKeyBits(working, &check, 2, 4);
  return check;
}

std::uint8_t CodeOf(char c) { return static_cast<std::uint8_t>(c); }

}  // namespace

std::uint8_t MixKeyBits(std::string& working, std::uint8_t* key_char, std::size_t position,
                        int mode) {
  if (mode < 1 || mode > 4) return *key_char;
  const std::uint8_t mask = static_cast<std::uint8_t>(3u << (2 * (mode - 1)));
  char& target = working.at(position - 1);
  const std::uint8_t text_bits = CodeOf(target) & mask;
  const std::uint8_t key_bits = *key_char & mask;
  target = static_cast<char>((CodeOf(target) & ~mask) | key_bits);
  *key_char = static_cast<std::uint8_t>((*key_char & ~mask) | text_bits);
  return *key_char;
}

std::string EncipherValue(std::string_view plain, std::string_view key, RandomSource& random) {
  const std::size_t n = plain.size();
  if (n == 0 || n > kMaxEnvValueLength) return "";

  // Reversed, each byte rotated by the parity of its own position.
  std::string reversed;
  reversed.reserve(n);
  for (std::size_t i = n; i >= 1; --i) {
    const std::uint8_t code = CodeOf(plain[i - 1]);
    reversed.push_back(
        static_cast<char>(i % 2 == 1 ? RotateByteRight(code) : RotateByteLeft(code)));
  }

  std::string working;
  if (n < kCheckPosition) {
    working =
        reversed + MakeRandomText("", static_cast<int>(kCheckPosition - 1 - n), 256, random) + " ";
  } else {
    working = reversed.substr(0, kCheckPosition - 1) + " " + reversed.substr(kCheckPosition - 1);
  }
  working[kCheckPosition - 1] =
      static_cast<char>(ExchangeCheckBits(working, static_cast<std::uint8_t>(n)));

  const std::string_view key_part = KeyFor(key, working.size());
  if (key_part.empty()) return "";
  return TextToHex(XorWithKey(working, key_part), "");
}

std::string DecipherValue(std::string_view hex, std::string_view key) {
  if (hex.empty() || hex.size() > kMaxEnvCipherTextLength) return "";
  std::string working = HexToText(hex);
  if (working.size() < kCheckPosition) return "";
  const std::string_view key_part = KeyFor(key, working.size());
  if (key_part.empty()) return "";
  working = XorWithKey(working, key_part);

  const std::size_t length = ExchangeCheckBits(working, CodeOf(working[kCheckPosition - 1]));
  if (length == 0 || length > kMaxEnvValueLength + 1) return "";
  std::string rotated;
  if (length >= kCheckPosition) {
    rotated = working.substr(0, kCheckPosition - 1) + working.substr(kCheckPosition);
  } else {
    rotated = working.substr(0, length);
  }
  if (rotated.size() < length) return "";

  std::string plain;
  plain.reserve(length);
  for (std::size_t i = length; i >= 1; --i) {
    const std::uint8_t code = CodeOf(rotated[i - 1]);
    plain.push_back(
        static_cast<char>(i % 2 == length % 2 ? RotateByteLeft(code) : RotateByteRight(code)));
  }
  return plain;
}

std::string CipherValue(std::string_view text, std::string_view mode, std::string_view key,
                        RandomSource& random) {
  return mode == "E" ? EncipherValue(text, key, random) : DecipherValue(text, key);
}

}  // namespace vx
