// Opening task files: the size limit, files that cannot be opened, and files
// another process still holds open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/task_file_reader.h"
#include "support/run_as_nobody.h"
#include "support/task_file_sample.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

using testing::CrLf;
using testing::ExpectedError;
using testing::MinimalLines;
using TaskFileOpenTest = testing::TaskFileTest;

TEST_F(TaskFileOpenTest, SizeLimitIsTenMebibytes) {
  const std::string text = CrLf(MinimalLines());
  const std::string largest = text + std::string(kMaxTaskFileSize - text.size(), 'x');
  ASSERT_EQ(largest.size(), 10'485'760u);
  EXPECT_EQ(Load(Write("largest.vxf", largest)), TaskFileLoad::kLoaded) << LoadErrorText();
  const std::string path = Write("too_big.vxf", largest + "x");
  EXPECT_EQ(Load(path), TaskFileLoad::kFailed);
  EXPECT_EQ(LoadErrorText(), ExpectedError(path, "File too big.", 2));
}

TEST_F(TaskFileOpenTest, FilesThatCannotBeOpenedFailTheExclusiveOpenTest) {
  const std::string missing = (folder_ / "missing.vxf").string();
  EXPECT_EQ(Load(missing), TaskFileLoad::kFailed);
  EXPECT_EQ(LoadErrorText(), ExpectedError(missing, "File not found", 907));
  // A folder or a FIFO must neither parse nor block the server.
  const std::string folder = (folder_ / "folder.vxf").string();
  fs::create_directory(folder);
  EXPECT_EQ(Load(folder), TaskFileLoad::kFailed);
  EXPECT_EQ(LoadErrorText(),
            ExpectedError(folder, "Path/File access error: not a regular file", 907));
  const std::string fifo = (folder_ / "fifo.vxf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Load(fifo), TaskFileLoad::kFailed);
  EXPECT_EQ(LoadErrorText(),
            ExpectedError(fifo, "Path/File access error: not a regular file", 907));
}

// A client still writing the file: the load reports it busy, so that the
// caller keeps the file instead of deleting it as invalid.
TEST_F(TaskFileOpenTest, FileHeldOpenByAnotherProcessIsBusy) {
  const std::string path = Write("t.vxf", CrLf(MinimalLines()));
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    ::close(release[1]);  // so that the parent's close ends the wait below
    // Locks as well, so that the advisory fallback would see it too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char byte = held ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 1);
  EXPECT_EQ(Load(path), TaskFileLoad::kBusy);
  EXPECT_EQ(LoadErrorText(), ExpectedError(path, "The file is open in another process.", 907));
  ::close(release[1]);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::close(ready[0]);
  EXPECT_EQ(Load(path), TaskFileLoad::kLoaded) << LoadErrorText();
}

// A process that may not take a lease on the file falls back to flock.
TEST_F(TaskFileOpenTest, WithoutLeasesALockedFileIsBusy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ::chmod(folder_.c_str(), 0755);
  const std::string path = Write("t.vxf", CrLf(MinimalLines()));
  ::chmod(path.c_str(), 0644);
  const auto load_as_nobody = [&] {
    return testing::RunAsNobody([&] {
      TaskFileGeneral general;
      std::vector<TaskFileStep> steps;
      std::vector<TaskFileCopy> files;
      std::vector<TaskFileEnviron> environs;
      return std::vector<int>{
          static_cast<int>(LoadTaskFile(path, general, steps, files, environs))};
    });
  };
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(load_as_nobody(), std::vector<int>{static_cast<int>(TaskFileLoad::kBusy)});
  ::close(fd);
  EXPECT_EQ(load_as_nobody(), std::vector<int>{static_cast<int>(TaskFileLoad::kLoaded)});
}

}  // namespace
}  // namespace vx
