// An ordinary account submits the sample task by hand, running the commands
// of examples/README.md as they stand: it enciphers its password with
// vxcrypt, which reads the installation's key because an administrator let
// the account's group read it, and the task runs under the account. An
// account outside that group gets vxcrypt's refusal, not a block enciphered
// under another key than the server's. The same holds for the values of
// SETP entries and the installation's table for them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/env_value_cipher.h"
#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;
using vx::testing::WriteBytes;

constexpr char kClientKey[] = "Software\\Pellucor\\Velmora Server\\ClientSettings";
constexpr char kInstallationKey[] = "Hand3Submit9Key";
const std::string kInstallationTable = std::string(128, '3') + std::string(128, 'A');

// What a command printed and how it ended.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The text of the first "```sh" block after the line that starts with
// heading; empty when there is none.
std::string ShellBlockAfter(const std::string& document, const std::string& heading) {
  const std::size_t at = document.find("\n" + heading);
  if (at == std::string::npos) return {};
  const std::string open = "```sh\n";
  const std::size_t begin = document.find(open, at);
  if (begin == std::string::npos) return {};
  const std::size_t end = document.find("```\n", begin + open.size());
  if (end == std::string::npos) return {};
  return document.substr(begin + open.size(), end - begin - open.size());
}

// text with its one occurrence of placeholder replaced; fails the test when
// it holds the placeholder not exactly once.
std::string ReplaceOnce(std::string text, const std::string& placeholder,
                        const std::string& value) {
  const std::size_t at = text.find(placeholder);
  EXPECT_NE(at, std::string::npos) << "no " << placeholder << " in\n" << text;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(placeholder, at + 1), std::string::npos) << placeholder << " twice";
  return text.replace(at, placeholder.size(), value);
}

// text as one single-quoted shell word.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class HandSubmissionTest : public ServerTest {
 protected:
  // Runs command through the shell as root over this test's settings.
  Outcome RunAsRoot(const std::string& command) {
    return RunCommand("VX_REGISTRY_ROOT=" + ShellQuoted(settings_.root()) + " " + command);
  }

  // Gives the installation its own keys (name and value), readable by the
  // members of group, with the commands the set-up runs.
  void ShareKeysWith(const std::string& group,
                     const std::vector<std::pair<std::string, std::string>>& keys) {
    const std::string vxreg = ShellQuoted(VXREG_PATH) + " ";
    const std::string section = ShellQuoted(kClientKey);
    std::vector<std::string> commands;
    for (const auto& [name, value] : keys) {
      commands.push_back(vxreg + "set " + section + " " + name + " --type sz " + value);
    }
    commands.push_back(vxreg + "share " + section + " " + group);
    for (const std::string& command : commands) {
      const Outcome done = RunAsRoot(command);
      ASSERT_EQ(done.exit_code, 0) << command << "\n" << done.err;
    }
  }

  // Runs `vxcrypt setp` as account over this test's settings, value on its
  // standard input.
  Outcome EncipherSetpValueAs(const std::string& account, const std::string& value) {
    return RunCommand("cd / && printf '%s\\n' " + ShellQuoted(value) + " | runuser -u " + account +
                      " -- env VX_REGISTRY_ROOT=" + ShellQuoted(settings_.root()) + " " +
                      ShellQuoted(VXCRYPT_PATH) + " setp");
  }

  // Runs the hand submission of examples/README.md word for word as
  // account, from a folder of its own that holds the sample, with the
  // account's password and this test's queue folder in place of the
  // README's; the shell stops at the first command that fails.
  Outcome SubmitByHandAs(const std::string& account, const std::string& password) {
    const std::string readme = ReadBytes(std::string(VX_SOURCE_DIR) + "/examples/README.md");
    std::string recipe = ShellBlockAfter(readme, "To submit it by hand");
    EXPECT_FALSE(recipe.empty()) << "examples/README.md holds no hand submission";
    recipe = ReplaceOnce(recipe, "'the password'", ShellQuoted(password));
    recipe = ReplaceOnce(recipe, "<queue folder>", queue_.substr(0, queue_.size() - 1));

    const passwd* user = ::getpwnam(account.c_str());
    EXPECT_NE(user, nullptr) << account;
    if (user == nullptr) return {};
    const std::string folder = top_ + "/" + account;
    fs::create_directories(folder + "/examples");
    fs::copy_file(std::string(VX_SOURCE_DIR) + "/examples/hello.vxf.in",
                  folder + "/examples/hello.vxf.in");
    // The test's own lines: where the tools and the settings are.
    const std::string script = "PATH=" + ShellQuoted(fs::path(VXCRYPT_PATH).parent_path()) +
                               ":$PATH\nexport VX_REGISTRY_ROOT=" + ShellQuoted(settings_.root()) +
                               "\n" + recipe;
    WriteBytes(folder + "/recipe.sh", script);
    for (const std::string& path :
         {folder, folder + "/examples", folder + "/recipe.sh", folder + "/examples/hello.vxf.in"}) {
      EXPECT_EQ(::chown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
    }
    return RunCommand("cd " + ShellQuoted(folder) + " && runuser -u " + account +
                      " -- /bin/sh -e recipe.sh");
  }

  // Waits until the task has ended, completed or abended; its info file.
  std::string WaitForInfoOfEnd(const std::string& name) {
    std::string info;
    WaitFor("task " + name + " to end", [&] {
      std::optional<QueueSnapshot> queue = QueueSnapshot::Read(queue_);
      if (!queue || !queue->StatusOf(name).starts_with("Complete")) return false;
      info = ReadBytes(queue->Cell(queue->KeyOf(name), "RF") + "/Info.vxi");
      return info.find("Complete (") != std::string::npos ||
             info.find("Abended") != std::string::npos;
    });
    return info;
  }

 private:
  Outcome RunCommand(const std::string& command) {
    const std::string out = top_ + "/command.out";
    const std::string err = top_ + "/command.err";
    const int status =
        std::system((command + " >" + ShellQuoted(out) + " 2>" + ShellQuoted(err)).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadBytes(out), ReadBytes(err)};
  }
};

