// The file checks' search: chunk borders in both directions, exact ranges,
// the I/O count, the column of a position, the open modes with another
// process holding the file, and the server's commands answered during a
// long search.
#include "runner/file_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/pipe_io.h"
#include "runner/pipe_commands.h"
#include "tests/support/file_bytes.h"
#include "tests/support/server_pipes.h"

namespace vx::runner {
namespace {

using protocol::DeadlineAfter;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

protocol::Deadline Soon() { return DeadlineAfter(std::chrono::milliseconds(10000)); }

// A run with pipes standing in for the server, a folder that every user may
// read, and chunk limits taken from an SBS the test chooses.
class FileSearchTest : public ::testing::Test {
 protected:
  FileSearchTest() {
    vx::testing::ConnectToTestServer(state_, &server_commands_, &server_answers_);
    UseSbs(1024);
    char folder[] = "/tmp/vx-search-XXXXXX";
    EXPECT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ::chmod(folder, 0755);  // the task identity (nobody) must reach the files
  }
  ~FileSearchTest() override {
    for (int fd : {state_.command_fd, state_.answer_fd, server_commands_, server_answers_}) {
      ::close(fd);
    }
    std::filesystem::remove_all(folder_);
  }

  void UseSbs(std::int32_t sbs) {
    state_.record.sbs = sbs;
    SetFileCheckLimits(state_);
  }

  // Writes bytes into a new file of the folder and opens it for reading.
  CheckFile Open(const std::string& bytes, const std::string& name = "data.txt") {
    const std::string path = Path(name);
    testing::WriteBytes(path, bytes);
    ::chmod(path.c_str(), 0644);
    CheckFile file;
    EXPECT_EQ(OpenCheckFile(state_, "R", path, &file), 1) << file.read_error();
    return file;
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  void Send(std::string_view word) {
    ASSERT_TRUE(protocol::SendCommand(server_commands_, {std::string(word), 0}, Soon()).ok());
  }

  // How many answers are waiting on the server's side (each is read).
  int Answers() {
    int count = 0;
    for (;;) {
      int waiting = 0;
      if (::ioctl(server_answers_, FIONREAD, &waiting) != 0 || waiting == 0) return count;
      protocol::PipeStatus status;
      if (!protocol::ReadStatus(server_answers_, Soon(), &status).ok()) return count;
      ++count;
    }
  }

  RunState state_;
  int server_commands_ = -1;
  int server_answers_ = -1;
  std::string folder_;
};

// 2048 bytes with "0123456789" at 1020-1029, across the first border of
// both directions with SBS 1024.
std::string AcrossTheBorder() {
  std::string bytes(2048, '.');
  bytes.replace(1019, 10, "0123456789");
  return bytes;
}

TEST_F(FileSearchTest, OccurrenceAcrossAChunkBorderIsFoundBothWays) {
  CheckFile file = Open(AcrossTheBorder());
  EXPECT_EQ(FindTextInFile(state_, file, "0123456789", false, 1, 0), 1020);
  EXPECT_EQ(state_.chunk_count, 2);  // 1-1024, then 1016-2039

  std::int64_t start = -1;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "0123456789", false, &start, 0), 1020);
  EXPECT_EQ(start, 2048);
  EXPECT_EQ(state_.chunk_count, 4);  // 1025-2048, then 10-1033
}

TEST_F(FileSearchTest, RangeOfTenBytesReadsExactlyThoseBytes) {
  UseSbs(4096);
  CheckFile file = Open("....ABCDEFGHIJKL....");  // A at 5, J at 14
  EXPECT_EQ(FindTextInFile(state_, file, "HIJ", false, 5, 14), 12);
  EXPECT_EQ(FindTextInFile(state_, file, "IJK", false, 5, 14), 0);  // ends at 15
  EXPECT_EQ(FindTextInFile(state_, file, "ABC", false, 6, 14), 0);  // starts at 5
  EXPECT_EQ(state_.io_count, 3);
  EXPECT_EQ(state_.chunk_count, 3);
}

TEST_F(FileSearchTest, RangesWithoutRoomGiveMinusOneAndReadNothing) {
  CheckFile file = Open("abcdefghij");
  std::int64_t start = 3;
  const std::vector<std::int64_t> results = {
      FindTextInFile(state_, file, "abcdefghijk", false, 1, 0),  // text longer than the file
      FindTextInFile(state_, file, "c", false, 11, 0),           // start beyond the end
      FindTextInFile(state_, file, "c", false, 5, 4),            // reversed
      FindTextInFile(state_, file, "c", false, 0, 0),            // start below 1
      FindTextInFile(state_, file, "", false, 1, 0),             // nothing to find
      FindTextInFileFrom(state_, file, "abcd", false, &start, 0),
      FindTextInFileFrom(state_, file, "b", false, &start, 4),  // lower bound above start
  };
  for (std::int64_t result : results) EXPECT_EQ(result, kSearchNoRange);
  EXPECT_EQ(state_.chunk_count, 0);
}

// Counts occurrences the way the file checks step through them: forward on
// from found + 1, backward on from found - 1.
int CountForward(RunState& state, CheckFile& file, std::string_view text) {
  int count = 0;
  for (std::int64_t from = 1;; ++count) {
    const std::int64_t found = FindTextInFile(state, file, text, false, from, 0);
    if (found < 1) return count;
    from = found + 1;
  }
}

int CountBackward(RunState& state, CheckFile& file, std::string_view text) {
  int count = 0;
  for (std::int64_t from = -1;; ++count) {
    const std::int64_t found = FindTextInFileFrom(state, file, text, false, &from, 0);
    if (found < 1) return count;
    from = found - 1;
  }
}

TEST_F(FileSearchTest, OverlappingOccurrencesCountTwiceForwardOnceBackward) {
  CheckFile file = Open("aaa");
  EXPECT_EQ(CountForward(state_, file, "aa"), 2);
  EXPECT_EQ(CountBackward(state_, file, "aa"), 1);
}

TEST_F(FileSearchTest, BackwardTwiceGivesTheLaterThenTheEarlier) {
  CheckFile file = Open("x END y END z");
  std::int64_t start = -1;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "END", false, &start, 0), 9);
  start = 8;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "END", false, &start, 0), 3);
  start = 8;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "END", false, &start, 4), 0);  // lower bound 4
}

