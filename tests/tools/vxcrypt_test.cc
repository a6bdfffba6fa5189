/*
 * Runs the built vxcrypt program through a shell and checks its exit code, output and error text.
 * Run feeds standard input from a file and captures both outputs in files, all inside a scratch
 * folder that the fixture makes and removes for each test. What the tool enciphers is mostly
 * deciphered with the store library's own functions, so the two must agree on format and default
 * keys. The tests tell apart exit code 1, for data the tool refuses or cannot process, and 2, for
 * a malformed command line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "store/cipher_key.h"
#include "store/env_cipher_key.h"
#include "store/env_value_cipher.h"
#include "store/task_file_envelope.h"
#include "store/text_cipher.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  // Stays -1 for a run that did not exit normally, a value no exit status can take.
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a tool run reads it.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs vxcrypt against an empty settings root in a scratch folder.
class VxcryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tools = std::getenv("VX_TOOLS_DIR");
    ASSERT_NE(tools, nullptr) << "VX_TOOLS_DIR is not set";
    tool_ = fs::path(tools) / "vxcrypt";
    char pattern[] = "/tmp/vx_vxcrypt_XXXXXX";
    // mkdtemp replaces the X's of the array in place, so the pattern must be a writable array and
    // dir_ is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The folder is left empty, so no key is stored and a run without a key option falls back to
    // the defaults.
    fs::create_directories(dir_ / "registry");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // args are passed to the shell as written; stdin_text feeds standard input.
  ToolRun Run(const std::string& args, const std::string& stdin_text = "") {
    // Written on every run, even with empty text, so that input left by an earlier run in the same
    // test is not read again.
    WriteFile(dir_ / "in.txt", stdin_text);
    // The paths are in single quotes but args is not, so a test must quote its own arguments. The
    // registry root is set for this one command and leaves the test's own environment alone.
    const std::string command = "VX_REGISTRY_ROOT='" + (dir_ / "registry").string() + "' '" +
                                tool_.string() + "' " + args + " <'" + (dir_ / "in.txt").string() +
                                "' >'" + (dir_ / "out.txt").string() + "' 2>'" +
                                (dir_ / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    ToolRun run;
    // system() returns a wait status, not an exit code. A shell ended by a signal has no exit code
    // and gives -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(dir_ / "out.txt");
    run.err = ReadFile(dir_ / "err.txt");
    return run;
  }

  // The block that 80 hex digits and a newline stand for.
  static std::string BlockOf(const ToolRun& run) {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(run.out.size(), 81u) << run.out;
    // The first character that is no upper-case hex digit must be at index 80, where the newline
    // stands. The 80 digits before it make a block of 40 bytes.
    EXPECT_EQ(run.out.find_first_not_of("0123456789ABCDEF"), 80u);
    return HexToText(run.out);
  }

  fs::path tool_;
  fs::path dir_;
};

TEST_F(VxcryptTest, PasswordDeciphersWithTheSameKey) {
  const ToolRun run = Run("--key 'MyInstallKey' password", "s3cret pw\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(DecipherPassword(BlockOf(run), "MyInstallKey"), "s3cret pw");

  // The newline is cut off, so decipher gets just the 80 digits as its argument.
  const ToolRun back = Run("--key 'MyInstallKey' decipher '" + run.out.substr(0, 80) + "'");
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "s3cret pw\n");
}

TEST_F(VxcryptTest, PasswordFromStandardInput) {
  // Both characters of a CR LF line end must be dropped; a CR left in the password would show up
  // in the deciphered text.
  const ToolRun run = Run("--key 'MyInstallKey' password", "from stdin\r\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(DecipherPassword(BlockOf(run), "MyInstallKey"), "from stdin");

  const ToolRun argv = Run("--key 'MyInstallKey' password 'on the line'");
  ASSERT_EQ(argv.exit_code, 0) << argv.err;
  // A password given as an argument still works but brings a warning. It goes to standard error,
  // so standard output holds only the block that BlockOf expects.
  EXPECT_NE(argv.err.find("visible to other users"), std::string::npos) << argv.err;
  EXPECT_EQ(DecipherPassword(BlockOf(argv), "MyInstallKey"), "on the line");
}

TEST_F(VxcryptTest, WithoutAStoredKeyItSaysSoAndUsesTheDefault) {
  const ToolRun run = Run("password pw");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The notice names the missing setting as well as the key used in its place, and the run still
  // succeeds.
  EXPECT_NE(run.err.find("CipherKey"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(kDefaultCipherKey), std::string::npos) << run.err;
  EXPECT_EQ(DecipherPassword(BlockOf(run), kDefaultCipherKey), "pw");
}

TEST_F(VxcryptTest, RefusesPasswordsABlockCannotHold) {
  // A block has 40 bytes but takes a password of 39 at most: 40 characters are refused with
  // nothing on standard output, and 39 pass.
  const ToolRun refused = Run("--key K password '" + std::string(40, 'p') + "'");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("40 bytes"), std::string::npos) << refused.err;
  EXPECT_EQ(Run("--key K password '" + std::string(39, 'p') + "'").exit_code, 0);
}

TEST_F(VxcryptTest, UsageErrorsExitWithTwo) {
  // The cases are no command, an unknown one, an option without its value, an empty key, too many
  // or too few operands, and --key with wrap, which takes no key.
  const char* cases[] = {
      "",         "frobnicate",   "--key",           "--key '' password pw", "password a b",
      "decipher", "wrap onlyone", "--key K wrap a b"};
  for (const char* args : cases) {
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 2) << "args: " << args;
    EXPECT_NE(run.err.find("usage"), std::string::npos) << "args: " << args;
  }
  // The command line is well formed here, but four digits are not a whole block, so this is a data
  // error and not a usage error.
  EXPECT_EQ(Run("--key K decipher 'ABCD'").exit_code, 1);
}

TEST_F(VxcryptTest, SetpEnciphersAValueThatTheRunnerDeciphers) {
  const ToolRun run = Run("setp", "db pass\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("EnvCipherKey"), std::string::npos) << run.err;  // default in use
  // The working text is one byte longer than the value: the 7 bytes of "db pass" give 8 bytes,
  // which are 16 digits.
  ASSERT_EQ(run.out.size(), 17u) << run.out;  // 8-byte working text, a newline
  EXPECT_EQ(DecipherValue(run.out.substr(0, 16), kDefaultEnvCipherKey), "db pass");

  // Texts of 5 bytes and more encipher the same every time.
  EXPECT_EQ(Run("setp", "secret\n").out, "DA73F48AFF908F\n");

  // A cipher table is given as a text of 256 characters; the three characters of "ABC" in the next
  // test are a usage error.
  const std::string table(256, 'C');
  const ToolRun keyed = Run("--envkey " + table + " setp 'on the line'");
  ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
  EXPECT_NE(keyed.err.find("visible to other users"), std::string::npos) << keyed.err;
  // The output is passed with its trailing newline, which DecipherValue has to tolerate.
  EXPECT_EQ(DecipherValue(keyed.out, table), "on the line");
  // Deciphering with the wrong table gives an empty text, not garbage.
  EXPECT_EQ(DecipherValue(keyed.out, kDefaultEnvCipherKey), "") << "another table";
}

TEST_F(VxcryptTest, SetpRefusesValuesAndTablesItCannotUse) {
  // An empty value and one of 128 bytes are both refused as data, with exit code 1 and no output.
  for (const std::string& value : {std::string(), std::string(128, 'v')}) {
    const ToolRun refused =
        Run("--envkey " + std::string(kDefaultEnvCipherKey) + " setp", value + "\n");
    EXPECT_EQ(refused.exit_code, 1) << value.size();
    EXPECT_EQ(refused.out, "");
  }
  // Besides a short table and wrong operand counts, these mix up the two key options: --key
  // belongs to password and decipher, --envkey to setp.
  const std::string usage_errors[] = {"--envkey ABC setp x", "--key K setp x", "--envkey",
                                      "setp a b",
                                      "--envkey " + std::string(256, 'A') + " password x"};
  for (const std::string& args : usage_errors) {
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 2) << "args: " << args;
    EXPECT_NE(run.err.find("usage"), std::string::npos) << "args: " << args;
  }
}

TEST_F(VxcryptTest, WrapAddsTheEditLineAndUnwrapGivesThePlainFileBack) {
  // The text is split right after the RESERVED2 line, the place where wrap puts its extra line, so
  // the expected result can be built by joining the parts.
  const std::string head =
      "Velmora File Version 1.0\r\n<VELMORA>\r\n<GENERAL>\r\n\t<RESERVED2></RESERVED2>\r\n";
  const std::string tail = "\t<NUMBERSTEPS>1</NUMBERSTEPS>\r\n</GENERAL>\r\n";
  WriteFile(dir_ / "plain.vxf", head + tail);
  const fs::path wrapped = dir_ / "wrapped.vxf";
  const fs::path unwrapped = dir_ / "unwrapped.vxf";
  ASSERT_EQ(
      Run("wrap '" + (dir_ / "plain.vxf").string() + "' '" + wrapped.string() + "'").exit_code, 0);
  // The enciphered form carries the EDITPPP line right after RESERVED2.
  EXPECT_EQ(UnwrapTaskFileText(ReadFile(wrapped)), head + "\t<EDITPPP></EDITPPP>\r\n" + tail);
  ASSERT_EQ(Run("unwrap '" + wrapped.string() + "' '" + unwrapped.string() + "'").exit_code, 0);
  // unwrap takes the added line out again, so the round trip must give back the same bytes, CR LF
  // line ends included.
  EXPECT_EQ(ReadFile(unwrapped), head + tail);
}

TEST_F(VxcryptTest, EnvelopeFailuresExitWithOne) {
  // A header without a RESERVED2 element leaves wrap no place for its line. The same plain file
  // then serves as input that unwrap must refuse, since it was never wrapped.
  WriteFile(dir_ / "plain.vxf", "Velmora File Version 1.0\r\n");
  const std::string in = "'" + (dir_ / "plain.vxf").string() + "'";
  const std::string out = "'" + (dir_ / "out.vxf").string() + "'";
  const ToolRun no_reserved2 = Run("wrap " + in + " " + out);
  EXPECT_EQ(no_reserved2.exit_code, 1);
  EXPECT_NE(no_reserved2.err.find("RESERVED2"), std::string::npos);
  EXPECT_EQ(Run("unwrap " + in + " " + out).exit_code, 1);
  EXPECT_EQ(Run("wrap '" + (dir_ / "missing.vxf").string() + "' " + out).exit_code, 1);
}

}  // namespace
}  // namespace vx
