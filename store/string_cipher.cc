/*
 * Turns a text into characters of several alphabets and back, mixed with a key stream that starts
 * from a random four-byte salt carried inside the result. Enciphering draws the salt, XORs the
 * text with the stream, packs three bytes into four characters and sets header characters before
 * and after the packed data. Deciphering reads the salt out of the header, unpacks, and XORs with
 * the same stream. Both directions must agree on the alphabet of each place, the header layout and
 * the stream's starting count, so a change to one needs the matching change in the other.
 */
#include "store/string_cipher.h"

#include <algorithm>
#include <utility>

#include "store/vx_error.h"

namespace vx {
namespace {

constexpr int kAlphabetSize = 64;
constexpr int kHeaderSize = 12;    // without the extra fillers
constexpr int kLeadingHeader = 6;  // header characters before the packed data

// Alphabet k: the 62 characters 0-9A-Za-z rotated left by 11 * k, then two extras.
constexpr std::array<std::array<char, kAlphabetSize>, kStringCipherAlphabets> kAlphabets = [] {
  constexpr std::string_view base =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view extras[kStringCipherAlphabets] = {"+-", "_.", "!~", "*=", "@$", ":;"};
  std::array<std::array<char, kAlphabetSize>, kStringCipherAlphabets> alphabets{};
  for (int k = 0; k < kStringCipherAlphabets; ++k) {
    for (std::size_t i = 0; i < base.size(); ++i) {
      // The rotation gives a character another value in each alphabet: 'B' is 11 in alphabet 0 and
      // 0 in alphabet 1.
      alphabets[k][i] = base[(i + 11 * static_cast<std::size_t>(k)) % base.size()];
    }
    alphabets[k][62] = extras[k][0];
    alphabets[k][63] = extras[k][1];
  }
  return alphabets;
}();

// For each alphabet, the value of every byte code, -1 for codes not in it.
constexpr std::array<std::array<std::int8_t, 256>, kStringCipherAlphabets> kValues = [] {
  std::array<std::array<std::int8_t, 256>, kStringCipherAlphabets> values{};
  for (int k = 0; k < kStringCipherAlphabets; ++k) {
    values[k].fill(-1);
    for (int v = 0; v < kAlphabetSize; ++v) {
      values[k][static_cast<std::uint8_t>(kAlphabets[k][v])] = static_cast<std::int8_t>(v);
    }
  }
  return values;
}();

[[noreturn]] void ThrowDamaged(const std::string& why) {
  throw VxError(kErrInvalidArgument, "DecryptString", "Invalid enciphered text: " + why);
}

// Only the low six bits count, so the packers can pass whole bytes and put the top two bits in a
// carry character.
char CharOf(int alphabet, int value) { return kAlphabets[alphabet][value & 63]; }

// The value of a character in the alphabet expected at its place.
int ValueOf(int alphabet, char c) {
  // A char may be signed; without the cast, a code above 127 could index before the table.
  int value = kValues[alphabet][static_cast<std::uint8_t>(c)];
  if (value < 0) ThrowDamaged("a character is not of the alphabet expected at its place.");
  return value;
}

int RandomValue(RandomSource& random, std::uint32_t hi) {
  return static_cast<int>(random.Uniform(0, hi));
}

// Pairs count from 1 at the low end: pairs 1 to 4 have the masks 3, 12, 48 and 192.
std::uint8_t PairMask(int pair) { return static_cast<std::uint8_t>(3u << (2 * (pair - 1))); }

// The most header characters: the 12 around the salt and 4 extra fillers.
constexpr std::size_t kMaxHeaderSize = kHeaderSize + 4;

// The bytes the salt key mixes into a text, one after the other.
class SaltKeyStream {
 public:
  explicit SaltKeyStream(const SaltBytes& salt) : key_(NextSaltKey(salt, counter_)) {}
  std::uint8_t Next() {
    const std::uint8_t byte = key_[at_];
    // A key gives each of its bytes once, then the next key is derived from it.
    if (++at_ == key_.size()) {
      at_ = 0;
      key_ = NextSaltKey(key_, counter_);
    }
    return byte;
  }

