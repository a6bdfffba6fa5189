// Opening task files: the size limit, files that cannot be opened, and files
// another process still holds open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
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

// A child process that takes a lease on a file when told to and holds it
// until released or destroyed.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& path, int lease) {
    if (::pipe(command_) != 0 || ::pipe(answer_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(command_[0]);
      ::close(answer_[1]);
      return;
    }
    ::close(command_[1]);
    ::close(answer_[0]);
    // An open that meets the lease signals its holder, by default with SIGIO.
    ::signal(SIGIO, SIG_IGN);
    char byte = 0;
    if (::read(command_[0], &byte, 1) != 1) ::_exit(0);
    const int fd = ::open(path.c_str(), O_RDONLY);
    byte = fd >= 0 && ::fcntl(fd, F_SETLEASE, lease) == 0 ? 1 : 0;
    (void)!::write(answer_[1], &byte, 1);
    (void)!::read(command_[0], &byte, 1);  // the parent's close releases
    ::_exit(0);
  }
  ~LeaseHolder() { Release(); }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Has the child take its lease; true when it was granted.
  bool Take() {
    char byte = 1;
    return pid_ > 0 && ::write(command_[1], &byte, 1) == 1 && ::read(answer_[0], &byte, 1) == 1 &&
           byte == 1;
  }
  // Ends the child, which drops the lease.
  void Release() {
    if (pid_ <= 0) return;
    ::close(command_[1]);
    ::close(answer_[0]);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  int command_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A lease of another process makes a non-blocking open fail with EWOULDBLOCK
// (a write lease) or the exclusive-open test see that process (a read
// lease): either way the file is busy, not invalid.
TEST_F(TaskFileOpenTest, FileLeasedByAnotherProcessIsBusy) {
  const std::string path = Write("t.vxf", CrLf(MinimalLines()));
  for (const int lease : {F_WRLCK, F_RDLCK}) {
    SCOPED_TRACE(lease == F_WRLCK ? "write lease" : "read lease");
    LeaseHolder holder(path, lease);
    if (!holder.Take()) GTEST_SKIP() << "the file system grants no leases";
    EXPECT_EQ(Load(path), TaskFileLoad::kBusy);
    EXPECT_EQ(LoadErrorText(), ExpectedError(path, "The file is open in another process.", 907));
    holder.Release();
    EXPECT_EQ(Load(path), TaskFileLoad::kLoaded) << LoadErrorText();
  }
}

// A lease taken between the exclusive-open test and the opening for reading.
TEST_F(TaskFileOpenTest, FileLeasedAfterTheExclusiveOpenTestIsBusy) {
  const std::string path = Write("t.vxf", CrLf(MinimalLines()));
  LeaseHolder holder(path, F_WRLCK);
  bool lease_taken = false;
  const TaskFileLoad load = Load(path, [&] { lease_taken = holder.Take(); });
  if (!lease_taken) GTEST_SKIP() << "the file system grants no leases";
  EXPECT_EQ(load, TaskFileLoad::kBusy);
  EXPECT_EQ(LoadErrorText(), ExpectedError(path, "The file is open in another process.", 1));
}

// The server reads as root: a link dropped into the input folder could name
// another user's file, so links are refused, each kind with its own reason.
TEST_F(TaskFileOpenTest, LinksAreRefused) {
  const std::string target = Write("target.vxf", CrLf(MinimalLines()));
  const std::string symlink = (folder_ / "symlink.vxf").string();
  ASSERT_EQ(::symlink(target.c_str(), symlink.c_str()), 0);
  EXPECT_EQ(Load(symlink), TaskFileLoad::kFailed);
  EXPECT_EQ(LoadErrorText(),
            ExpectedError(symlink, "Path/File access error: not a regular file", 907));
  EXPECT_EQ(Load(target), TaskFileLoad::kLoaded) << LoadErrorText();
  const std::string hard_link = (folder_ / "hard_link.vxf").string();
  ASSERT_EQ(::link(target.c_str(), hard_link.c_str()), 0);
  for (const std::string& path : {hard_link, target}) {
    EXPECT_EQ(Load(path), TaskFileLoad::kFailed) << path;
    EXPECT_EQ(LoadErrorText(),
              ExpectedError(path, "Path/File access error: hard-linked file", 907));
  }
}

TEST_F(TaskFileOpenTest, LoadGivesTheFileOwner) {
  const std::string path = Write("t.vxf", CrLf(MinimalLines()));
  uid_t expected = ::geteuid();
  if (expected == 0) {
    ASSERT_EQ(::chown(path.c_str(), testing::kNobody, testing::kNobody), 0);
    expected = testing::kNobody;
  }
  owner_ = 12345;
  ASSERT_EQ(Load(path), TaskFileLoad::kLoaded) << LoadErrorText();
  EXPECT_EQ(owner_, expected);
}

// A process that may not take a lease on the file falls back to flock.
TEST_F(TaskFileOpenTest, WithoutLeasesALockedFileIsBusy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ::chmod(folder_.c_str(), 0755);
  const std::string path = Write("t.vxf", CrLf(MinimalLines()));
  ::chmod(path.c_str(), 0644);
  const auto load_as_nobody = [&] {
    return testing::RunAsNobody([&] {
      const TaskFileLoadResult result = LoadTaskFile(
          path, {.exclusive_open_pause = std::chrono::milliseconds(0), .after_exclusive_open = {}});
      return std::vector<int>{static_cast<int>(result.outcome)};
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
