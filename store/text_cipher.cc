/*
 * Turns a short text into a fixed-size block that looks random, and back, with the rotation, XOR,
 * random and hex helpers around it. EncipherText puts the text and a length byte at the end of
 * random filler, XORs the block with the key, then permutes and rotates its bytes. DecipherText
 * undoes these steps in reverse order, so a change in one must be mirrored in the other or stored
 * blocks stop reading. The password functions only fix size, factor and permutation. No state is
 * kept between calls: key and random source come from the caller.
 */
#include "store/text_cipher.h"

#include <numeric>
#include <vector>

#include "platform/secret_wipe.h"
#include "store/cipher_key.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx {
namespace {

// Goes through an unsigned byte because char may be signed: 0xE9 must give 233, not -23, before it
// is shifted, XORed or divided.
std::uint8_t CodeAt(std::string_view text, std::size_t index) {
  return static_cast<std::uint8_t>(text[index]);
}

// The 0-based index of a 1-based position, raising 5 when it is outside the text.
std::size_t CheckedIndex(std::string_view text, int position, const char* source) {
  // The test against 1 comes first, so a negative position never reaches the cast to size_t. An
  // empty text has no valid position and raises for any.
  if (position < 1 || static_cast<std::size_t>(position) > text.size()) {
    throw VxError(kErrInvalidArgument, source, "Invalid procedure call or argument");
  }
  return static_cast<std::size_t>(position - 1);
}

// True when the permutation names every position of a block of `size` bytes.
bool PermutationServes(std::span<const std::uint8_t> permutation, int size) {
  // Keeps indexing by permutation[i] inside the block. Entries are checked for range only; that
  // none occurs twice is up to the caller's table.
  if (permutation.size() < static_cast<std::size_t>(size)) return false;
  for (int i = 0; i < size; ++i) {
    if (permutation[i] >= size) return false;
  }
  return true;
}

// Whole-number length from the length byte, halves to the even neighbour.
int LengthFromCode(std::uint8_t code, std::uint8_t factor) {
  // With factor 5 a length byte of 15 gives 3, and one that is no multiple, such as 23, gives 4.6
  // and so 5. With factor 2, code 5 gives 2.5 and so 2.
  return static_cast<int>(RoundHalfEven(static_cast<double>(code) / factor));
}

}  // namespace

std::uint8_t RotateByteLeft(std::uint8_t code) {
  // The shift is done in int and the cast drops the ninth bit: 0x81 gives 0x102 | 0x01, stored as
  // 0x03.
  return static_cast<std::uint8_t>((code << 1) | (code >> 7));
}

std::uint8_t RotateByteRight(std::uint8_t code) {
  return static_cast<std::uint8_t>((code >> 1) | ((code & 1) << 7));
}

std::string RotateCharLeft(std::string_view text, int position) {
  std::size_t index = CheckedIndex(text, position, "RotateCharLeft");
  return std::string(1, static_cast<char>(RotateByteLeft(CodeAt(text, index))));
}

std::string RotateCharRight(std::string_view text, int position) {
  std::size_t index = CheckedIndex(text, position, "RotateCharRight");
  return std::string(1, static_cast<char>(RotateByteRight(CodeAt(text, index))));
}

std::string XorWithKey(std::string_view text, std::string_view key) {
  // A key longer than the block ends here too, and both cipher directions take the empty result as
  // failure.
  if (key.empty() || text.size() < key.size()) return "";
  std::string out(text);
  const std::size_t key_length = key.size();
  for (std::size_t i = 1; i <= out.size(); ++i) {
    // Beyond the key the cycle restarts at key byte (i mod K) + 1, so byte K+1
    // takes key byte 2, not 1: kept as is because every stored block uses it.
    std::size_t key_position = i <= key_length ? i : (i % key_length) + 1;
    // With a 3-byte key, text bytes 1 to 7 take key bytes 1, 2, 3, 2, 3, 1, 2.
    out[i - 1] = static_cast<char>(CodeAt(out, i - 1) ^ CodeAt(key, key_position - 1));
  }
  return out;
}

std::string MakeRandomText(std::string_view mode, int count, int range, RandomSource& random) {
  if (range < 1 || range > 256) {
    throw VxError(kErrInvalidArgument, "MakeRandomText", "Invalid procedure call or argument");
  }
  if (count <= 0) return "";
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  if (mode != "B") {
    for (int i = 0; i < count; ++i) {
      out.push_back(static_cast<char>(random.Uniform(0, static_cast<std::uint32_t>(range - 1))));
    }
    return out;
  }
  // Past this test the pool below cannot run empty: when count equals range, the last draw has one
  // code left and asks for Uniform(0, 0).
  if (count > range) return "";
  // Drawing among the codes not yet used gives each of them the same chance,
  // as redrawing after a repeat would, and always ends.
  std::vector<std::uint8_t> unused(static_cast<std::size_t>(range));
  std::iota(unused.begin(), unused.end(), std::uint8_t{0});
  for (int i = 0; i < count; ++i) {
    auto pick = random.Uniform(0, static_cast<std::uint32_t>(unused.size() - 1));
    out.push_back(static_cast<char>(unused[pick]));
    // From codes 0, 1, 2, 3 a pick of 1 gives code 1; the gap closes, so a second pick of 1 gives
    // code 2.
    unused.erase(unused.begin() + pick);
  }
  return out;
}