 private:
  // Must stay declared before key_: members are initialised in this order, and the first key step
  // already reads and raises the counter.
  std::int64_t counter_ = 5;
  SaltBytes key_;
  std::size_t at_ = 0;
};

// The most characters PackBytes gives for a text of text_size bytes.
std::size_t PackedSizeBound(std::size_t text_size) { return text_size / 3 * 4 + 4; }

// Packs text, whole groups of three bytes, at out; gives the end.
char* PackGroups(std::string_view text, char* out) {
  // Each byte's low six bits become a character of their own, and the three top pairs share the
  // third one. Bytes 200, 100 and 50 give the values 8, 36, 49 and 50, where 49 is 3 * 16 + 0 * 4
  // + 1. Bytes short of a group are left to PackRest.
  for (std::size_t i = 0; i + 3 <= text.size(); i += 3) {
    auto b1 = static_cast<std::uint8_t>(text[i]);
    auto b2 = static_cast<std::uint8_t>(text[i + 1]);
    auto b3 = static_cast<std::uint8_t>(text[i + 2]);
    *out++ = CharOf(1, b1);
    *out++ = CharOf(2, b2);
    *out++ = CharOf(3, (b1 >> 6) << 4 | (b3 >> 6) << 2 | (b2 >> 6));
    *out++ = CharOf(4, b3);
  }
  return out;
}

// Packs the last 0 to 2 bytes of a text at out (whole_text_empty tells
// whether the text had no bytes at all); gives the end.
char* PackRest(std::string_view rest, bool whole_text_empty, int mode, RandomSource& random,
               char* out) {
  if (rest.size() == 2) {
    auto b1 = static_cast<std::uint8_t>(rest[0]);
    auto b2 = static_cast<std::uint8_t>(rest[1]);
    *out++ = CharOf(1, b1);
    *out++ = CharOf(2, b2);
    *out++ = CharOf(3, (b1 >> 6) << 4 | (b2 >> 6));
  } else if (rest.size() == 1 || whole_text_empty) {
    int carry = rest.size() == 1 ? (static_cast<std::uint8_t>(rest[0]) >> 6) << 4 : 0;
    if (rest.size() == 1) *out++ = CharOf(1, static_cast<std::uint8_t>(rest[0]));
    // Only the top pair of this carry has a meaning, and unpacking ignores the other four bits.
    // Mode 1 fills them at random; otherwise they stay 0 and nothing is drawn.
    if (mode == 1) carry |= RandomValue(random, 15);
    *out++ = CharOf(3, carry);
  }
  return out;
}

// The bytes of a packed text into out, replacing what it held.
void UnpackCharsTo(std::string_view packed, std::string& out) {
  // Room for three bytes a group and two for the rest, cut to the true length at the end. This
  // happens before packed is read, so packed must not view out's own buffer.
  out.resize(packed.size() / 4 * 3 + 2);
  char* at = out.data();
  std::size_t i = 0;
  for (; i + 4 <= packed.size(); i += 4) {
    int carry = ValueOf(3, packed[i + 2]);
    *at++ = static_cast<char>(ValueOf(1, packed[i]) + 64 * ((carry >> 4) & 3));
    *at++ = static_cast<char>(ValueOf(2, packed[i + 1]) + 64 * (carry & 3));
    *at++ = static_cast<char>(ValueOf(4, packed[i + 3]) + 64 * ((carry >> 2) & 3));
  }
  const std::size_t rest = packed.size() - i;
  if (rest == 1) {
    ValueOf(3, packed[i]);  // the lone carry of the empty text holds no byte
  } else if (rest == 2) {
    int carry = ValueOf(3, packed[i + 1]);
    *at++ = static_cast<char>(ValueOf(1, packed[i]) + 64 * ((carry >> 4) & 3));
  } else if (rest == 3) {
    int carry = ValueOf(3, packed[i + 2]);
    *at++ = static_cast<char>(ValueOf(1, packed[i]) + 64 * ((carry >> 4) & 3));
    *at++ = static_cast<char>(ValueOf(2, packed[i + 1]) + 64 * (carry & 3));
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
}

// Writes the header around the salt text at header, which has room for
// kMaxHeaderSize characters; gives its size.
std::size_t WriteSaltHeader(std::string_view salt_text, RandomSource& random, char* header) {
  // Three random header values each lend a bit pair to the seed, which tells the reader how many
  // extra fillers follow. Pairs 3, 2 and 1 holding 2, 1 and 3 give 32 + 4 + 3 = 39, and 39 % 5
  // makes 4 extras.
  std::uint8_t seed = 0;
  std::uint8_t v = static_cast<std::uint8_t>(RandomValue(random, 63));
  CopyBitPair(v, seed, 2);
  header[0] = CharOf(5, v);
  header[1] = salt_text[3];
  header[2] = salt_text[1];
  v = static_cast<std::uint8_t>(RandomValue(random, 63));
  CopyBitPair(v, seed, 1);
  header[3] = CharOf(3, v);
  v = static_cast<std::uint8_t>(RandomValue(random, 63));
  CopyBitPair(v, seed, 3);
  header[4] = salt_text[2];
  header[5] = CharOf(1, v);
  const int extra = seed % 5;
  header[6] = CharOf(4, RandomValue(random, 63));
  header[7] = salt_text[5];
  header[8] = CharOf(2, RandomValue(random, 63));
  header[9] = CharOf(0, RandomValue(random, 63));
  header[10] = salt_text[4];
  std::size_t size = 11;
  // The extras go just before the last character, so salt_text[0] ends the result whatever their
  // number.
  for (int i = 0; i < extra; ++i) header[size++] = CharOf(3, RandomValue(random, 63));
  header[size++] = salt_text[0];
  return size;
}

}  // namespace

// A k outside the table raises std::out_of_range, a negative one too, since the cast makes it a
// huge index. The view refers to static data and stays valid.
std::string_view StringCipherAlphabet(int k) {
  return std::string_view(kAlphabets.at(static_cast<std::size_t>(k)).data(), kAlphabetSize);
}

// The bytes lie between 17 and 238; a count of 0 or less gives an empty text.
std::string MakeRandomFiller(int count, RandomSource& random) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Neither half-byte is ever 0 or 15.
    int high = static_cast<int>(random.Uniform(1, 14));
    int low = static_cast<int>(random.Uniform(1, 14));
    out.push_back(static_cast<char>(16 * high + low));
  }
  return out;
}

