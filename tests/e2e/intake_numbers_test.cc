// The task numbers the intake hands out, through the real server and its
// restarts: a file refused before it has a number uses none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

// The task number a key begins with.
int NumberOf(const std::string& key) { return std::stoi(key.substr(0, 6)); }

class IntakeNumbersTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetSetting("StartQ", "0");  // nothing runs: the intake is all that goes on
  }

  // A task file that the reader refuses before any number is taken.
  static std::string RefusedFileText(const std::string& name) {
    std::string text = TaskFileText({.name = name, .commands = {"/bin/true"}});
    const std::string version = "File Version 1.0";
    text.replace(text.find(version), version.size(), "File Version 2.0");
    return text;
  }
};

// The finding: every file refused before its task had a number moved the
// next good task's number up by one.
TEST_F(IntakeNumbersTest, RefusedFilesBetweenGoodOnesUseNoNumber) {
  StartServer();
  std::vector<int> numbers;
  const auto good = [&](const std::string& name) {
    Drop({.name = name, .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
    numbers.push_back(NumberOf(WaitForStatus({name}, "Waiting").KeyOf(name)));
  };
  const auto refused = [&](const std::string& name) {
    DropFile(name + ".vxf", RefusedFileText(name), test_uid_);
    ASSERT_TRUE(WaitFor(name + " to be refused", [&] {
      return ServerLog().find("$InQ/" + name + ".vxf\" is invalid") != std::string::npos;
    }));
  };
  good("G1");
  refused("R1");
  good("G2");
  refused("R2");
  refused("R3");
  // The restart goes on from the number the server stored.
  ASSERT_EQ(StopServer(), 0);
  StartServer();
  refused("R4");
  good("G3");
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
}

}  // namespace
}  // namespace vx::e2e
