// The server, its runners and the service unit must agree on one runtime
// folder: a runner that locks elsewhere would not serialise with the others,
// and a folder the unit does not make would be left behind or missing.
#include "platform/runtime_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/path.h"
#include "runner/display_holders.h"
#include "runner/window_capture.h"

namespace vx::runner {
namespace {

TEST(RuntimeFolderTest, RunnersKeepTheirSharedFilesInTheRuntimeFolder) {
  const std::string folder = AddBackslash(kRootRuntimeFolder);
  EXPECT_EQ(folder, "/run/velmora/");
  EXPECT_EQ(CaptureTools{}.lock_path, folder + "Capture.lock");
  EXPECT_EQ(DisplayHoldersFolder(), folder + "display-holders");
}

TEST(RuntimeFolderTest, TheServiceUnitHasSystemdMakeTheSameFolder) {
  std::ifstream unit(std::string(VX_SOURCE_DIR) + "/packaging/systemd/velmora.service");
  ASSERT_TRUE(unit.is_open());
  std::string line;
  std::string directory;
  while (std::getline(unit, line)) {
    if (line.rfind("RuntimeDirectory=", 0) == 0) directory = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ("/run/" + directory, kRootRuntimeFolder);
}

}  // namespace
}  // namespace vx::runner