std::string EncodeSalt(SaltBytes& salt, RandomSource& random) {
  std::string bytes = MakeRandomFiller(4, random);
  for (int i = 0; i < 4; ++i) salt[i] = static_cast<std::uint8_t>(bytes[i]);
  // Five base-64 digits hold 30 of the salt's 32 bits; the top two bits of the first byte go into
  // text[0] instead.
  std::uint32_t number = (static_cast<std::uint32_t>(salt[0] & 63) << 24) |
                         (static_cast<std::uint32_t>(salt[1]) << 16) |
                         (static_cast<std::uint32_t>(salt[2]) << 8) | salt[3];
  std::string text(6, ' ');
  // The top pair 0 to 3 becomes 8, 17, 26 or 35, which DecodeSalt's division by 9 turns back into
  // 0 to 3.
  text[0] = CharOf(0, 9 * (salt[0] / 64) + 8);
  for (int k = 5; k >= 1; --k) {
    text[k] = CharOf(k, static_cast<int>(number % 64));
    number /= 64;
  }
  return text;
}

SaltBytes DecodeSalt(std::string_view salt_text) {
  if (salt_text.size() != 6) ThrowDamaged("the salt text is not 6 characters long.");
  int high_bits = ValueOf(0, salt_text[0]) / 9;
  std::uint32_t number = 0;
  for (int k = 1; k <= 5; ++k)
    number = number * 64 + static_cast<std::uint32_t>(ValueOf(k, salt_text[k]));
  std::uint32_t first = static_cast<std::uint32_t>(high_bits) * 64 + (number >> 24);
  // A first character of value 36 or more gives high_bits of at least 4 and so a byte of 256 or
  // more, which EncodeSalt never writes.
  if (first > 255) ThrowDamaged("the salt holds a byte outside 0 to 255.");
  return {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(number >> 16),
          static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
}

// The bits are added with OR, so the target's pair must still be 0. Returns the pair as 0 to 3.
int CopyBitPair(std::uint8_t source, std::uint8_t& target, int pair) {
  std::uint8_t bits = source & PairMask(pair);
  target |= bits;
  return bits >> (2 * (pair - 1));
}

// a and b count from 1; when they are equal the byte stays as it was.
std::uint8_t SwapBitPair(std::span<std::uint8_t> bytes, int a, int b, int pair) {
  std::uint8_t mask = PairMask(pair);
  std::uint8_t& first = bytes[a - 1];
  std::uint8_t& second = bytes[b - 1];
  std::uint8_t first_bits = first & mask;
  first = static_cast<std::uint8_t>((first & ~mask) | (second & mask));
  second = static_cast<std::uint8_t>((second & ~mask) | first_bits);
  return second;
}

// Derives the next key by exchanging bit pairs between bytes. With key 17, 34, 51, 68 and counter
// 5, the counter becomes 6 and sum is 171; a is 2, b also comes out as 2 and moves to 4, and pair
// is 4. Bytes 2 and 4 exchange their top pairs, then bytes 3 and 1, giving 17, 98, 51, 4.
SaltBytes NextSaltKey(const SaltBytes& key, std::int64_t& counter) {
  ++counter;
  std::int64_t sum = 1 + key[0] + key[1] + key[2] + key[3];
  int a = static_cast<int>((counter + sum) % 4) + 1;
  int b = static_cast<int>(((counter % 3) + (sum % 5)) % 4) + 1;
  // Equal places would exchange nothing; moving by two keeps b within 1 to 4.
  if (b == a) b = a > 2 ? a - 2 : a + 2;
  int pair = static_cast<int>(((counter % 5) + a + b) % 4) + 1;
  SaltBytes next = key;
  // When a + b = 5 the second exchange undoes the first and the key stays.
  SwapBitPair(next, a, b, pair);
  SwapBitPair(next, 5 - a, 5 - b, pair);
  return next;
}

// XOR undoes itself, so a second call with the same salt gives the text back.
std::string XorWithSaltKey(std::string_view text, const SaltBytes& salt) {
  SaltKeyStream key(salt);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(static_cast<std::uint8_t>(c) ^ key.Next());
  return out;
}

std::string PackBytes(std::string_view text, int mode, RandomSource& random) {
  std::string out(PackedSizeBound(text.size()), '\0');
  const std::size_t groups = text.size() - text.size() % 3;
  char* end = PackGroups(text.substr(0, groups), out.data());
  end = PackRest(text.substr(groups), text.empty(), mode, random, end);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::string UnpackChars(std::string_view packed) {
  std::string out;
  UnpackCharsTo(packed, out);
  return out;
}

std::string BuildSaltHeader(std::string_view salt_text, RandomSource& random) {
  char header[kMaxHeaderSize];
  return std::string(header, WriteSaltHeader(salt_text, random, header));
}

std::string ParseSaltHeader(std::string_view enciphered, int& n) {
  const std::size_t size = enciphered.size();
  if (size < kHeaderSize) ThrowDamaged("too short.");
  // Collects the pairs 2, 1 and 3 that WriteSaltHeader hid; n must come first, because the
  // trailer's start depends on it.
  int seed = (ValueOf(5, enciphered[0]) & 12) | (ValueOf(3, enciphered[3]) & 3) |
             (ValueOf(1, enciphered[5]) & 48);
  n = seed % 5;
  // Keeps the length of the packed part, size - n - 12, from wrapping below 0 in DecryptStringTo.
  if (size < static_cast<std::size_t>(kHeaderSize + n)) ThrowDamaged("too short.");
  // Every header character must belong to the alphabet it was written with.
  const std::size_t trailer = size - static_cast<std::size_t>(n) - 6;
  constexpr std::pair<int, int> kLeading[] = {{1, 3}, {2, 1}, {4, 2}};
  for (auto [index, alphabet] : kLeading) ValueOf(alphabet, enciphered[index]);
  constexpr int kTrailing[] = {4, 5, 2, 0, 4};
  for (int i = 0; i < 5; ++i) ValueOf(kTrailing[i], enciphered[trailer + i]);
  for (int i = 0; i < n; ++i) ValueOf(3, enciphered[trailer + 5 + i]);
  ValueOf(0, enciphered[size - 1]);
  // Puts the scattered characters back into salt text order, the inverse of the places in
  // WriteSaltHeader.
  return {enciphered[size - 1], enciphered[2],           enciphered[4],
          enciphered[1],        enciphered[trailer + 4], enciphered[trailer + 1]};
}

std::size_t EncryptedSizeBound(std::size_t text_size) {
  return kMaxHeaderSize + PackedSizeBound(text_size);
}

// out needs room for EncryptedSizeBound(text.size()) characters and must not overlap text, because
// header characters are written before text is read. Returns the end and adds no terminator.
char* EncryptStringTo(std::string_view text, RandomSource& random, char* out) {
  SaltBytes salt{};
  const std::string salt_text = EncodeSalt(salt, random);
  char header[kMaxHeaderSize];
  const std::size_t header_size = WriteSaltHeader(salt_text, random, header);
  out = std::copy_n(header, kLeadingHeader, out);
  // The text is mixed with the salt key a chunk at a time on the stack, so
  // that no copy of a text of any size is made.
  SaltKeyStream key(salt);
  // A multiple of three, so that no chunk border splits a group: 1000 bytes go as 384, 384 and
  // 231, and the last byte goes to PackRest.
  char chunk[3 * 128];
  const std::size_t groups = text.size() - text.size() % 3;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t size = at < groups ? std::min(sizeof chunk, groups - at) : text.size() - at;
    for (std::size_t i = 0; i < size; ++i) {
      chunk[i] = static_cast<char>(static_cast<std::uint8_t>(text[at + i]) ^ key.Next());
    }
    if (at < groups) {
      out = PackGroups(std::string_view(chunk, size), out);
    } else {
      out = PackRest(std::string_view(chunk, size), false, 1, random, out);
    }
    at += size;
  }
  // The loop reaches PackRest only for one or two left-over bytes. This call writes the lone carry
  // of an empty text and nothing after whole groups.
  if (groups == text.size()) out = PackRest({}, text.empty(), 1, random, out);
  return std::copy(header + kLeadingHeader, header + header_size, out);
}

std::string EncryptString(std::string_view text, RandomSource& random) {
  std::string out(EncryptedSizeBound(text.size()), '\0');
  // The final length is known only afterwards, as the number of extra fillers is drawn at random.
  out.resize(static_cast<std::size_t>(EncryptStringTo(text, random, out.data()) - out.data()));
  return out;
}

// A bad header raises before out is touched; a bad character in the packed part raises with out
// already resized and perhaps partly filled.
void DecryptStringTo(std::string_view enciphered, std::string& out) {
  int n = 0;
  const SaltBytes salt = DecodeSalt(ParseSaltHeader(enciphered, n));
  const std::string_view packed = enciphered.substr(
      kLeadingHeader, enciphered.size() - static_cast<std::size_t>(n) - kHeaderSize);
  UnpackCharsTo(packed, out);
  SaltKeyStream key(salt);
  for (char& c : out) c = static_cast<char>(static_cast<std::uint8_t>(c) ^ key.Next());
}

std::string DecryptString(std::string_view enciphered) {
  std::string out;
  DecryptStringTo(enciphered, out);
  return out;
}

}  // namespace vx
