// The order in which a replacement of a file set reaches the disk: a crash or
// power loss at any step must leave the old set or a set that the next load
// completes.
#include "store/database_files.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sample_queue.h"

namespace vx {
namespace {

std::string g_folder;
std::vector<std::string> g_operations;

// Records "operation name" with the path relative to g_folder ("." for the
// folder itself).
int RecordOperation(const char* operation, const char* path) {
  std::string name = path;
  if (name == g_folder) {
    name = ".";
  } else if (name.starts_with(g_folder)) {
    name.erase(0, g_folder.size());
  }
  g_operations.push_back(std::string(operation) + " " + name);
  return 0;
}

class DatabaseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    g_folder = std::string(pattern) + "/";
    g_operations.clear();
  }
  void TearDown() override {
    SetFileFaultHook(nullptr);
    std::filesystem::remove_all(g_folder);
  }
};

TEST_F(DatabaseFilesTest, PendingFilesAreDurableBeforeTheMarkerAndTheMarkerBeforeTheRenames) {
  const FileSet set{g_folder, {"second.dat", "first.dat"}, "Set.commit"};
  SetFileFaultHook(RecordOperation);
  FileSetReplacement replacement(set);
  replacement.Write(0, "second\r\n");
  replacement.Write(1, "first\r\n");
  replacement.Commit();
  SetFileFaultHook(nullptr);
  EXPECT_EQ(g_operations, (std::vector<std::string>{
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
  EXPECT_EQ(testing::ReadFileBytes(g_folder + "second.dat"), "second\r\n");
  EXPECT_EQ(testing::ReadFileBytes(g_folder + "first.dat"), "first\r\n");
  EXPECT_FALSE(IsRegularFile(g_folder + "Set.commit"));
}

}  // namespace
}  // namespace vx
