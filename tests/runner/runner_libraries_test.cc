// The shared libraries a real runner maps: what only some runs use (the
// print server's client, the X libraries, the JPEG encoder) and what a run
// needs only from its console and logon on (the screen model, PAM) is
// loaded on its first use, so a run that needs none of it never maps it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "runner/runner_harness.h"
#include "support/test_account.h"

namespace vx::testing {
namespace {

// The libraries loaded on first use, by the start of their file names.
constexpr const char* kLoadedOnUse[] = {"libcups.so", "libjpeg.so", "libxcb.so", "libxcb-res.so",
                                        "libX11.so"};
// Those loaded when the console opens and the account logs on.
constexpr const char* kLoadedAtConsoleAndLogon[] = {"libvterm.so", "libpam.so"};

// The file names of the shared objects the process has mapped.
std::set<std::string> MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path == std::string::npos) continue;
    const std::string name = line.substr(line.rfind('/') + 1);
    if (name.find(".so") != std::string::npos) names.insert(name);
  }
  return names;
}

bool MapsOneStartingWith(const std::set<std::string>& libraries, const std::string& start) {
  for (const std::string& library : libraries) {
    if (library.rfind(start, 0) == 0) return true;
  }
  return false;
}

class RunnerLibrariesTest : public ::testing::Test {
 protected:
  // A runner (as nobody unless it logs on) that has taken the record.
  std::unique_ptr<RunnerProcess> Launch(const protocol::StepStartRecord& record, bool drop) {
    auto runner = std::make_unique<RunnerProcess>(
        drop, std::vector<std::string>{"PATH=/usr/bin:/bin",
                                       "VX_REGISTRY_ROOT=" + folders_.registry_root(),
                                       // No print server is there to be found.
                                       "CUPS_SERVER=" + folders_.run_folder() + "no-cups.sock"});
    protocol::StepStartReply reply;
    EXPECT_TRUE(runner->Start(record, &reply).ok());
    return runner;
  }

  // A runner that has run command to its end and waits for "END ".
  std::unique_ptr<RunnerProcess> RunToTheEnd(const std::string& command) {
    auto runner = Launch(folders_.SampleRecord(command), /*drop=*/true);
    ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
    return runner;
  }

  RunFolders folders_;
};

TEST_F(RunnerLibrariesTest, ARunWithoutPrintersOrPicturesMapsNoneOfTheirLibraries) {
  auto runner = RunToTheEnd("/bin/true");
  const std::set<std::string> libraries = MappedLibraries(runner->pid());
  ASSERT_TRUE(MapsOneStartingWith(libraries, "libc.so")) << "the runner's maps were not read";
  for (const char* library : kLoadedOnUse) {
    EXPECT_FALSE(MapsOneStartingWith(libraries, library)) << library;
  }
}

// The run of an account that ends at its maximum RC of 0, before its
// console and logon, maps nothing that is loaded on use.
TEST_F(RunnerLibrariesTest, ARunThatEndsBeforeItsConsoleMapsNoneOfThem) {
  auto record = WithLogon(folders_.SampleRecord("/bin/true"), kTestUser, TestPassword());
  record.max_rc = 0;
  record.job_rc = 0;  // no abend mode either
  auto runner = Launch(record, /*drop=*/false);
  ExpectAnswer(runner->Exchange(protocol::kCommandStat),
               {"RC = 0", 0, 0, '-', 4, "** ERROR - Maximum Return Code = 0 **"});
  const std::set<std::string> libraries = MappedLibraries(runner->pid());
  ASSERT_TRUE(MapsOneStartingWith(libraries, "libc.so")) << "the runner's maps were not read";
  for (const char* library : kLoadedOnUse) {
    EXPECT_FALSE(MapsOneStartingWith(libraries, library)) << library;
  }
  for (const char* library : kLoadedAtConsoleAndLogon) {
    EXPECT_FALSE(MapsOneStartingWith(libraries, library)) << library;
  }
}

// The same account's run to its step's end: the console and the logon
// loaded their libraries, so the test above proves they are loaded late.
TEST_F(RunnerLibrariesTest, ARunWithALogonLoadsTheConsoleAndPamLibraries) {
  const std::string why = LogonTestsUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  auto runner =
      Launch(WithLogon(folders_.SampleRecord("/bin/true"), kTestUser, TestPassword()), false);
  ExpectAnswer(runner->StatUntilFinal(1), {"STEP OK", 0, 1, '+', 4, ""});
  const std::set<std::string> libraries = MappedLibraries(runner->pid());
  for (const char* library : kLoadedAtConsoleAndLogon) {
    EXPECT_TRUE(MapsOneStartingWith(libraries, library)) << library;
  }
}

TEST_F(RunnerLibrariesTest, ThePrintersListLoadsThePrintServersLibraryOnItsUse) {
  auto runner = RunToTheEnd("/VxP\r\n/bin/true");
  EXPECT_EQ(ReadWholeFile(folders_.run_folder() + "Printers.txt"), "Printing Off: \r\n");
  EXPECT_TRUE(MapsOneStartingWith(MappedLibraries(runner->pid()), "libcups.so"));
}

}  // namespace
}  // namespace vx::testing
