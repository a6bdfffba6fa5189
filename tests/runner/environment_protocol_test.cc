// The step environment end to end: real runners for consecutive steps of one
// task, with the test playing the server. Global parameters written by one
// step reach the next; unsafe names and planted links are refused. Steps show
// their environment with env(1): a shell would drop the names ending in "$".
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "runner/runner_harness.h"
#include "support/test_account.h"
#include "store/cipher_key.h"
#include "store/env_cipher_key.h"
#include "store/env_value_cipher.h"
#include "store/text_cipher.h"

namespace vx::testing {
namespace {

namespace fs = std::filesystem;
using protocol::StepStartRecord;

class EnvironmentProtocolTest : public ::testing::Test {
 protected:
  // The record of step `step` of the task, running command as the runner.
  StepStartRecord Record(int step, const std::string& command, const std::string& environ) const {
    StepStartRecord r = folders_.SampleRecord(command);
    r.step_no = step;
    r.output_file = ConsoleFile(step);
    r.environ_text = environ;
    return r;
  }

  std::string ConsoleFile(int step) const {
    return folders_.run_folder() + "Step" + std::to_string(step) + ".txt";
  }
  std::string RunFile(const std::string& name) const { return folders_.run_folder() + name; }

  // Runs the step to its end (as nobody unless as_root) and returns its
  // console file.
  std::string RunStep(const StepStartRecord& record, bool as_root = false) {
    RunnerProcess runner(!as_root,
                         {"PATH=/usr/bin:/bin", "VX_REGISTRY_ROOT=" + folders_.registry_root()});
    protocol::StepStartReply reply;
    EXPECT_TRUE(runner.Start(record, &reply).ok());
    ExpectAnswer(runner.StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
    ExpectAnswer(runner.Exchange(protocol::kCommandEnd), {"STEP OK", 0, 1, '+', 5, ""});
    EXPECT_TRUE(runner.WaitExit());
    return ReadWholeFile(ConsoleFile(record.step_no));
  }

  static bool StartsWith(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
  }

  // The console text without its line ends, so that lines the console
  // wrapped are whole again.
  static std::string Flat(const std::string& console) {
    std::string flat;
    for (std::size_t at = 0; at < console.size();) {
      const std::size_t end = console.find("\r\n", at);
      flat += console.substr(at, end - at);
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return flat;
  }

  RunFolders folders_;
};

TEST_F(EnvironmentProtocolTest, GlobalParameterOfASetEntryReachesTheNextStep) {
  const std::string first = RunStep(Record(1, "/bin/true", "SET A=1;SET Result$=from step one"));
  EXPECT_NE(Flat(first).find("/Vx  Global parameter Result$ written to " + RunFile("Result$.$$$")),
            std::string::npos)
      << first;
  EXPECT_EQ(ReadWholeFile(RunFile("Result$.$$$")), "\"from step one\"\r\n");

  const std::string second = Flat(RunStep(Record(2, "/usr/bin/env \"X=[%result$%]\"", "")));
  EXPECT_NE(second.find("Result$=from step one"), std::string::npos) << second;
  EXPECT_NE(second.find("X=[from step one]"), std::string::npos) << second;
  EXPECT_EQ(second.find("A=1"), std::string::npos) << second;  // SET entries are the step's own
}

TEST_F(EnvironmentProtocolTest, FileThatAStepWritesIsLoadedByTheNextStep) {
  RunStep(Record(1, "/bin/sh -c \"echo made by step one > 'Made$.$$$'\"", ""));
  const std::string second = Flat(RunStep(Record(2, "/usr/bin/env", "")));
  EXPECT_NE(second.find("Made$=made by step one"), std::string::npos) << second;
}

TEST_F(EnvironmentProtocolTest, UnsafeGlobalParameterNamesAreRefusedButStayInTheList) {
  const std::string console =
      Flat(RunStep(Record(1, "/usr/bin/env", "SET ../Up$=x;SET a..b$=y;SET a.b$=z")));
  EXPECT_NE(console.find("../Up$=x"), std::string::npos) << console;
  EXPECT_NE(console.find("a..b$=y"), std::string::npos) << console;
  EXPECT_NE(console.find("/Vx  Global parameter ../Up$ not written"), std::string::npos) << console;
  EXPECT_NE(console.find("/Vx  Global parameter a..b$ not written"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(folders_.user_folder() + "Nightly/Up$.$$$"));
  EXPECT_FALSE(fs::exists(RunFile("a..b$.$$$")));
  // Read back, "a.b$.$$$" would become the parameter "a".
  EXPECT_NE(console.find("a.b$=z"), std::string::npos) << console;
  EXPECT_NE(console.find("/Vx  Global parameter a.b$ not written"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(RunFile("a.b$.$$$")));
}

TEST_F(EnvironmentProtocolTest, PlantedLinkIsNotRead) {
  const std::string outside = folders_.user_folder() + "outside.txt";
  std::ofstream(outside) << "\"secret\"\r\n";
  ::chmod(outside.c_str(), 0644);  // readable by the runner, were it to follow
  fs::create_symlink(outside, RunFile("Leak$.$$$"));
  std::ofstream(RunFile("Fine$.$$$")) << "\"fine\"\r\n";
  const std::string console = Flat(RunStep(Record(1, "/usr/bin/env", "")));
  EXPECT_NE(console.find("Fine$=fine"), std::string::npos) << console;
  EXPECT_EQ(console.find("secret"), std::string::npos) << console;
}

TEST_F(EnvironmentProtocolTest, EncipheredValueReachesTheStepButNotTheCommandLine) {
  SystemRandom random;
  const std::string hex = EncipherValue("pw value", kDefaultEnvCipherKey, random);
  const std::string console =
      RunStep(Record(1, "/bin/sh -c \"printenv PW; echo %PW%\"", "SETP PW=" + hex));
  EXPECT_TRUE(StartsWith(console, "pw value\r\n*****\r\n")) << console;
}

TEST_F(EnvironmentProtocolTest, WorkingFolderSeesEncipheredValuesInTheClear) {
  SystemRandom random;
  const std::string folder = RunFile("Hidden place");
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  StepStartRecord record =
      Record(1, "/bin/pwd", "SETP D=" + EncipherValue(folder, kDefaultEnvCipherKey, random));
  record.work_dir = "%D%";
  const std::string console = RunStep(record);
  EXPECT_TRUE(StartsWith(console, folder + "\r\n")) << console;
}

// A root runner that logs on: parameters are written as the task user and
// read by root, and only from the run folder's own regular files.
TEST_F(EnvironmentProtocolTest, RootRunnerWritesAsTheUserAndReadsOnlyItsOwnFiles) {
  SystemRandom random;
  const passwd* account = ::getpwnam("vxtest");
  if (const std::string why = vx::testing::LogonTestsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const uid_t user = account->pw_uid;
  // The server's submit-user file is for administrators only; a root-only
  // file planted behind a link must not be read.
  std::ofstream(RunFile("VxSubmitUser$.$$$")) << "vxtest\r\n";
  ::chmod(RunFile("VxSubmitUser$.$$$").c_str(), 0600);
  const std::string secret = folders_.registry_root() + "/secret.txt";
  std::ofstream(secret) << "\"root only\"\r\n";
  ::chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, RunFile("Leak$.$$$"));

  auto logon = [&](int step, const std::string& command, const std::string& environ) {
    StepStartRecord record = Record(step, command, environ);
    record.user_name = "vxtest";
    record.domain = "$LOCALS$";
    const std::string block =
        CipherPassword(vx::testing::TestPassword(), "E", kDefaultCipherKey, random);
    std::copy(block.begin(), block.end(), record.password_block.begin());
    return record;
  };
  RunStep(logon(1, "/bin/true", "SET Out$=written"), true);
  struct stat st {};
  ASSERT_EQ(::stat(RunFile("Out$.$$$").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);

  const std::string console = Flat(RunStep(logon(2, "/usr/bin/env", ""), true));
  EXPECT_NE(console.find("VxSubmitUser$=vxtest"), std::string::npos) << console;
  EXPECT_NE(console.find("Out$=written"), std::string::npos) << console;
  EXPECT_EQ(console.find("root only"), std::string::npos) << console;
}

}  // namespace
}  // namespace vx::testing
