/*
 * Checks a salted string cipher as a whole and in its parts. Enciphering draws a four-byte salt,
 * steps a key from it for successive groups of four bytes and packs the result into characters of
 * 64-character alphabets; deciphering takes the salt from the text itself. Fixed vectors need the
 * scripted random source to make the draws repeatable, while round trips and length checks use the
 * system source, so that salts and fillers vary.
 */
#include "store/string_cipher.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "platform/random_source.h"
#include "store/text_cipher.h"
#include "store/vx_error.h"

namespace vx {
namespace {

// Hands the cipher a system random source unless a test picks the scripted one.
class StringCipherTest : public ::testing::Test {
 protected:
  // Salt 11 22 33 44 (hex): each byte is 16 * a + b with a and b drawn in
  // that order, so the draws are 1,1, 2,2, 3,3, 4,4; every later draw is 0.
  void UseReferenceDraws() {
    // Enciphering uses these digits up, so a test with several texts has to call this again before
    // each one.
    for (std::uint32_t digit : {1, 1, 2, 2, 3, 3, 4, 4}) scripted_.Push(digit);
    random_ = &scripted_;
  }

  ScriptedRandom scripted_{0};
  SystemRandom system_random_;
  RandomSource* random_ = &system_random_;
};

std::string KeyHex(const SaltBytes& key) {
  return TextToHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), "");
}

// The error a damaged enciphered text raises, or "" when none.
std::string DecryptError(std::string_view enciphered) {
  try {
    DecryptString(enciphered);
  } catch (const VxError& error) {
    // Number and source are checked here for the callers, which then look at the description
    // alone.
    EXPECT_EQ(error.number(), 5);
    EXPECT_EQ(error.source(), "DecryptString");
    return error.description();
  }
  return "";
}

TEST_F(StringCipherTest, AlphabetsAreTheFixedOnes) {
  EXPECT_EQ(StringCipherAlphabet(0),
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-");
  EXPECT_EQ(StringCipherAlphabet(1),
            "BCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789A_.");
  EXPECT_EQ(StringCipherAlphabet(5),
            "tuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrs:;");
  for (int k = 0; k < kStringCipherAlphabets; ++k) {
    std::string_view alphabet = StringCipherAlphabet(k);
    // The 64 characters have to differ for each to stand for exactly one 6-bit value.
    EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 64u) << k;
  }
}

TEST_F(StringCipherTest, ReferenceVectors) {
  UseReferenceDraws();
  SaltBytes salt{};
  EXPECT_EQ(EncodeSalt(salt, *random_), "8SU6vx");
  EXPECT_EQ(KeyHex(salt), "11223344");
  EXPECT_EQ(KeyHex(DecodeSalt("8SU6vx")), "11223344");

  std::int64_t counter = 5;
  SaltBytes key = salt;
  for (std::string_view expected : {"11623304", "31421324", "31461320", "71061320"}) {
    // Each step starts from the key of the step before and raises the counter, so four steps from
    // 5 end at 9. A failure message shows the counter already raised.
    key = NextSaltKey(key, counter);
    EXPECT_EQ(KeyHex(key), expected) << "counter " << counter;
  }
  EXPECT_EQ(counter, 9);
  // The key is stepped before the first byte, so the keys are those of the loop above and not the
  // salt itself. With 11623304, 'h' is 68 xor 11 = 79 and 'e' is 65 xor 62 = 07 (hex). The fifth
  // byte, 'o', starts on 31421324: 6F xor 31 = 5E.
  EXPECT_EQ(TextToHex(XorWithSaltKey("hello world", salt), ""), "79075F685E62644B432A77");
}

TEST_F(StringCipherTest, ReferenceEncipherments) {
  struct Case {
    std::string_view text, enciphered;
  };
  const Case cases[] = {
      {"", "t6SXUBXixM0v8"}, {"pw", "t6SXUBihnixM0v8"}, {"$E$PATH=x", "t6SXUB2zX5V8o4clrrixM0v8"}};
  for (const Case& c : cases) {
    UseReferenceDraws();
    EXPECT_EQ(EncryptString(c.text, *random_), c.enciphered) << "text '" << c.text << "'";
    EXPECT_EQ(DecryptString(c.enciphered), c.text);
  }
}

TEST_F(StringCipherTest, RoundTripsRandomByteTextsOfEveryLength) {
  // The fixed seed gives the same texts in every run; the salt and fillers still vary.
  std::mt19937 engine(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length <= 1000; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(byte(engine)));
    const std::string enciphered = EncryptString(text, *random_);
    ASSERT_EQ(DecryptString(enciphered), text) << "length " << length;
  }
}

