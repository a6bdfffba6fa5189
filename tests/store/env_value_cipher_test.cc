#include "store/env_value_cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/random_source.h"
#include "store/env_cipher_key.h"

namespace vx {
namespace {

const std::string kKey(kDefaultEnvCipherKey);

// Every byte value appears in the texts, so rotations and exchanges of all
// bit patterns are covered.
std::string SampleText(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>((i * 73 + 11) % 256));
  return text;
}

TEST(EnvValueCipherTest, EveryLengthFromOneTo127RoundTrips) {
  SystemRandom random;
  for (std::size_t length = 1; length <= kMaxEnvValueLength; ++length) {
    const std::string plain = SampleText(length);
    const std::string hex = EncipherValue(plain, kKey, random);
    ASSERT_EQ(hex.size(), 2 * std::max<std::size_t>(length + 1, 6)) << "length " << length;
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(DecipherValue(hex, kKey), plain) << "length " << length;
    EXPECT_EQ(CipherValue(CipherValue(plain, "E", kKey, random), "D", kKey, random), plain);
  }
}

// Vectors worked out by hand from the algorithm, so the format itself is
// pinned and not only the round trip.
TEST(EnvValueCipherTest, KnownFormsWithTheDefaultTable) {
  SystemRandom random;
  EXPECT_EQ(EncipherValue("secret", kKey, random), "DA73F48AFF908F");
  EXPECT_EQ(EncipherValue("hello", kKey, random), "F6283EF00DC0");
  EXPECT_EQ(DecipherValue("DA73F48AFF908F", kKey), "secret");

  ScriptedRandom filler;
  for (std::uint32_t code : {1, 2, 3}) filler.Push(code);
  EXPECT_EQ(EncipherValue("ab", kKey, filler), "8500393B3AB4");
  EXPECT_EQ(DecipherValue("8500393B3AB4", kKey), "ab");
}

TEST(EnvValueCipherTest, ShortTextsVaryFromFiveOnTheFormIsFixed) {
  SystemRandom random;
  // Texts of 1 to 4 bytes get random filler: 20 draws are never all alike.
  for (const std::string plain : {"a", "abcd"}) {
    const std::string first = EncipherValue(plain, kKey, random);
    bool varied = false;
    for (int i = 0; i < 20 && !varied; ++i) varied = EncipherValue(plain, kKey, random) != first;
    EXPECT_TRUE(varied) << plain;
  }
  EXPECT_EQ(EncipherValue("abcde", kKey, random), EncipherValue("abcde", kKey, random));
  EXPECT_EQ(EncipherValue("abcde", kKey, random).size(), 12u);
  EXPECT_EQ(EncipherValue("abcdef", kKey, random).size(), 14u);
}

TEST(EnvValueCipherTest, MalformedInputsGiveTheEmptyText) {
  SystemRandom random;
  EXPECT_EQ(EncipherValue("", kKey, random), "");
  EXPECT_EQ(EncipherValue(std::string(128, 'x'), kKey, random), "");
  EXPECT_EQ(EncipherValue("value", "TOO SHORT A TABLE", random), "");
  EXPECT_EQ(DecipherValue("", kKey), "");
  EXPECT_EQ(DecipherValue("ABC", kKey), "");                  // 3 digits
  EXPECT_EQ(DecipherValue("0A1B", kKey), "");                 // shorter than the check byte
  EXPECT_EQ(DecipherValue(std::string(258, 'A'), kKey), "");  // more than 256 digits
  // 256 digits whose check byte claims 128 bytes: more than the form holds.
  EXPECT_EQ(
      DecipherValue("04F63AC300BDC178C00FC27DB50AC409C20BB17DC60DB40EC80BC879B679B279C278C87AB579C8"
                    "0BB47FC509C77EC008B57EB17EB304B60AB109C378B57FC67DC609C208B408B40DB60BB60CB208"
                    "C109B604C40BB37AC40BC009C10FB60FC379C90AB204B60DB609B47FC109C57FC50EC57FC404C6"
                    "04C908B40EB10CC805C90A",
                    kKey),
      "");
}

TEST(EnvValueCipherTest, CharactersOtherThanUpperHexAreSkipped) {
  EXPECT_EQ(DecipherValue("DA:73:F4 8A-FF 90 8F", kKey), "secret");
  // The length limit counts characters, not digits.
  EXPECT_EQ(DecipherValue(std::string(243, ' ') + "DA73F48AFF908F", kKey), "");
  // Lower-case letters are no digits: "da" is skipped and the form falls apart.
  EXPECT_NE(DecipherValue("da73F48AFF908F", kKey), "secret");
}

TEST(EnvValueCipherTest, MixKeyBitsExchangesOneFieldPerMode) {
  struct Case {
    int mode;
    std::uint8_t text_after;
    std::uint8_t key_after;
  };
  // Text byte 0b11111111 against key byte 0b00000000.
  const Case cases[] = {{1, 0xFC, 0x03}, {2, 0xF3, 0x0C}, {3, 0xCF, 0x30},
                        {4, 0x3F, 0xC0}, {0, 0xFF, 0x00}, {5, 0xFF, 0x00}};
  for (const Case& c : cases) {
    std::string working = "\x01\xFF";
    std::uint8_t key_char = 0;
    EXPECT_EQ(MixKeyBits(working, &key_char, 2, c.mode), c.key_after) << "mode " << c.mode;
    EXPECT_EQ(key_char, c.key_after);
    EXPECT_EQ(static_cast<std::uint8_t>(working[1]), c.text_after) << "mode " << c.mode;
    EXPECT_EQ(working[0], '\x01');
  }
}

}  // namespace
}  // namespace vx