TEST_F(HandSubmissionTest, AMemberOfTheKeysGroupSubmitsAndTheTaskRuns) {
  ShareKeysWith(vx::testing::kTestGroup, {{"CipherKey", kInstallationKey}});
  StartServer();

  const Outcome submitted = SubmitByHandAs(vx::testing::kTestUser, vx::testing::TestPassword());
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  EXPECT_EQ(submitted.err, "");
  const std::string info = WaitForInfoOfEnd("Hello");
  const QueueSnapshot queue = Queue();
  const std::string console = ReadBytes(queue.Cell(queue.KeyOf("Hello"), "RF") + "/Step1.txt");
  EXPECT_NE(info.find("Complete ("), std::string::npos) << info << console;
  EXPECT_EQ(info.find("Abended"), std::string::npos) << info;
  EXPECT_EQ(console.find("INVALID LOGON"), std::string::npos) << console;
  EXPECT_NE(console.find(vx::testing::kTestUser), std::string::npos) << console;
}

// The runner deciphers a SETP value with the table the member enciphered it
// with.
TEST_F(HandSubmissionTest, AMemberEnciphersASetpValueThatTheStepSees) {
  ShareKeysWith(vx::testing::kTestGroup, {{"EnvCipherKey", kInstallationTable}});
  StartServer();

  const Outcome enciphered = EncipherSetpValueAs(vx::testing::kTestUser, "plain value");
  ASSERT_EQ(enciphered.exit_code, 0) << enciphered.err;
  EXPECT_EQ(enciphered.err, "");
  ASSERT_TRUE(enciphered.out.ends_with("\n")) << enciphered.out;
  const std::string hex = enciphered.out.substr(0, enciphered.out.size() - 1);
  EXPECT_EQ(DecipherValue(hex, kInstallationTable), "plain value") << hex;

  Drop({.name = "Setp",
        .commands = {Shell("printenv VX_SECRET > secret.txt")},
        .environments = {"SETP VX_SECRET=" + hex}});
  const QueueSnapshot queue = WaitForStatus({"Setp"}, "Complete");
  EXPECT_EQ(ReadBytes(queue.Cell(queue.KeyOf("Setp"), "RF") + "/secret.txt"), "plain value\n");
}

TEST_F(HandSubmissionTest, AnAccountOutsideTheGroupIsRefusedTheKey) {
  ShareKeysWith(vx::testing::kTestGroup,
                {{"CipherKey", kInstallationKey}, {"EnvCipherKey", kInstallationTable}});
  StartServer();

  // vxcrypt says why and the recipe stops before it submits anything.
  const Outcome refused =
      SubmitByHandAs(vx::testing::kSecondTestUser, vx::testing::SecondTestPassword());
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("vxcrypt: cannot read the installation's cipher key"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("using the default key"), std::string::npos) << refused.err;
  EXPECT_TRUE(InputFiles().empty());

  // Nor does it encipher a SETP value with another table than the server's.
  const Outcome setp = EncipherSetpValueAs(vx::testing::kSecondTestUser, "plain value");
  EXPECT_EQ(setp.exit_code, 1) << setp.err;
  EXPECT_EQ(setp.out, "");
  EXPECT_NE(setp.err.find("vxcrypt: cannot read the installation's environment cipher key"),
            std::string::npos)
      << setp.err;
  EXPECT_EQ(setp.err.find("using the default table"), std::string::npos) << setp.err;
}

}  // namespace
}  // namespace vx::e2e
