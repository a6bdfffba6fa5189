// The string cipher: a text of any bytes becomes a line of printable ASCII
// (no blank, no line break, no tag or XML characters) and back. Every
// encipherment draws a fresh salt that travels hidden in the result, so the
// same text gives a different result each time.
//
// There is no key: this is a storage encoding that keeps values out of plain
// sight, not protection. Every program and client uses the six alphabets below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/random_source.h"

namespace vx {

// The enciphered form of `text`, its salt and fillers drawn from random.
std::string EncryptString(std::string_view text, RandomSource& random);
// The text of an enciphered form. Raises VxError 5 (source "DecryptString")
// when the form is too short, holds a character outside the alphabet expected
// at its place, or names a salt byte outside 0..255.
std::string DecryptString(std::string_view enciphered);

// ---- The same without a string of their own, for callers that encipher
// many values into one buffer or decipher them into a reused one. ----

// The most characters EncryptString gives for a text of text_size bytes.
std::size_t EncryptedSizeBound(std::size_t text_size);
// Writes EncryptString(text, random) at out, which has room for
// EncryptedSizeBound(text.size()) characters; gives the end of what it wrote.
char* EncryptStringTo(std::string_view text, RandomSource& random, char* out);
// DecryptString(enciphered) into out, replacing what it held; raises as
// DecryptString does.
void DecryptStringTo(std::string_view enciphered, std::string& out);

// ---- Building blocks, exposed so that their behaviour can be pinned. ----

// Four salt bytes, each 16 * a + b with a and b from 1 to 14.
using SaltBytes = std::array<std::uint8_t, 4>;

// The number of alphabets; each holds 64 distinct characters.
inline constexpr int kStringCipherAlphabets = 6;
// Alphabet k (0..5); the character at index v stands for the value v.
std::string_view StringCipherAlphabet(int k);

// `count` random salt bytes as a text (a then b drawn per byte, each 1..14).
std::string MakeRandomFiller(int count, RandomSource& random);
// Draws four fresh salt bytes into `salt` and returns their 6-character salt text.
std::string EncodeSalt(SaltBytes& salt, RandomSource& random);
// The salt bytes of a 6-character salt text; raises VxError 5 when it is damaged.
SaltBytes DecodeSalt(std::string_view salt_text);
// ORs the bits of `pair` (1: bits 0-1 ... 4: bits 6-7) of `source`, left in
// place, into `target`; returns the pair's value 0..3.
int CopyBitPair(std::uint8_t source, std::uint8_t& target, int pair);
// Exchanges the bits of `pair` between bytes a and b (1-based); returns the
// new byte b.
std::uint8_t SwapBitPair(std::span<std::uint8_t> bytes, int a, int b, int pair);
// The key after `key`; advances `counter` by one first.
SaltBytes NextSaltKey(const SaltBytes& key, std::int64_t& counter);
// Every byte XORed with the key that evolves from the salt; its own inverse.
std::string XorWithSaltKey(std::string_view text, const SaltBytes& salt);
// Three bytes to four characters of alphabets 1, 2, 3 (carry) and 4; a short
// last group keeps its carry character. Mode 1 fills the unused carry bits of a
// one-byte group (or of the empty text) at random; other modes leave them 0.
std::string PackBytes(std::string_view text, int mode, RandomSource& random);
// The bytes of a packed text; raises VxError 5 for a foreign character.
std::string UnpackChars(std::string_view packed);
// The 12 to 16 header characters around the salt text (n = 0..4 extra fillers).
std::string BuildSaltHeader(std::string_view salt_text, RandomSource& random);
// The salt text hidden in an enciphered form; `n` receives the number of extra
// fillers. Raises VxError 5 for a form too short or a foreign header character.
std::string ParseSaltHeader(std::string_view enciphered, int& n);

}  // namespace vx
