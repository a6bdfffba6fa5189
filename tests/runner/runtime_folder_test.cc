// The server, its runners and the service unit must agree on one runtime
// folder: a runner that locks elsewhere would not serialise with the others,
// and a folder the unit does not make would be left behind or missing.
#include "platform/runtime_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/path.h"
#include "runner/display_holders.h"
#include "runner/window_capture.h"

namespace vx::runner {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(RuntimeFolderTest, RunnersKeepTheirSharedFilesInTheServersRuntimeFolder) {
  {
    // A test server's folder: its runners never touch the system server's.
    ScopedVariable forced("VX_RUNTIME_DIR", "/tmp/vx-test-runtime");
    EXPECT_EQ(RuntimeFolderPath(), "/tmp/vx-test-runtime");
    EXPECT_EQ(CaptureTools{}.lock_path, "/tmp/vx-test-runtime/Capture.lock");
    EXPECT_EQ(DisplayHoldersFolder(), "/tmp/vx-test-runtime/display-holders");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the system folder is root's";
  ScopedVariable unset("VX_RUNTIME_DIR", std::nullopt);
  const std::string folder = WithTrailingSeparator(kRootRuntimeFolder);
  EXPECT_EQ(folder, "/run/velmora/");
  EXPECT_EQ(RuntimeFolderPath(), kRootRuntimeFolder);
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
