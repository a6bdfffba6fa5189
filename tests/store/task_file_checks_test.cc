/*
 * Checks which names may stand as one level of a path: separators, control characters, DEL, the
 * empty name, "." and ".." are refused, while "..." and non-ASCII bytes pass.
 */
#include "store/task_file_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

TEST(TaskFileChecksTest, PathLevelsRefuseEverythingThatLeavesTheirFolder) {
  for (const std::string name :
       {"Nightly", "alice", "$LOCALS$", "a.b", "...", "x y", "\xE9t\xE9"}) {
    EXPECT_TRUE(IsSafePathLevel(name)) << name;
  }
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../etc"),
        std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string("a\tb"),
        std::string("a\r\n"), std::string("a\x7F")}) {
    EXPECT_FALSE(IsSafePathLevel(name)) << name;
  }
}

}  // namespace
}  // namespace vx
