/*
 * Checks the viewer that holds the server log's text in memory, rereads the file on Reload and
 * replaces its content on Clear. The text follows the disk only when one of these two is called,
 * and a failed Clear leaves both the text and the file as they were. Each test works in its own
 * temporary folder with a fake clock, so the stamped line can be compared exactly. Failures are
 * staged with a folder in the log's place, a missing parent folder and a lock held through another
 * descriptor.
 */
#include "window/server_log_viewer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/owned_fd.h"
#include "store/server_log.h"
#include "tests/support/file_bytes.h"

namespace vx::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ReadBytes;
using testing::WriteBytes;

const DateTime kClearTime =
    local_days{year{2026} / 12 / 17} + hours{11} + minutes{55} + seconds{36};
// The line a clear at kClearTime writes.
const std::string kClearedLine = "LOG CLEARED AT: 2026-12-17 11:55:36\r\n";

class ServerLogViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-srvlog-view-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string LogPath() const { return (root_ / "SrvLog.txt").string(); }
  ServerLogViewer Viewer(const std::string& path) const { return ServerLogViewer(path, clock_); }

  fs::path root_;
  FakeClock clock_{kClearTime};
};

struct ReloadCase {
  const char* name;
  // Puts the log (or what stands in its place) at path.
  std::function<void(const std::string& path)> prepare;
  std::string shown;
};

TEST_F(ServerLogViewerTest, ReloadShowsTheFileAsItIsOnDisk) {
  // Mixes CRLF, lone line feeds and a byte above 127, so that any conversion of line ends or
  // characters would change the result.
  const std::string entry =
      "\r\nLOG ENTRY - TIME: 2026-12-17 10:00:00\r\n---\r\nFailed.\n\nDisk \xE9\r\n---\r\n";
  const ReloadCase cases[] = {
      {"no file yet", [](const std::string&) {}, std::string(kNoErrorsInLogText)},
      {"no data folder", [this](const std::string&) { fs::remove_all(root_); },
       std::string(kNoErrorsInLogText)},
      {"empty file", [](const std::string& path) { WriteBytes(path, ""); },
       std::string(kNoErrorsInLogText)},
      {"entries, byte for byte", [&](const std::string& path) { WriteBytes(path, entry); }, entry},
  };
  for (const ReloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a common start for each case, an existing folder without a log. It is needed
    // because the "no data folder" case deletes root_ itself.
    fs::create_directories(root_);
    fs::remove_all(LogPath());
    c.prepare(LogPath());
    ServerLogViewer viewer = Viewer(LogPath());
    viewer.Reload();
    EXPECT_EQ(viewer.text(), c.shown);
  }
}

TEST_F(ServerLogViewerTest, ReloadOfAnUnreadableLogSaysSoRatherThanNoErrors) {
  // Something exists at the path but cannot be read as a file; this must not look like an empty
  // log.
  fs::create_directory(LogPath());
  ServerLogViewer viewer = Viewer(LogPath());
  viewer.Reload();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(viewer.text().rfind("The server log cannot be read.\r\n\r\n", 0), 0u) << viewer.text();
  EXPECT_NE(viewer.text().find(LogPath()), std::string::npos) << viewer.text();
}

TEST_F(ServerLogViewerTest, ReloadFollowsTheFileBetweenCalls) {
  ServerLogViewer viewer = Viewer(LogPath());
  viewer.Reload();
  WriteBytes(LogPath(), "first\r\n");
  EXPECT_EQ(viewer.text(), kNoErrorsInLogText);  // not before Reload
  viewer.Reload();
  EXPECT_EQ(viewer.text(), "first\r\n");
  // An emptied file must replace the earlier text, not leave "first" on show.
  WriteBytes(LogPath(), "");
  viewer.Reload();
  EXPECT_EQ(viewer.text(), kNoErrorsInLogText);
}