TEST_F(StringCipherTest, EncipheredLengthsStayInTheirRanges) {
  struct Case {
    std::size_t length, shortest, longest;
  };
  // Besides 12 fixed characters, the data takes one per byte and a carry character per started
  // group of three, or the carry alone when empty. That gives 12 + 1 = 13 for no bytes, 12 + 4 =
  // 16 for three and 12 + 6 = 18 for four. Up to 4 extra fillers make the longest form.
  const Case cases[] = {{0, 13, 17}, {3, 16, 20}, {4, 18, 22}, {5, 19, 23}};
  for (const Case& c : cases) {
    std::set<std::size_t> seen;
    // Both ends of the range have to turn up among the draws, so a small number of them would make
    // the test fail by chance.
    for (int draw = 0; draw < 400; ++draw)
      seen.insert(EncryptString(std::string(c.length, 'a'), *random_).size());
    EXPECT_EQ(*seen.begin(), c.shortest) << "length " << c.length;
    EXPECT_EQ(*seen.rbegin(), c.longest) << "length " << c.length;
  }
}

TEST_F(StringCipherTest, OutputHoldsOnlyAlphabetCharactersAndNoLineBreak) {
  std::set<char> allowed;
  for (int k = 0; k < kStringCipherAlphabets; ++k) {
    std::string_view alphabet = StringCipherAlphabet(k);
    allowed.insert(alphabet.begin(), alphabet.end());
  }
  // This looks at the alphabets themselves; the last loop then ties the output to them.
  for (char c : std::string(" \r\n<>&\"'\\%#")) EXPECT_EQ(allowed.count(c), 0u) << c;
  std::string text;
  for (int code = 0; code < 256; ++code) text.push_back(static_cast<char>(code));
  for (int draw = 0; draw < 50; ++draw) {
    for (char c : EncryptString(text, *random_)) ASSERT_EQ(allowed.count(c), 1u) << +c;
  }
}

TEST_F(StringCipherTest, EnciphermentsOfTheSameTextDiffer) {
  const std::string first = EncryptString("password", *random_);
  const std::string second = EncryptString("password", *random_);
  EXPECT_NE(first, second);
  EXPECT_EQ(DecryptString(first), "password");
  EXPECT_EQ(DecryptString(second), "password");
}

TEST_F(StringCipherTest, KeyStepWithPositionsSummingToFiveKeepsTheKey) {
  // Sum 277 and new counter 7 give a = 1, b = 4.
  const SaltBytes key = {0x12, 0x34, 0x56, 0x78};
  std::int64_t counter = 6;
  EXPECT_EQ(NextSaltKey(key, counter), key);
  // The counter is raised even when the key comes out unchanged.
  EXPECT_EQ(counter, 7);
}

TEST_F(StringCipherTest, BitPairHelpers) {
  // Pairs are counted from 1 at the low end. Pair 3 holds the value 3 and lands in the same place
  // of the target, so 0x01 becomes 0x01 + 0x30 = 0x31.
  std::uint8_t target = 0x01;
  EXPECT_EQ(CopyBitPair(0xB4, target, 3), 3);  // bits 4-5 of 1011'0100
  EXPECT_EQ(target, 0x31);
  SaltBytes bytes = {0xC0, 0x00, 0x0F, 0xFF};
  // Bytes are counted from 1 as well: the first and second exchange pair 4, their bits 6-7.
  EXPECT_EQ(SwapBitPair(bytes, 1, 2, 4), 0xC0);
  EXPECT_EQ(bytes, (SaltBytes{0x00, 0xC0, 0x0F, 0xFF}));
}

TEST_F(StringCipherTest, PackingRoundTripsShortGroups) {
  for (std::string_view text : {"", "\xFF", "\xC0\x81", "abc", "\x00\xFF\x7F\x80"}) {
    EXPECT_EQ(UnpackChars(PackBytes(text, 0, *random_)), text);
    EXPECT_EQ(UnpackChars(PackBytes(text, 1, *random_)), text);
  }
  EXPECT_EQ(PackBytes("", 0, *random_), "X");  // the carry character alone, value 0
}

TEST_F(StringCipherTest, DamagedTextsAreRefused) {
  EXPECT_NE(DecryptError(""), "");
  EXPECT_NE(DecryptError("t6SXUBixM0v"), "");  // 11 characters
  // A header asking for 3 extra fillers in a text of 12.
  EXPECT_NE(DecryptError("5XXXXXXXXXXX").find("too short"), std::string::npos);

  const std::string good = "t6SXUB2zX5V8o4clrrixM0v8";
  // '#' is in none of the alphabets, so it has to be noticed wherever it stands, in the header and
  // fillers as well as in the data.
  for (std::size_t place = 0; place < good.size(); ++place) {
    std::string damaged = good;
    damaged[place] = '#';
    EXPECT_NE(DecryptError(damaged), "") << "place " << place;
  }
  // A salt character of alphabet 0 with value 36 or more names a first byte above 255.
  std::string high_salt = good;
  high_salt.back() = StringCipherAlphabet(0)[40];
  EXPECT_NE(DecryptError(high_salt).find("outside 0 to 255"), std::string::npos);
}

// EncryptString does not produce this form, since even the empty text gets a carry character and
// so at least 13 characters.
TEST_F(StringCipherTest, ShortestHeaderWithoutDataGivesTheEmptyText) {
  // 12 header characters and no packed data pass the length check.
  EXPECT_EQ(DecryptString("t6SXUBixM0v8"), "");
}

}  // namespace
}  // namespace vx
