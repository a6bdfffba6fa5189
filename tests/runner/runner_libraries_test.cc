// The shared libraries a real runner maps: what only some runs use (the
// print server's client, the X libraries, the JPEG encoder) is loaded on its
// first use, so a run that needs none of it never maps it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "runner/runner_harness.h"

namespace vx::testing {
namespace {

// The libraries loaded on first use, by the start of their file names.
constexpr const char* kLoadedOnUse[] = {"libcups.so", "libjpeg.so", "libxcb.so", "libxcb-res.so",
                                        "libX11.so"};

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
  // A runner that has run command to its end and waits for "END ".
  std::unique_ptr<RunnerProcess> RunToTheEnd(const std::string& command) {
    auto runner = std::make_unique<RunnerProcess>(
        true, std::vector<std::string>{"PATH=/usr/bin:/bin",
                                       "VX_REGISTRY_ROOT=" + folders_.registry_root(),
                                       // No print server is there to be found.
                                       "CUPS_SERVER=" + folders_.run_folder() + "no-cups.sock"});
    protocol::StepStartReply reply;
    EXPECT_TRUE(runner->Start(folders_.SampleRecord(command), &reply).ok());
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

TEST_F(RunnerLibrariesTest, ThePrintersListLoadsThePrintServersLibraryOnItsUse) {
  auto runner = RunToTheEnd("/VxP\r\n/bin/true");
  EXPECT_EQ(ReadWholeFile(folders_.run_folder() + "Printers.txt"), "Printing Off: \r\n");
  EXPECT_TRUE(MapsOneStartingWith(MappedLibraries(runner->pid()), "libcups.so"));
}

}  // namespace
}  // namespace vx::testing
