// The order in which a replacement of a file set reaches the disk: a crash or
// power loss at any step must leave the old set or a set that the next load
// completes.
#include "store/database_files.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_injection_fs.h"
#include "support/sample_queue.h"

namespace vx {
namespace {

class DatabaseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directory(root_ + "/set");
    fs_ = std::make_unique<testing::FaultInjectionFs>(testing::OpenedQueueFs(root_));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Records "step name" with the path relative to the set's folder ("." for
  // the folder itself).
  void RecordSteps() {
    fs_->SetPlan([this](std::string_view step, std::string_view rel) {
      std::string name(rel);
      name = name == "set" ? "." : name.substr(4);
      steps_.push_back(std::string(step) + " " + name);
      return 0;
    });
  }

  std::string root_;
  std::unique_ptr<testing::FaultInjectionFs> fs_;
  std::vector<std::string> steps_;
};

TEST_F(DatabaseFilesTest, PendingFilesAreDurableBeforeTheMarkerAndTheMarkerBeforeTheRenames) {
  const FileSet set{"set", {"second.dat", "first.dat"}, "Set.commit"};
  RecordSteps();
  FileSetReplacement replacement(*fs_, set);
  ASSERT_FALSE(replacement.Start());
  ASSERT_FALSE(replacement.Write(0, "second\r\n"));
  ASSERT_FALSE(replacement.Write(1, "first\r\n"));
  ASSERT_FALSE(replacement.Commit());
  fs_->SetPlan({});
  EXPECT_EQ(steps_, (std::vector<std::string>{
                        "open second.dat.new",
                        "write second.dat.new",
                        "fsync second.dat.new",
                        "open first.dat.new",
                        "write first.dat.new",
                        "fsync first.dat.new",
                        "fsync .",  // the pending files' entries
                        "open Set.commit",
                        "fsync Set.commit",
                        "fsync .",  // the marker's entry
                        "rename second.dat.new",
                        "rename first.dat.new",
                        "fsync .",
                        "unlink Set.commit",
                        "fsync .",
                    }));
  EXPECT_EQ(testing::ReadFileBytes(root_ + "/set/second.dat"), "second\r\n");
  EXPECT_EQ(testing::ReadFileBytes(root_ + "/set/first.dat"), "first\r\n");
  EXPECT_FALSE(IsRegularFile(*fs_, "set/Set.commit"));
}

}  // namespace
}  // namespace vx
