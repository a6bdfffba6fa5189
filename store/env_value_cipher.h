// The environment value cipher: a step variable's value of 1 to 127 bytes
// becomes a text of hexadecimal digits (a SETP entry of a task file) and back.
// The plain text is reversed and bit-rotated, its length is hidden in a check
// byte at position 6 by 2-bit exchanges with positions 2 to 5, and the whole
// working text is combined with the last L characters of the key table's
// first 128 (L being the working text's length).
//
// This is obfuscation, not encryption: anyone holding the key table (a
// setting with a public default) reads every value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/random_source.h"

namespace vx {

// The longest plain text a value can hold.
inline constexpr std::size_t kMaxEnvValueLength = 127;
// The longest enciphered form (hexadecimal digits) that is deciphered.
inline constexpr std::size_t kMaxEnvCipherTextLength = 256;

// Mode "E" (exactly) gives EncipherValue(text, key, random); any other mode
// DecipherValue(text, key).
std::string CipherValue(std::string_view text, std::string_view mode, std::string_view key,
                        RandomSource& random);

// The upper-case hexadecimal form of plain; empty for a plain text that is
// empty or longer than 127 bytes, or a key table shorter than 128.
// Texts of 1 to 4 bytes get filler drawn from random, so their form varies
// per call.
std::string EncipherValue(std::string_view plain, std::string_view key, RandomSource& random);
// The plain text of a hexadecimal form (characters other than 0-9 and A-F
// are skipped); empty for an empty form, one longer than 256 characters or
// any text that is no enciphered value.
std::string DecipherValue(std::string_view hex, std::string_view key);

// Exchanges one 2-bit field between working[position] (1-based) and
// *key_char: mode 1 the bits of value 3, 2 of 12, 3 of 48, 4 of 192; other
// modes exchange nothing. Returns the new *key_char. The position must lie
// inside the text.
std::uint8_t MixKeyBits(std::string& working, std::uint8_t* key_char, std::size_t position,
                        int mode);

}  // namespace vx
