// The password block cipher: a short text (at most 39 bytes) becomes a block of
// 40 random-looking bytes and back. Blocks are stored and sent as 80 upper-case
// hexadecimal digits. Both programs and every client that writes passwords use
// the same block size, length factor, permutation and installation key, so all
// of those are fixed here.
//
// This is obfuscation, not protection: the key is a setting with a public
// default and the permutation is a constant, so anyone holding both can read
// every block. Files and settings holding blocks must be protected by access
// rights.
//
// None of these operations reports an error for a block or text it cannot
// handle: it answers with the empty text, and callers rely on that (an empty
// stored setting deciphers to the empty text).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/random_source.h"

namespace vx {

class CipherKeyInUse;

// Size of a password block in bytes.
inline constexpr int kPasswordBlockSize = 40;
// The length byte of a block holds the text's length times this factor.
inline constexpr std::uint8_t kPasswordLengthFactor = 5;
// The longest text a password block can hold.
inline constexpr int kMaxPasswordLength = kPasswordBlockSize - 1;

// Entry i (0-based) names the block position (0-based) that becomes output byte
// i + 1: P[i] = (7 * i + 3) mod 40, each of 0..39 exactly once.
inline constexpr std::array<std::uint8_t, kPasswordBlockSize> kPasswordPermutation = [] {
  std::array<std::uint8_t, kPasswordBlockSize> permutation{};
  for (int i = 0; i < kPasswordBlockSize; ++i) {
    permutation[i] = static_cast<std::uint8_t>((7 * i + 3) % kPasswordBlockSize);
  }
  return permutation;
}();

// Mode "E" (exactly, upper case) enciphers text into a 40-byte block with the
// given key, its filler drawn from random; every other mode ("D", " ", "e",
// ...) deciphers a block and draws nothing.
std::string CipherPassword(std::string_view text, std::string_view mode, std::string_view key,
                           RandomSource& random);
// The text of a 40-byte block (any mode but "E" of CipherPassword).
std::string DecipherPassword(std::string_view block, std::string_view key);
// As above with the program's key in use; raises VxError 5 when the stored
// key it was loaded from is refused.
std::string CipherPassword(std::string_view text, std::string_view mode, const CipherKeyInUse& key,
                           RandomSource& random);
// The text of a 40-byte block with the program's key in use; raises VxError
// 5 when the stored key it was loaded from is refused.
std::string DecipherPassword(std::string_view block, const CipherKeyInUse& key);

// The enciphered block of `size` bytes, its filler drawn from random; empty
// when the text has size or more bytes, when size * factor exceeds a byte,
// or when the key or permutation cannot serve a block of that size.
std::string EncipherText(std::string_view text, int size, std::uint8_t factor,
                         std::span<const std::uint8_t> permutation, std::string_view key,
                         RandomSource& random);
// The text held in a block of exactly `size` bytes; empty for any block that
// cannot be taken apart.
std::string DecipherText(std::string_view block, int size, std::uint8_t factor,
                         std::span<const std::uint8_t> permutation, std::string_view key);

// The byte at 1-based `position` rotated left by one bit, as a one-byte text.
// Raises VxError 5 when the position lies outside the text.
std::string RotateCharLeft(std::string_view text, int position);
// The byte at 1-based `position` rotated right by one bit, as a one-byte text.
// Raises VxError 5 when the position lies outside the text.
std::string RotateCharRight(std::string_view text, int position);
// An 8-bit rotation left by one bit (128 becomes 1).
std::uint8_t RotateByteLeft(std::uint8_t code);
// An 8-bit rotation right by one bit (1 becomes 128); undoes RotateByteLeft.
std::uint8_t RotateByteRight(std::uint8_t code);

// Every byte XORed with a key byte: byte i (1-based) with key byte i while
// i <= key length, then with key byte (i mod key length) + 1. Empty when the
// text is shorter than the key or the key is empty. Its own inverse.
std::string XorWithKey(std::string_view text, std::string_view key);

// `count` bytes drawn from random with codes 0 to range - 1 (range 1 to
// 256); with mode "B" no byte repeats and the result is empty when count
// exceeds range. Raises VxError 5 for a range outside 1..256.
std::string MakeRandomText(std::string_view mode, int count, int range, RandomSource& random);

// Each byte as two upper-case hexadecimal digits followed by the separator.
std::string TextToHex(std::string_view text, std::string_view separator);
// One byte per pair of the digits 0-9 and A-F; every other character is
// skipped, a trailing unpaired digit is dropped.
std::string HexToText(std::string_view hex);

}  // namespace vx
