/*
 * Runs the built vxreg program against a settings tree in a temporary folder and checks its exit
 * code, output and error text. Run starts the tool directly with fork and exec and captures its
 * output in files; RunAtRoot adds the option that points the tool at the test's own tree. Several
 * tests also open the same tree with SettingsStore, so that tool and library must agree on what is
 * stored. Exit code 1 stands for something not found or not possible, 2 for a command line that is
 * refused.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/settings_store.h"

namespace vx {
namespace {

// The tests set and read this key with no --hive option, which puts it in HKEY_LOCAL_MACHINE.
constexpr char kKey[] = "Software\\Pellucor\\Velmora Server\\ServerSettings";

struct RunResult {
  // Stays -1 when the tool was ended by a signal; 127 means that it could not be started.
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class VxregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tools = std::getenv("VX_TOOLS_DIR");
    ASSERT_NE(tools, nullptr) << "VX_TOOLS_DIR must name the folder of the built tools";
    vxreg_ = std::string(tools) + "/vxreg";
    char pattern[] = "/tmp/vx-vxreg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The folder is only named, not created: the first set has to make it, and a refused command
    // must leave it without keys.
    root_ = dir_ + "/reg";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs vxreg with the arguments (no shell involved) and the extra
  // environment entries; output is captured through files.
  RunResult Run(const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) const {
    std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
    // The child changes its own descriptors and environment before the exec, so the test process
    // keeps its own.
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // putenv keeps the pointer and not a copy. The strings belong to the caller's vector, which
      // outlives the exec.
      for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
      // argv holds borrowed pointers: the first is the program's own path, and execv needs the
      // null pointer at the end.
      std::vector<char*> argv{const_cast<char*>(vxreg_.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(vxreg_.c_str(), argv.data());
      ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    RunResult result;
    // Waiting comes before the files are read, so the output is complete by then. A wait status
    // must be taken apart to get the exit code.
    result.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    return result;
  }

  // vxreg --root <temp root> args...
  RunResult RunAtRoot(std::vector<std::string> args) const {
    // The option goes in front of the command word, since it applies to the tool as a whole. args
    // is taken by value so that it can be changed here.
    args.insert(args.begin(), {"--root", root_});
    return Run(args);
  }

  std::string vxreg_;
  std::string dir_;
  std::string root_;
};

TEST_F(VxregTest, SetGetDeleteRoundTrip) {
  // The text mixes a two-byte UTF-8 letter, a byte that is not valid UTF-8, and quotes. It must
  // come back byte for byte, without recoding or escapes.
  const std::string text = "a b \xC3\xA9\xFF \"quoted\"";
  RunResult r = RunAtRoot({"set", kKey, "ServPath", "--type", "sz", text});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // Key and value names are given in lower case here and must still find what was stored under
  // mixed case.
  r = RunAtRoot({"get", "software\\pellucor\\velmora server\\serversettings", "servpath"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text + "\n");

  // The library sees what the tool wrote.
  SettingsStore store(HiveDirsUnder(root_));
  // Reading through the library as well shows that the value has the right type, which the printed
  // text alone would not tell.
  RegValue value;
  ASSERT_EQ(store.QueryValue(Hive::kLocalMachine, kKey, "ServPath", &value), kStatusOk);
  EXPECT_EQ(value, RegValue::Sz(text));

  r = RunAtRoot({"delete", kKey, "SERVPATH"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A missing value leaves standard output empty, so it cannot be taken for a stored empty text,
  // which would print a newline.
  r = RunAtRoot({"get", kKey, "ServPath"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  // Deleting what is already gone is reported as an error and not passed over.
  r = RunAtRoot({"delete", kKey, "ServPath"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST_F(VxregTest, SetsAndGetsEveryType) {
  // Each case overwrites the same value V, so a later row also shows that the type is replaced
  // along with the data. A dword of -1 wraps to 4294967295, binary is printed in upper case,
  // expand_sz stays unexpanded, multi_sz prints one line per text, and "--" lets a value begin
  // with dashes.
  struct Case {
    std::vector<std::string> set;  // what follows the value name
    std::string printed;
    RegValue stored;
  } cases[] = {
      {{"--type", "dword", "5"}, "5\n", RegValue::Dword(5)},
      {{"--type=dword", "0xFFFFFFFF"}, "4294967295\n", RegValue::Dword(0xFFFFFFFFu)},
      {{"--type", "dword", "-1"}, "4294967295\n", RegValue::Dword(0xFFFFFFFFu)},
      {{"--type", "qword", "0x100000000"}, "4294967296\n", RegValue::Qword(0x100000000ull)},
      {{"--type", "expand_sz", "%HOME%/x"}, "%HOME%/x\n", RegValue::ExpandSz("%HOME%/x")},
      {{"--type", "binary", "0102ff"}, "0102FF\n", RegValue::Binary("\x01\x02\xFF")},
      {{"--type", "multi_sz", "one", "two"}, "one\ntwo\n", RegValue::MultiSz({"one", "two"})},
      {{"--", "---dash"}, "---dash\n", RegValue::Sz("---dash")},
  };
  // Opened once, before the first set, so each query has to see what another process wrote in the
  // meantime.
  SettingsStore store(HiveDirsUnder(root_));
  for (const Case& c : cases) {
    std::vector<std::string> args{"set", kKey, "V"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    RunResult r = RunAtRoot(args);
    // Element 1 serves as the label of a failure, so a row needs at least two arguments after the
    // value name.
    ASSERT_EQ(r.exit_code, 0) << c.set[1] << r.err;
    r = RunAtRoot({"get", kKey, "V"});
    EXPECT_EQ(r.out, c.printed) << c.set[1];
    RegValue value;
    ASSERT_EQ(store.QueryValue(Hive::kLocalMachine, kKey, "V", &value), kStatusOk);
    EXPECT_EQ(value, c.stored) << c.set[1];
  }
}

TEST_F(VxregTest, DumpShowsKeysAndValuesRecursively) {
  ASSERT_EQ(RunAtRoot({"set", kKey, "CLF", "--type", "dword", "5"}).exit_code, 0);
  // Without --type the value is stored as sz, as the dump below shows.
  ASSERT_EQ(RunAtRoot({"set", kKey, "ServPath", "/q/"}).exit_code, 0);
  ASSERT_EQ(
      RunAtRoot({"set", "Software\\Pellucor\\Capture", "LOCK", "--type", "dword", "0"}).exit_code,
      0);
  // The first key is printed as typed here, with a small s, while the keys below it keep their
  // stored spelling. Capture comes first although it was created last, and Velmora Server is
  // listed although it has no values of its own.
  RunResult r = RunAtRoot({"dump", "software\\Pellucor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[HKEY_LOCAL_MACHINE\\software\\Pellucor]\n"
            "[HKEY_LOCAL_MACHINE\\software\\Pellucor\\Capture]\n"
            "  dword \"LOCK\" 0x00000000\n"
            "[HKEY_LOCAL_MACHINE\\software\\Pellucor\\Velmora Server]\n"
            "[HKEY_LOCAL_MACHINE\\software\\Pellucor\\Velmora Server\\ServerSettings]\n"
            "  dword \"CLF\" 0x00000005\n"
            "  sz \"ServPath\" \"/q/\"\n");

  r = RunAtRoot({"dump"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
  // Without a key the dump starts at the hive itself.
  EXPECT_EQ(r.out.rfind("[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\Software]\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\Pellucor]\n",
                        0),
            0u)
      << r.out;

  r = RunAtRoot({"dump", "Software\\Nothing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST_F(VxregTest, HiveAndRootChooseTheStore) {
  // Run is used instead of RunAtRoot so that the environment variable alone chooses the root.
  ASSERT_EQ(Run({"--hive", "HKCU", "set", "Software\\X", "A", "cu"}, {"VX_REGISTRY_ROOT=" + root_})
                .exit_code,
            0);
  // On disk the key names are folders in lower case, whatever case was typed.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/HKEY_CURRENT_USER/software/x/values"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/HKEY_LOCAL_MACHINE/software"));
  EXPECT_EQ(RunAtRoot({"--hive", "hkey_current_user", "get", "Software\\X", "A"}).out, "cu\n");
  // The same key is looked up in the default hive, where it must not appear.
  EXPECT_EQ(RunAtRoot({"get", "Software\\X", "A"}).exit_code, 1);
}

TEST_F(VxregTest, UsageErrorsExitWithTwo) {
  // Among the cases, 4294967296 is one more than a dword can hold, "123" has an odd number of hex
  // digits, and sz takes a single text. RunAtRoot adds the root option, so the empty row tests a
  // command line without a command.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"fly"},
      {"get", kKey},
      {"set", kKey, "V"},
      {"set", kKey, "V", "--type", "text", "x"},
      {"set", kKey, "V", "--type", "dword", "many"},
      {"set", kKey, "V", "--type", "dword", "4294967296"},
      {"set", kKey, "V", "--type", "binary", "123"},
      {"set", kKey, "V", "a", "b"},
      {"--hive", "HKU", "get", kKey, "V"},
      {"--colour", "get", kKey, "V"},
      {"get", kKey, "V", "--type", "sz"},
      {"dump", "a", "b"},
      {"share", kKey},
      {"share", kKey, "root", "extra"},
  };
  for (const auto& args : bad) {
    RunResult r = RunAtRoot(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  // Several rows start a valid set and fail only on its data, so this shows that arguments are
  // checked before anything is written.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/HKEY_LOCAL_MACHINE/software"));
}

TEST_F(VxregTest, ShareNamesWhatItCannotShare) {
  // The group is looked up before the key matters: kKey does not exist in either call, yet the
  // first message is about the group.
  const RunResult no_group = RunAtRoot({"share", kKey, "no-such-group-here"});
  EXPECT_EQ(no_group.exit_code, 1);
  EXPECT_NE(no_group.err.find("no group named \"no-such-group-here\""), std::string::npos)
      << no_group.err;
  // The group root exists, so this call gets past the group and fails on the missing key.
  const RunResult no_key = RunAtRoot({"share", kKey, "root"});
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_NE(no_key.err.find("cannot share"), std::string::npos) << no_key.err;
}

}  // namespace
}  // namespace vx