TEST_F(FileSearchTest, BackwardStartBeyondTheEndIsClampedToIt) {
  CheckFile file = Open("abc END");
  std::int64_t start = 5000;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "END", false, &start, 0), 5);
  EXPECT_EQ(start, 7);
  EXPECT_EQ(state_.io_count, 1);
}

TEST_F(FileSearchTest, CaseFlagFoldsAsciiLettersOnly) {
  CheckFile file = Open("an error\xe9 here");
  EXPECT_EQ(FindTextInFile(state_, file, "ERROR", true, 1, 0), 4);
  EXPECT_EQ(FindTextInFile(state_, file, "ERROR", false, 1, 0), 0);
  EXPECT_EQ(FindTextInFile(state_, file, "error", false, 1, 0), 4);
  EXPECT_EQ(FindTextInFile(state_, file, "ERROR\xc9", true, 1, 0), 0);  // no locale folding
  std::int64_t start = -1;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "HERE", true, &start, 0), 11);
}

TEST_F(FileSearchTest, EveryChunkCountsItsKilobytesRoundedUp) {
  UseSbs(4096);
  CheckFile file = Open(std::string(10000, 'x'));
  const std::string text(100, 'y');
  // 1-4096, 3998-8093, 7995-10000: 4 + 4 + 2 kilobytes.
  EXPECT_EQ(FindTextInFile(state_, file, text, false, 1, 0), 0);
  EXPECT_EQ(state_.io_count, 10);
  EXPECT_EQ(state_.file_check_kb, 10);
  EXPECT_EQ(state_.chunk_count, 3);
  // 5905-10000, 1908-6003, 1-2006: 4 + 4 + 2 kilobytes.
  std::int64_t start = -1;
  EXPECT_EQ(FindTextInFileFrom(state_, file, text, false, &start, 0), 0);
  EXPECT_EQ(state_.io_count, 20);
  EXPECT_EQ(state_.chunk_count, 6);
}