std::string TextToHex(std::string_view text, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * (2 + separator.size()));
  for (char c : text) {
    auto code = static_cast<std::uint8_t>(c);
    out.push_back(kDigits[code >> 4]);
    out.push_back(kDigits[code & 0x0F]);
    // The separator follows the last byte too: "AB" with "-" gives "41-42-".
    out.append(separator);
  }
  return out;
}

std::string HexToText(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      // A pending high digit outlives skipped characters, so "4-A" gives byte 0x4A. Lower-case a
      // to f are skipped as well.
      continue;
    }
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

std::string EncipherText(std::string_view text, int size, std::uint8_t factor,
                         std::span<const std::uint8_t> permutation, std::string_view key,
                         RandomSource& random) {
  if (size < 1 || text.size() >= static_cast<std::size_t>(size)) return "";
  const int length = static_cast<int>(text.size());
  // The product must fit the length byte: 39 * 5 = 195 does, while 52 * 5 = 260 would be stored as
  // 4.
  if (length * factor > 255 || !PermutationServes(permutation, size)) return "";
  std::string buffer = MakeRandomText("", size, 256, random);
  buffer[size - 1] = static_cast<char>(length * factor);
  // The text ends just before the length byte: "abc" in 40 bytes with factor 5 puts 15 at index
  // 39, the text at 36 to 38 and leaves filler at 0 to 35.
  buffer.replace(static_cast<std::size_t>(size - 1 - length), text.size(), text);
  std::string mixed = XorWithKey(buffer, key);
  WipeString(&buffer);  // it holds the plain text
  if (mixed.empty()) return "";
  std::string out(static_cast<std::size_t>(size), '\0');
  for (int i = 0; i < size; ++i) {
    std::uint8_t code = CodeAt(mixed, permutation[i]);
    // Output byte i + 1 is rotated right when i + 1 is odd, left when even.
    out[i] = static_cast<char>(i % 2 == 0 ? RotateByteRight(code) : RotateByteLeft(code));
  }
  // The key alone turns this back into the plain text, so it is wiped like the buffer.
  WipeString(&mixed);
  return out;
}

std::string DecipherText(std::string_view block, int size, std::uint8_t factor,
                         std::span<const std::uint8_t> permutation, std::string_view key) {
  if (size < 1 || block.size() != static_cast<std::size_t>(size)) return "";
  if (factor == 0 || !PermutationServes(permutation, size)) return "";
  std::string buffer(static_cast<std::size_t>(size), ' ');
  for (int i = 0; i < size; ++i) {
    std::uint8_t code = CodeAt(block, static_cast<std::size_t>(i));
    // Mirrors the enciphering loop, where output byte i came from position permutation[i]: with
    // the password table, block byte 0 is rotated left and returns to position 3.
    buffer[permutation[i]] =
        static_cast<char>(i % 2 == 0 ? RotateByteLeft(code) : RotateByteRight(code));
  }
  // Every intermediate holds the plain text (or enough to rebuild it): each
  // is zeroed before its storage is given back.
  std::string plain = XorWithKey(buffer, key);
  WipeString(&buffer);
  if (plain.empty()) return "";
  const int length = LengthFromCode(CodeAt(plain, static_cast<std::size_t>(size - 1)), factor);
  std::string text;
  // A damaged block or another key can give a length up to 51 with factor 5. Only a length below
  // size keeps the start index from going negative; 39 of 40 starts at 0. Otherwise the text stays
  // empty.
  if (length < size) {
    text.assign(plain, static_cast<std::size_t>(size - 1 - length),
                static_cast<std::size_t>(length));
  }
  WipeString(&plain);
  return text;
}

std::string CipherPassword(std::string_view text, std::string_view mode, std::string_view key,
                           RandomSource& random) {
  if (mode == "E") {
    return EncipherText(text, kPasswordBlockSize, kPasswordLengthFactor, kPasswordPermutation, key,
                        random);
  }
  // Here the text argument is itself a block, so anything other than 40 bytes comes back empty.
  return DecipherPassword(text, key);
}

std::string DecipherPassword(std::string_view block, std::string_view key) {
  return DecipherText(block, kPasswordBlockSize, kPasswordLengthFactor, kPasswordPermutation, key);
}

std::string CipherPassword(std::string_view text, std::string_view mode, const CipherKeyInUse& key,
                           RandomSource& random) {
  return CipherPassword(text, mode, key.Current(), random);
}

std::string DecipherPassword(std::string_view block, const CipherKeyInUse& key) {
  // The key is asked for on each call and not kept here.
  return DecipherPassword(block, key.Current());
}

}  // namespace vx
