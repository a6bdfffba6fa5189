/*
 * Pins down the server log byte by byte: the layout of an entry, its time stamp, appending, and
 * what happens when the file can't be written. A test sets the clock, the folder or a lock, calls
 * Write and compares the whole file with the expected text. Write answers with a bool, so a lost
 * entry has to show both as false and as bytes missing from the file. Tests that change the
 * working directory rely on TearDown to restore it.
 */
#include "store/server_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kHyphens(47, '-');

DateTime At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// An entry starts with a line break of its own, so even a new file begins with an empty line.
std::string Entry(const std::string& time, const std::string& message) {
  return "\r\nLOG ENTRY - TIME: " + time + "\r\n" + kHyphens + "\r\n" + message + "\r\n" +
         kHyphens + "\r\n";
}

// Binary mode keeps CR LF pairs as they are. A missing file reads as the empty text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A fresh data folder, a fixed clock and a log writer over both for each
// test; the working directory is put back afterwards.
class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx_srvlog_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    log_.Repoint(root_.string() + "/");
    previous_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // The process has to leave the folder before it is removed, or later calls of current_path
    // would fail.
    fs::current_path(previous_cwd_);
    fs::remove_all(root_);
  }
  fs::path LogFile() const { return root_ / "SrvLog.txt"; }

  fs::path root_;
  fs::path previous_cwd_;
  FakeClock clock_{At(2024, 3, 5, 14, 7, 9)};
  ServerLogWriter log_{clock_};
};

TEST_F(ServerLogTest, FirstEntryCreatesTheFileWithExactBytes) {
  ASSERT_FALSE(fs::exists(LogFile()));
  EXPECT_TRUE(log_.Write("Saving the queue failed.\r\n\r\nDisk full"));
  // The bytes are spelled out here instead of coming from Entry, so a mistake in that helper can't
  // hide.
  EXPECT_EQ(ReadFile(LogFile()),
            "\r\nLOG ENTRY - TIME: 2024-03-05 14:07:09\r\n"
            "-----------------------------------------------\r\n"
            "Saving the queue failed.\r\n\r\nDisk full\r\n"
            "-----------------------------------------------\r\n");
  // The data folder is for administrators: nobody else may read the log.
  EXPECT_EQ(fs::status(LogFile()).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(ServerLogTest, EntryAtMidnightCarriesTheDateAlone) {
  clock_.Set(At(2024, 12, 31));
  EXPECT_TRUE(log_.Write("x"));
  EXPECT_EQ(ReadFile(LogFile()), Entry("2024-12-31", "x"));
}

TEST_F(ServerLogTest, MessagesAreWrittenUnchanged) {
  for (std::string message : {"", "a\nb", "a\r\nb\rc", "lower case stays lower", "\r\n"}) {
    // Entries are appended, so each message needs a fresh file.
    fs::remove(LogFile());
    EXPECT_TRUE(log_.Write(message));
    EXPECT_EQ(ReadFile(LogFile()), Entry("2024-03-05 14:07:09", message)) << message;
  }
}

TEST_F(ServerLogTest, EntriesAreAppended) {
  EXPECT_TRUE(log_.Write("first"));
  clock_.Advance(seconds{61});
  EXPECT_TRUE(log_.Write("second"));
  EXPECT_EQ(ReadFile(LogFile()),
            Entry("2024-03-05 14:07:09", "first") + Entry("2024-03-05 14:08:10", "second"));
}

TEST_F(ServerLogTest, HeldEntriesAreGivenInsteadOfWrittenUntilTheHoldEnds) {
  EXPECT_TRUE(log_.Write("before"));
  std::vector<std::string> held;
  // While the hold lasts, the bare messages go to the vector without time or hyphens, and Write
  // still answers true. Ending the hold does not write them to the file afterwards.
  log_.HoldEntriesIn(&held);
  EXPECT_TRUE(log_.Write("first"));
  EXPECT_TRUE(log_.Write("second"));
  log_.HoldEntriesIn(nullptr);
  EXPECT_TRUE(log_.Write("after"));
  EXPECT_EQ(held, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ReadFile(LogFile()),
            Entry("2024-03-05 14:07:09", "before") + Entry("2024-03-05 14:07:09", "after"));
}

TEST_F(ServerLogTest, MissingDataFolderFailsAndWritesNothingAnywhere) {
  fs::create_directory(root_ / "cwd");
  // An empty working directory would expose a writer that falls back to a relative path.
  fs::current_path(root_ / "cwd");
  log_.Repoint((root_ / "missing").string() + "/");
  EXPECT_FALSE(log_.Write("lost"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
}

TEST_F(ServerLogTest, UnsetDataFolderWritesToTheCurrentDirectory) {
  fs::create_directory(root_ / "cwd");
  fs::current_path(root_ / "cwd");
  log_.Repoint("");
  EXPECT_TRUE(log_.Write("early"));
  EXPECT_EQ(ReadFile(root_ / "cwd" / "SrvLog.txt"), Entry("2024-03-05 14:07:09", "early"));
}

TEST_F(ServerLogTest, FileLockedByAnotherWriterDropsTheEntry) {
  ASSERT_TRUE(log_.Write("before"));
  int other = ::open(LogFile().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  // flock ties the lock to the open file and not to the process, so this second descriptor can
  // play another writer. A Write that waited for the lock would hang here, since this same thread
  // has to release it.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_FALSE(log_.Write("dropped"));
  ::close(other);
  // Closing the descriptor released the lock. The dropped entry is not made up for later.
  EXPECT_TRUE(log_.Write("after"));
  EXPECT_EQ(ReadFile(LogFile()),
            Entry("2024-03-05 14:07:09", "before") + Entry("2024-03-05 14:07:09", "after"));
}

}  // namespace
}  // namespace vx