TEST_F(FileSearchTest, TextLongerThanAChunkIsStillFound) {
  std::string bytes(6000, '.');
  const std::string text(1500, 'T');
  bytes.replace(2999, text.size(), text);
  CheckFile file = Open(bytes);
  EXPECT_EQ(FindTextInFile(state_, file, text, false, 1, 0), 3000);
  std::int64_t start = -1;
  EXPECT_EQ(FindTextInFileFrom(state_, file, text, false, &start, 0), 3000);
}

// The column of a position in a file of 400 "x" with line feeds where the
// case puts them; M is 256.
struct ColumnCase {
  std::vector<int> line_feeds;
  std::int64_t position;
  std::int64_t column;
};

TEST_F(FileSearchTest, ColumnOfAPositionWithinItsLine) {
  const std::vector<ColumnCase> cases = {
      {{9}, 10, 1},                                         // right after a line feed
      {{}, 6, 6},                                           // no line feed before it
      {{20}, 50, 30},   {{100}, 300, 200}, {{10}, 300, 0},  // 256 bytes of its own line before it
      {{44}, 300, 256},  // the line feed is the farthest byte read
      {{}, 256, 256},    // 255 bytes read reach the start of the file
      {{}, 257, 0},      // 256 bytes before it, no line feed among them
      {{}, 1, 1},       {{}, 0, 0},
  };
  for (const ColumnCase& c : cases) {
    std::string bytes(400, 'x');
    for (int lf : c.line_feeds) bytes[static_cast<std::size_t>(lf - 1)] = '\n';
    CheckFile file = Open(bytes);
    EXPECT_EQ(ColumnAt(file, c.position, 256), c.column) << "position " << c.position;
  }
  EXPECT_EQ(state_.io_count, 0);
  EXPECT_EQ(state_.chunk_count, 0);
}

TEST_F(FileSearchTest, PositionsBeyondFourGibibytes) {
  const std::string path = Path("sparse.bin");
  {
    testing::WriteBytes(path, "");
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 5 * kGiB), 0);
    ASSERT_EQ(::pwrite(fd, "\nNEEDLE", 7, 4 * kGiB + 6), 7);  // NEEDLE at 4 GiB + 8
    ::close(fd);
  }
  ::chmod(path.c_str(), 0644);
  CheckFile file;
  ASSERT_EQ(OpenCheckFile(state_, "R", path, &file), 1);
  EXPECT_EQ(file.Length(), 5 * kGiB);
  EXPECT_EQ(FindTextInFile(state_, file, "NEEDLE", false, 4 * kGiB, 4 * kGiB + 4000), 4 * kGiB + 8);
  std::int64_t start = 4 * kGiB + 4000;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "NEEDLE", false, &start, 4 * kGiB), 4 * kGiB + 8);
  EXPECT_EQ(ColumnAt(file, 4 * kGiB + 8, 256), 1);
  // A longest line far beyond memory sizes is read back in pieces.
  EXPECT_EQ(ColumnAt(file, 4 * kGiB + 3000, 2 * kGiB), 2993);
  EXPECT_EQ(ColumnAt(file, 4 * kGiB + 300000, 2 * kGiB), 299993);
  EXPECT_EQ(ColumnAt(file, 5 * kGiB, 2 * 1024 * 1024), 0);
}

TEST_F(FileSearchTest, KillDuringALongSearchEndsItAfterAnsweringStat) {
  // Poll every 128 chunks of 1024: the STAT is answered at the 128th chunk,
  // the KILL read at the 256th; the file is far larger than that.
  const std::string path = Path("big.log");
  testing::WriteBytes(path, "");
  ASSERT_EQ(::truncate(path.c_str(), 3 * kGiB), 0);
  ::chmod(path.c_str(), 0644);
  CheckFile file;
  ASSERT_EQ(OpenCheckFile(state_, "R", path, &file), 1);
  Send(protocol::kCommandStat);
  Send(protocol::kCommandKill);
  EXPECT_EQ(FindTextInFile(state_, file, "DONE", false, 1, 0), kSearchKilled);
  EXPECT_EQ(state_.chunk_count, 256);
  EXPECT_EQ(Answers(), 2);  // the STAT's and the KILL's
}

