// An ordinary account submits the sample task by hand, running the commands
// of examples/README.md as they stand: it enciphers its password with
// vxcrypt, which reads the installation's key because an administrator let
// the account's group read it, and the task runs under the account. An
// account outside that group gets vxcrypt's refusal, not a block enciphered
// under another key than the server's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;
using vx::testing::WriteBytes;

constexpr char kClientKey[] = "Software\\Pellucor\\Velmora Server\\ClientSettings";
constexpr char kInstallationKey[] = "Hand3Submit9Key";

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

  // Gives the installation its own key, readable by the members of group,
  // with the commands the set-up runs.
  void ShareCipherKeyWith(const std::string& group) {
    const std::string vxreg = ShellQuoted(VXREG_PATH) + " ";
    const std::string key = ShellQuoted(kClientKey);
    for (const std::string& command :
         {vxreg + "set " + key + " CipherKey --type sz " + kInstallationKey,
          vxreg + "share " + key + " " + group}) {
      const Outcome done = RunAsRoot(command);
      ASSERT_EQ(done.exit_code, 0) << command << "\n" << done.err;
    }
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
  ShareCipherKeyWith(vx::testing::kTestGroup);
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

TEST_F(HandSubmissionTest, AnAccountOutsideTheGroupIsRefusedTheKey) {
  ShareCipherKeyWith(vx::testing::kTestGroup);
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
}

}  // namespace
}  // namespace vx::e2e
