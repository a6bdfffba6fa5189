/*
 * Checks the password cipher and the helpers around it. CipherPassword turns a text into a 40-byte
 * block that carries a length byte, the text and random fill, mixed by a permutation and a key; a
 * mode other than "E" turns a block back. A text, key or block of unusable size yields an empty
 * string, while a bad position or range given to the helpers raises VxError. The tests pass the
 * fixture's random source to the cipher, so one that needs repeatable fill calls Use before it
 * enciphers.
 */
#include "store/text_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/random_source.h"
#include "store/cipher_key.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

constexpr std::string_view kKey = kDefaultCipherKey;

// A reproducible source with the spread of a real one.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(unsigned seed) : engine_(seed) {}
  std::uint32_t Uniform(std::uint32_t lo, std::uint32_t hi) override {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(engine_);
  }

 private:
  std::mt19937 engine_;
};

// Hands the cipher a random source of the test's choosing, a system one
// unless the test picks another.
class TextCipherTest : public ::testing::Test {
 protected:
  // Keeps a pointer and takes no ownership, so the source must live as long as the test uses
  // random_.
  void Use(RandomSource& source) { random_ = &source; }

  SystemRandom system_random_;
  RandomSource* random_ = &system_random_;
};

// `length` bytes that begin with codes 0 and 255 and then spread over all codes.
std::string SampleText(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(static_cast<char>(i == 1 ? 255 : (i * 97) % 256));
  }
  return text;
}

TEST_F(TextCipherTest, PermutationIsTheFixedOne) {
  // Each entry is the one before plus 7, modulo 40: 38 is followed by 45 - 40 = 5. As 7 and 40
  // share no factor, the 40 steps visit each position once, which deciphering needs to undo the
  // order. With another table, blocks made earlier would no longer decipher.
  const std::uint8_t expected[40] = {3,  10, 17, 24, 31, 38, 5,  12, 19, 26, 33, 0,  7,  14,
                                     21, 28, 35, 2,  9,  16, 23, 30, 37, 4,  11, 18, 25, 32,
                                     39, 6,  13, 20, 27, 34, 1,  8,  15, 22, 29, 36};
  EXPECT_TRUE(std::equal(kPasswordPermutation.begin(), kPasswordPermutation.end(), expected));
}

TEST_F(TextCipherTest, RoundTripsEveryLengthThatFitsUnderSeveralKeys) {
  SeededRandom random(7);
  Use(random);
  const std::string keys[] = {std::string(kKey), "k", std::string(40, '\xA5')};
  for (const std::string& key : keys) {
    // 39 is the limit because one of the 40 bytes holds the length.
    for (std::size_t length = 0; length <= 39; ++length) {
      const std::string text = SampleText(length);
      const std::string block = CipherPassword(text, "E", key, *random_);
      ASSERT_EQ(block.size(), 40u) << "length " << length;
      EXPECT_EQ(CipherPassword(block, "D", key, *random_), text) << "length " << length;
    }
  }
}

TEST_F(TextCipherTest, EnciphersDifferentlyEachTimeWithTheSystemSource) {
  const std::string first = CipherPassword("secret", "E", kKey, *random_);
  const std::string second = CipherPassword("secret", "E", kKey, *random_);
  // A six-byte text and the length byte leave 33 bytes of random fill, so two equal blocks are
  // practically impossible.
  EXPECT_NE(first, second);
  EXPECT_EQ(CipherPassword(first, "D", kKey, *random_), "secret");
  EXPECT_EQ(CipherPassword(second, "D", kKey, *random_), "secret");
}

TEST_F(TextCipherTest, EmptyTextGivesAFullBlock) {
  const std::string block = CipherPassword("", "E", kKey, *random_);
  EXPECT_EQ(TextToHex(block, "").size(), 80u);
  EXPECT_EQ(CipherPassword(block, "D", kKey, *random_), "");
}

TEST_F(TextCipherTest, TextsOfFortyOrMoreBytesDoNotFit) {
  EXPECT_EQ(CipherPassword(std::string(40, 'x'), "E", kKey, *random_), "");
  EXPECT_EQ(CipherPassword(std::string(100, 'x'), "E", kKey, *random_), "");
  EXPECT_EQ(CipherPassword(std::string(39, 'x'), "E", kKey, *random_).size(), 40u);
}

