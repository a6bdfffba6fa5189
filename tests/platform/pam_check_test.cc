#include "platform/pam_check.h"

#include <gtest/gtest.h>

#include <string>

#include "support/refusing_library_loader.h"

namespace vx {
namespace {

// A server without PAM's functions asks nobody: the check fails (it is no
// refusal) and says what is missing.
TEST(PamCheckWithoutPamTest, TheCheckFailsWithTheReason) {
  const struct {
    const char* refused;  // the library, or one of its functions
    std::string text;
  } cases[] = {
      {kPamLibrary, "cannot load libpam.so.0: refused by the test"},
      {"pam_authenticate", "libpam.so.0 has no pam_authenticate: refused by the test"},
  };
  for (const auto& c : cases) {
    testing::RefusingLibraryLoader loader;
    loader.RefuseLibrary(c.refused);
    loader.RefuseSymbol(c.refused);
    const BoundLibrary<PamCalls> pam = BindPam(loader);
    const PamCheckResult result = CheckPamPassword(
        kPamService, "root", "any", [&pam](std::string* error) { return pam.table(error); });
    EXPECT_EQ(result.verdict, PamVerdict::kFailed) << c.refused;
    EXPECT_EQ(result.text, c.text);
  }
}

}  // namespace
}  // namespace vx
