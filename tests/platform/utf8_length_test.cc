#include "platform/utf8_length.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vx {
namespace {

TEST(Utf8Test, CharactersAreWrittenInTheirShortestFormAndCountedBack) {
  const struct {
    std::uint32_t code_point;
    const char* bytes;
  } cases[] = {
      {0x41, "A"},                    // one byte
      {0x7F, "\x7F"},                 // the last one-byte character
      {0xE9, "\xC3\xA9"},             // two bytes
      {0x7FF, "\xDF\xBF"},            // the last two-byte character
      {0x20AC, "\xE2\x82\xAC"},       // three bytes
      {0xFFFF, "\xEF\xBF\xBF"},       // the last three-byte character
      {0x1F600, "\xF0\x9F\x98\x80"},  // four bytes
  };
  std::string all;
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(c.code_point, &out);
    EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << c.code_point;
    all += out;
  }
  EXPECT_EQ(CharacterCount(all), 2 * std::size(cases));
}

}  // namespace
}  // namespace vx