TEST_F(TextCipherTest, BlocksOfAWrongSizeDecipherToEmpty) {
  const std::string block = CipherPassword("pw", "E", kKey, *random_);
  EXPECT_EQ(CipherPassword("", "D", kKey, *random_), "");
  EXPECT_EQ(CipherPassword(block.substr(0, 39), "D", kKey, *random_), "");
  EXPECT_EQ(CipherPassword(block + "x", "D", kKey, *random_), "");
}

TEST_F(TextCipherTest, LengthByteBeyondTheBlockDeciphersToEmpty) {
  // Factor 6 writes 234 for 39 bytes, which factor 5 reads as 47.
  const std::string block =
      EncipherText(std::string(39, 'x'), 40, 6, kPasswordPermutation, kKey, *random_);
  // The size is right, so the empty result must come from the length: 39 * 6 = 234, and 234 / 5 =
  // 46.8 rounds to 47, more than the 39 bytes a block can carry.
  ASSERT_EQ(block.size(), 40u);
  EXPECT_EQ(CipherPassword(block, "D", kKey, *random_), "");
}

TEST_F(TextCipherTest, OnlyUpperCaseEEnciphers) {
  const std::string block = CipherPassword("pw", "E", kKey, *random_);
  // Even "e" and an empty mode decipher, so a misspelt mode raises no error.
  for (std::string_view mode : {"e", "D", " ", ""}) {
    EXPECT_EQ(CipherPassword(block, mode, kKey, *random_), "pw") << "mode '" << mode << "'";
  }
}

TEST_F(TextCipherTest, WrongKeyDoesNotRecoverTheText) {
  const std::string block = CipherPassword("secret", "E", kKey, *random_);
  EXPECT_NE(CipherPassword(block, "D", "another key", *random_), "secret");
}

TEST_F(TextCipherTest, KeyLongerThanTheBlockGivesEmpty) {
  const std::string long_key(41, 'k');
  EXPECT_EQ(CipherPassword("pw", "E", long_key, *random_), "");
  EXPECT_EQ(CipherPassword(std::string(40, 'b'), "D", long_key, *random_), "");
  EXPECT_EQ(CipherPassword("pw", "E", "", *random_), "");
}

TEST_F(TextCipherTest, KeyInUseFormUsesThatKey) {
  testing::TempSettingsStore store;
  CipherKeyInUse key(store.settings());
  key.Set("CurrentKey123");
  const std::string block = CipherPassword("pw", "E", key, *random_);
  // Deciphering with the plain key text shows that the block was made with the key just set; a
  // round trip through the same object alone would not prove that.
  EXPECT_EQ(CipherPassword(block, "D", "CurrentKey123", *random_), "pw");
  EXPECT_EQ(CipherPassword(block, "D", key, *random_), "pw");
  EXPECT_EQ(DecipherPassword(block, key), "pw");
}

// Vectors with every random fill byte 0, key and permutation as fixed.
TEST_F(TextCipherTest, MatchesTheReferenceVectors) {
  // With the fill fixed, the block depends on text and key alone and can be compared byte for
  // byte. A changed step in the cipher shows up here even if round trips still pass.
  ScriptedRandom zeros(0);
  Use(zeros);
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "A572A5721C88A668A66819A4B86CB86C9B702270226A9964236423969C6E246E249A9A669A6629E2"},
      {"pw", "A572A5721C66A668A66819A4B86CB86C9B702270226AA16423642396996E246E249A9A669A6629E2"},
      {"secret",
       "A572A5721C60A668A668A0A4B86CB86C2A702270226A2B6423642396936E246E24509A669A662906"},
  };
  for (const Case& c : cases) {
    const std::string block = CipherPassword(c.text, "E", kKey, *random_);
    EXPECT_EQ(TextToHex(block, ""), c.hex) << "text '" << c.text << "'";
    EXPECT_EQ(CipherPassword(HexToText(c.hex), "D", kKey, *random_), c.text);
  }
}

TEST_F(TextCipherTest, XorWithKeyRestartsBeyondTheKeyAtItsSecondByte) {
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  // Text bytes 0 to 14 meet key bytes 0 to 14, but byte 15 meets key byte 1 and not 0. Byte 28
  // then meets key byte 14, and byte 29 key byte 0. XOR undoes itself, so a second pass with the
  // same key gives the text back.
  const std::string xored = XorWithKey(text, kKey);
  EXPECT_EQ(TextToHex(xored, ""),
            "13777B0F770B70397A0E720A79067965691961196227641C601C04790461010D7D05750E1051275D");
  EXPECT_EQ(XorWithKey(xored, kKey), text);
}