TEST_F(FileSearchTest, SearchThatEndsBeforeThePollKeepsItsResult) {
  CheckFile file = Open(std::string(5000, '.') + "DONE");
  Send(protocol::kCommandKill);
  std::int64_t start = -1;
  EXPECT_EQ(FindTextInFileFrom(state_, file, "DONE", false, &start, 0), 5001);
  EXPECT_EQ(FindTextInFile(state_, file, "DONE", false, 1, 0), 5001);
  EXPECT_EQ(Answers(), 0);  // the KILL waits for a later poll
}

// A child process that holds path open for reading until it is let go.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& path) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      char byte = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::read(release[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~OtherHolder() { Release(); }

  bool held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(FileSearchTest, ExclusiveOpenFailsWhileAnotherProcessHoldsTheFile) {
  const std::string path = Path("in.dat");
  testing::WriteBytes(path, "payload");
  ::chmod(path.c_str(), 0644);
  CheckFile file;
  OtherHolder holder(path);
  ASSERT_TRUE(holder.held());

  EXPECT_EQ(OpenCheckFile(state_, "W", path, &file), -1);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(OpenCheckFile(state_, "R", path, &file), 1);
  EXPECT_TRUE(OpenElsewhere(file.fd()));
  EXPECT_EQ(OpenCheckFile(state_, "O", path, &file), 1);

  holder.Release();
  EXPECT_FALSE(OpenElsewhere(file.fd()));
  EXPECT_EQ(OpenCheckFile(state_, "W", path, &file), 1) << file.read_error();
  std::string bytes;
  EXPECT_EQ(file.ReadAt(1, 100, &bytes), 7);
  EXPECT_EQ(bytes, "payload");
  EXPECT_EQ(OpenCheckFile(state_, "C", path, &file), 0);
  EXPECT_FALSE(file.is_open());
}

TEST_F(FileSearchTest, OnlyRegularFilesOpenAndNothingBlocks) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  CheckFile file = Open("text", "plain.txt");
  for (const std::string& path : {fifo, folder_, std::string("/dev/null"), Path("missing")}) {
    for (std::string_view mode : {"R", "W"}) {
      EXPECT_EQ(OpenCheckFile(state_, mode, path, &file), -1) << path;
      EXPECT_FALSE(file.is_open());
      EXPECT_FALSE(file.read_error().empty());
    }
  }
}

TEST_F(FileSearchTest, OpenRunsWithTheTaskIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
  // Without a logon the task's file work is done as nobody.
  state_.logon_state = LogonState::kFailed;
  CheckFile file = Open("open to all", "public.txt");
  const std::string secret = Path("secret.txt");
  testing::WriteBytes(secret, "root only");
  ::chmod(secret.c_str(), 0600);
  for (std::string_view mode : {"R", "W"}) {
    EXPECT_EQ(OpenCheckFile(state_, mode, secret, &file), -1);
    EXPECT_EQ(file.read_error(), "Permission denied");
  }
  // The lease probe of "W" works on a file nobody owns: it is taken as root.
  EXPECT_EQ(OpenCheckFile(state_, "W", Path("public.txt"), &file), 1) << file.read_error();
}

TEST(DelimiterToCrLf, EveryDelimiterBecomesALineEnd) {
  EXPECT_EQ(DelimiterToCrLf("A=1;B=2;", ';'), "A=1\r\nB=2\r\n");
  EXPECT_EQ(DelimiterToCrLf("A=1\x01;", '\x01'), "A=1\r\n;");
  EXPECT_EQ(DelimiterToCrLf("", ';'), "");
}

}  // namespace
}  // namespace vx::runner