TEST_F(ServerLogViewerTest, ClearWritesTheStampedLineOverTheWholeFile) {
  struct ClearCase {
    const char* name;
    bool log_exists;
  };
  for (const ClearCase c : {ClearCase{"no file yet", false}, ClearCase{"long log", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LogPath());
    if (c.log_exists) WriteBytes(LogPath(), std::string(100000, 'x') + "\r\n");
    ServerLogViewer viewer = Viewer(LogPath());
    viewer.Reload();
    const ClearLogResult result = viewer.Clear();
    EXPECT_TRUE(result.cleared);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(ReadBytes(LogPath()), kClearedLine);
    EXPECT_EQ(viewer.text(), kClearedLine);
  }
}

TEST_F(ServerLogViewerTest, ClearStampsTheClocksTimeInTheLogsGeneralDateForm) {
  // At midnight the general date form is the date alone.
  clock_.Set(local_days{year{2027} / 1 / 17});
  ServerLogViewer viewer = Viewer(LogPath());
  // Clear is called without an earlier Reload; it does not depend on the log having been loaded.
  ASSERT_TRUE(viewer.Clear().cleared);
  EXPECT_EQ(ReadBytes(LogPath()), "LOG CLEARED AT: 2027-01-17\r\n");
}

TEST_F(ServerLogViewerTest, EntriesWrittenAfterAClearFollowTheClearedLine) {
  WriteBytes(LogPath(), "old entries\r\n");
  ServerLogViewer viewer = Viewer(LogPath());
  viewer.Reload();
  ASSERT_TRUE(viewer.Clear().cleared);

  // The server's own writer appends the next entry.
  FakeClock entry_clock(kClearTime + minutes{1});
  // The writer gets the folder with a trailing slash and must arrive at the same file as LogPath.
  // Its clock runs one minute ahead, so the entry reads 11:56:36 against 11:55:36 for the clear.
  const ServerLogWriter writer(entry_clock, root_.string() + "/");
  ASSERT_TRUE(writer.Write("Error occurred while checking queue."));

  viewer.Reload();
  EXPECT_EQ(viewer.text(),
            kClearedLine + "\r\nLOG ENTRY - TIME: 2026-12-17 11:56:36\r\n" + std::string(47, '-') +
                "\r\nError occurred while checking queue.\r\n" + std::string(47, '-') + "\r\n");
}

TEST_F(ServerLogViewerTest, AFailedClearSaysWhyAndKeepsTheText) {
  struct FailCase {
    const char* name;
    std::string path;
    // Puts what stands in the log's place.
    std::function<void(const std::string& path)> prepare;
    std::string reason;
  };
  // The reasons are the system's own error texts. In the second case the parent folder is missing,
  // and Clear reports that instead of creating it.
  const FailCase cases[] = {
      {"a folder in place of the file", LogPath(),
       [](const std::string& path) { fs::create_directory(path); }, "Is a directory"},
      {"no data folder", (root_ / "missing" / "SrvLog.txt").string(), [](const std::string&) {},
       "No such file or directory"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.path);
    ServerLogViewer viewer = Viewer(c.path);
    viewer.Reload();
    // Taken after Reload, because the two cases start from different texts: an unreadable log in
    // the first, no errors in the second.
    const std::string before = viewer.text();
    const ClearLogResult result = viewer.Clear();
    EXPECT_FALSE(result.cleared);
    EXPECT_EQ(result.failure, "Error occurred while clearing the server log!\n\nPath: " + c.path +
                                  "\n\n" + c.reason);
    EXPECT_EQ(viewer.text(), before);
    EXPECT_FALSE(fs::is_regular_file(c.path));
  }
}

TEST_F(ServerLogViewerTest, AClearWhileAnotherWriterHoldsTheLogLeavesItWhole) {
  WriteBytes(LogPath(), "entry being written\r\n");
  // flock locks belong to the open file description, so a second open in the same process
  // conflicts just as another process would. Opening without O_TRUNC keeps the entry in place.
  OwnedFd other(::open(LogPath().c_str(), O_WRONLY | O_APPEND));
  ASSERT_TRUE(other);
  // LOCK_NB makes a lock that is already taken fail at once instead of hanging the test.
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  ServerLogViewer viewer = Viewer(LogPath());
  viewer.Reload();
  // The lock is still held here, so a Clear that waited for it without limit would not return. The
  // unchanged file checked below also shows that nothing is truncated before the lock is obtained.
  const ClearLogResult result = viewer.Clear();
  EXPECT_FALSE(result.cleared);
  EXPECT_EQ(result.failure, "Error occurred while clearing the server log!\n\nPath: " + LogPath() +
                                "\n\nThe server log is being written; try again.");
  EXPECT_EQ(viewer.text(), "entry being written\r\n");
  EXPECT_EQ(ReadBytes(LogPath()), "entry being written\r\n");
}

}  // namespace
}  // namespace vx::window