TEST_F(TextCipherTest, XorWithKeyNeedsATextAtLeastAsLongAsTheKey) {
  EXPECT_EQ(XorWithKey(std::string(14, 'a'), kKey), "");
  EXPECT_EQ(XorWithKey(std::string(15, 'a'), kKey).size(), 15u);
  EXPECT_EQ(XorWithKey("abc", ""), "");
}

TEST_F(TextCipherTest, HexConversions) {
  EXPECT_EQ(TextToHex("AB", "-"), "41-42-");
  EXPECT_EQ(TextToHex("AB", ""), "4142");
  EXPECT_EQ(TextToHex(std::string("\x00\x0F\xFF", 3), ""), "000FFF");
  EXPECT_EQ(TextToHex("", "-"), "");
  struct Case {
    std::string_view hex;
    std::string text;
  };
  // Characters other than 0-9 and upper-case A-F are skipped, and a digit left without a partner
  // is dropped. So "4g1" and "4 1" both give 0x41, "414" loses its last 4, and "4a" is left with a
  // single 4 and gives nothing.
  const Case cases[] = {
      {"4 1", "A"},
      {"414", "A"},
      {"4a", ""},
      {"", ""},
      {"41-42-", "AB"},
      {"xyz", ""},
      {"00FF", std::string("\x00\xFF", 2)},
      {"4g1", "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToText(c.hex), c.text) << "hex '" << c.hex << "'";
}

TEST_F(TextCipherTest, RotationsAreEightBitRotationsByOne) {
  struct Case {
    std::uint8_t code, left, right;
  };
  // The bit pushed out at one end comes back at the other: 0x81 is 1000 0001, which becomes 0000
  // 0011 to the left and 1100 0000 to the right.
  const Case cases[] = {{128, 1, 64}, {64, 128, 32},   {1, 2, 128},
                        {0, 0, 0},    {255, 255, 255}, {0x81, 0x03, 0xC0}};
  for (const Case& c : cases) {
    const std::string text(1, static_cast<char>(c.code));
    EXPECT_EQ(RotateCharLeft(text, 1), std::string(1, static_cast<char>(c.left))) << +c.code;
    EXPECT_EQ(RotateCharRight(text, 1), std::string(1, static_cast<char>(c.right))) << +c.code;
    EXPECT_EQ(RotateByteRight(RotateByteLeft(c.code)), c.code);
  }
  // The second argument is a position counted from 1: position 2 is '@', 0x40, and the result is
  // that rotated byte alone. Positions 3 and 0 lie outside a two-byte text.
  EXPECT_EQ(RotateCharLeft("a@", 2), std::string(1, '\x80'));
  EXPECT_THROW(RotateCharLeft("ab", 3), VxError);
  EXPECT_THROW(RotateCharRight("ab", 0), VxError);
}

TEST_F(TextCipherTest, RandomTextModeBNeverRepeats) {
  EXPECT_EQ(MakeRandomText("B", 300, 256, *random_), "");
  std::string all = MakeRandomText("B", 256, 256, *random_);
  ASSERT_EQ(all.size(), 256u);
  // Compared as unsigned, since a signed char would sort codes from 128 up before 0. Once sorted,
  // a full set without repeats has each code at its own index.
  std::sort(all.begin(), all.end(), [](char a, char b) {
    return static_cast<std::uint8_t>(a) < static_cast<std::uint8_t>(b);
  });
  for (int code = 0; code < 256; ++code) EXPECT_EQ(static_cast<std::uint8_t>(all[code]), code);
}

TEST_F(TextCipherTest, RandomTextModeBEndsEvenWithAConstantSource) {
  ScriptedRandom zeros(0);
  Use(zeros);
  // With a source stuck at 0, drawing again until a free code came up would never end; the result
  // 0, 1, 2 shows that used codes are passed over.
  EXPECT_EQ(MakeRandomText("B", 3, 3, *random_), std::string("\x00\x01\x02", 3));
}

TEST_F(TextCipherTest, RandomTextStaysInItsRange) {
  const std::string text = MakeRandomText("", 500, 10, *random_);
  ASSERT_EQ(text.size(), 500u);
  for (char c : text) EXPECT_LT(static_cast<std::uint8_t>(c), 10);
  EXPECT_EQ(MakeRandomText("b", 5, 1, *random_), std::string(5, '\0'));  // only "B" refuses repeats
  EXPECT_EQ(MakeRandomText("", 0, 256, *random_), "");
  EXPECT_THROW(MakeRandomText("", 1, 257, *random_), VxError);
  EXPECT_THROW(MakeRandomText("", 1, 0, *random_), VxError);
}

}  // namespace
}  // namespace vx
