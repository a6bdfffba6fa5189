/*
 * Pins down the edge cases of joining paths, ending them with a separator and folding ASCII case.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include "platform/ascii.h"

namespace vx {
namespace {

TEST(PathTest, JoinPathPutsExactlyOneSeparatorBetween) {
  EXPECT_EQ(JoinPath("/q", "x"), "/q/x");
  EXPECT_EQ(JoinPath("/q/", "x"), "/q/x");
  EXPECT_EQ(JoinPath("/q/", "/x"), "/q/x");
  // A separator here would turn a relative name into an absolute path.
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("/q", ""), "/q/");
}

TEST(PathTest, AddBackslashAppendsTheSeparatorOnlyWhenMissing) {
  EXPECT_EQ(WithTrailingSeparator("/q"), "/q/");
  EXPECT_EQ(WithTrailingSeparator("/q/"), "/q/");
  EXPECT_EQ(WithTrailingSeparator(""), "");
}

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiUpper("abz\xe4\xc3\xa9!"), "ABZ\xe4\xc3\xa9!");
  EXPECT_EQ(AsciiLower("ABZ\xc4"), "abz\xc4");
  EXPECT_TRUE(AsciiEqualsNoCase("ServerSettings", "SERVERsettings"));
  // These bytes are one letter's two cases in Latin-1, but lie outside ASCII.
  EXPECT_FALSE(AsciiEqualsNoCase("\xe4", "\xc4"));
  EXPECT_FALSE(AsciiEqualsNoCase("ab", "abc"));
}

}  // namespace
}  // namespace vx
