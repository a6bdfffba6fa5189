/*
 * Drives a queue file layer against real folders under /tmp and judges it twice: by the errno and
 * message in the returned FsStatus, and by what std::filesystem and plain system calls then find
 * on disk. Links, fifos and hard links are planted behind its back, mostly aimed at a sibling
 * folder whose single file serves as the tripwire. The fixture opens the root once in SetUp, so a
 * test that deletes the root or enters another mount namespace has to open it again. Tests of log
 * escaping and of forbidden root paths stand at the end and need no fixture.
 */
#include "platform/queue_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

using testing::ReadBytes;
using testing::WriteBytes;

// A queue root "q" and, beside it, a folder "outside" with a file that no
// operation on the queue may reach.
class QueueFsTest : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees another's files. The root is opened last, when its
  // folder exists.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vx-queuefs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directory(Q(""));
    fs::create_directory(Outside(""));
    // ExpectOutsideUntouched compares against this exact text and name; change them together.
    WriteBytes(Outside("secret"), "untouched");
    ASSERT_TRUE(QueueFs::Open(Q(""), &qfs_).ok());
  }
  // remove_all deletes symlinks as entries, so links planted in the queue are not followed during
  // cleanup.
  void TearDown() override { fs::remove_all(base_); }

  // Plain concatenation without normalising: Q("") gives "<base>/q/" with its slash, which is also
  // the spelling the root is opened with.
  std::string Q(const std::string& rel) const { return base_ + "/q/" + rel; }
  std::string Outside(const std::string& rel) const { return base_ + "/outside/" + rel; }
  // The content check catches a write through a link; the listing catches a file created, moved in
  // or removed beside it.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(ReadBytes(Outside("secret")), "untouched");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Outside(""))) {
      names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
  }
  // Lists through the queue itself and relies on List sorting by name, so callers can compare with
  // a literal vector. Capitals sort before small letters, as in "Info.vxi" before "hard.txt".
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<FolderEntry> entries;
    EXPECT_TRUE(qfs_.List(rel, &entries).ok());
    std::vector<std::string> names;
    for (const FolderEntry& entry : entries) names.push_back(entry.name);
    return names;
  }

  std::string base_;
  // Default-constructed it has no root; operations on such an object give EBADF until Open has
  // filled it.
  QueueFs qfs_;
};

TEST_F(QueueFsTest, MalformedAndEscapingPathsAreRefusedEverywhere) {
  // With "a" present, "a/.." or "a/" would resolve if passed to the kernel. EINVAL therefore shows
  // that the text of the path was refused, not that something was missing.
  fs::create_directory(Q("a"));
  // The length given for "a\0b" keeps the NUL inside the string. Cut at the NUL it would read "a",
  // which exists.
  for (const std::string& rel : std::vector<std::string>{
           "../outside/secret", "a/../../outside/secret", "..", "a/..", "/etc/passwd",
           base_ + "/outside/secret", "a//secret", "a/./x", "a/", std::string("a\0b", 3)}) {
    SCOPED_TRACE(rel);
    std::string bytes;
    InputFileInfo info;
    std::vector<FolderEntry> entries;
    EXPECT_EQ(qfs_.ReadFile(rel, 100, &bytes, &info).error, EINVAL);
    EXPECT_EQ(qfs_.AppendFile(rel, "x", 0644).error, EINVAL);
    EXPECT_EQ(qfs_.ReplaceFile(rel, "x", 0644).error, EINVAL);
    EXPECT_EQ(qfs_.Remove(rel).error, EINVAL);
    EXPECT_EQ(qfs_.RemoveTree(rel).error, EINVAL);
    EXPECT_EQ(qfs_.MakeFolders(rel, 0755).error, EINVAL);
    EXPECT_EQ(qfs_.List(rel, &entries).error, EINVAL);
    // The source is valid and present, so the error can come from the target path alone.
    EXPECT_EQ(qfs_.Rename("a", rel).error, EINVAL);
    // The two Exists calls return a bool, so a malformed path looks the same to their callers as a
    // missing entry.
    EXPECT_FALSE(qfs_.FileExists(rel));
    EXPECT_FALSE(qfs_.FolderExists(rel));
  }
  ExpectOutsideUntouched();
  // Had RemoveTree or Rename trimmed or normalised one of the spellings, this folder would be
  // gone.
  EXPECT_TRUE(fs::is_directory(Q("a")));
}

TEST_F(QueueFsTest, SymlinkAnywhereOnThePathIsRefused) {
  fs::create_directories(Q("task/000001"));
  fs::create_directory_symlink(Outside(""), Q("task/000002"));  // a swapped run folder
  fs::create_directory_symlink("..", Q("task/up"));             // a way out through ".."
  fs::create_symlink(Outside("secret"), Q("task/000001/report.txt"));
  for (const char* rel :
       {"task/000002/secret", "task/up/outside/secret", "task/000001/report.txt"}) {
    // Names the path in a failure message, since the same expectations run for several paths.
    SCOPED_TRACE(rel);
    std::string bytes;
    InputFileInfo info;
    OwnedFd fd;
    EXPECT_EQ(qfs_.ReadFile(rel, 100, &bytes, &info).error, ELOOP);
    EXPECT_EQ(qfs_.AppendFile(rel, "forged", 0644).error, ELOOP);
    EXPECT_FALSE(qfs_.FileExists(rel));
    // A link as the last name gives ELOOP here even when it points to a file, so the link is
    // noticed before the type of its target matters.
    EXPECT_EQ(qfs_.OpenFolder(rel, &fd).error, ELOOP);
  }
  // The report.txt link is left out of this loop: there the link is the last name, which Remove
  // accepts as an ordinary entry. These two paths have the link in the middle.
  for (const char* rel : {"task/000002/secret", "task/up/outside/secret"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(qfs_.Remove(rel).error, ELOOP);
    // First the link lies on the source side, then on the target side; each side is resolved by
    // itself and must refuse it.
    EXPECT_EQ(qfs_.Rename(rel, "task/stolen").error, ELOOP);
    EXPECT_EQ(qfs_.Rename("task/000001", rel).error, ELOOP);
  }
  std::vector<FolderEntry> entries;
  OwnedFd fd;
  // Listing or opening needs the folder behind the name, so for these calls a link is refused even
  // as the last name, unlike for Remove.
  EXPECT_EQ(qfs_.List("task/000002", &entries).error, ELOOP);
  EXPECT_EQ(qfs_.OpenFolder("task/000002", &fd).error, ELOOP);
  EXPECT_FALSE(qfs_.FolderExists("task/000002"));
  EXPECT_EQ(qfs_.MakeFolders("task/000002/x", 0755).error, ELOOP);
  EXPECT_EQ(qfs_.MakeFolder("task/000002/x", 0755).error, ELOOP);
  EXPECT_EQ(qfs_.ReplaceFile("task/000002/secret", "forged", 0644).error, ELOOP);
  EXPECT_EQ(qfs_.RemoveFolder("task/000002/x").error, ELOOP);
  ExpectOutsideUntouched();
  // The refused calls must not have swapped the link for a real folder or deleted it either.
  EXPECT_TRUE(fs::is_symlink(Q("task/000002")));
  // A link as the last name is an entry of the queue: deleting it is fine.
  EXPECT_TRUE(qfs_.Remove("task/000001/report.txt").ok());
  ExpectOutsideUntouched();
}

TEST_F(QueueFsTest, FailureMessagesNameTheFullPathWithControlBytesEscaped) {
  // The link is there to provoke a failure whose message has to carry the odd name.
  fs::create_symlink(Outside("secret"), Q("evil\nname"));
  FsStatus status = qfs_.AppendFile("evil\nname", "x", 0644);
  EXPECT_EQ(status.error, ELOOP);
  EXPECT_EQ(status.message.find('\n'), std::string::npos);
  // The line break shows up as the four characters \x0A inside the full path, so one failure stays
  // one line in a log.
  EXPECT_NE(status.message.find(Q("evil\\x0Aname")), std::string::npos) << status.message;
}

TEST_F(QueueFsTest, OpenRefusesLinkedFileAndSystemRoots) {
  fs::create_directory_symlink(Q(""), base_ + "/qlink");
  WriteBytes(base_ + "/file", "");
  QueueFs other;
  // A linked root gives ENOTDIR, where a link below an open root gives ELOOP.
  EXPECT_EQ(QueueFs::Open(base_ + "/qlink", &other).error, ENOTDIR);
  // A trailing slash makes the kernel follow a link even when asked not to, so the slash must not
  // change the answer.
  EXPECT_EQ(QueueFs::Open(base_ + "/qlink/", &other).error, ENOTDIR);
  EXPECT_EQ(QueueFs::Open(base_ + "/file", &other).error, ENOTDIR);
  EXPECT_EQ(QueueFs::Open(base_ + "/missing", &other).error, ENOENT);
  EXPECT_EQ(QueueFs::Open("/etc", &other).error, EPERM);
  EXPECT_EQ(QueueFs::Open("", &other).error, EINVAL);
  // The failed calls above must leave the object without a root, so later operations fail instead
  // of reaching some folder.
  EXPECT_EQ(other.AppendFile("x", "y", 0644).error, EBADF);  // never opened
  // The path ends in three slashes here, and root_path() must come back with none: "<base>/q/"
  // less its last character.
  ASSERT_TRUE(QueueFs::Open(Q("") + "//", &other).ok());
  EXPECT_EQ(other.root_path(), Q("").substr(0, Q("").size() - 1));
}

TEST_F(QueueFsTest, MakeFoldersCreatesMissingLevelsOnly) {
  // The empty path names the root, which already exists, so nothing is made and the call succeeds.
  EXPECT_TRUE(qfs_.MakeFolders("", 0755).ok());
  ASSERT_TRUE(qfs_.MakeFolders("dom/user/task", 0750).ok());
  // Three of the four levels exist by now; they are passed over and 000001 alone is made.
  EXPECT_TRUE(qfs_.MakeFolders("dom/user/task/000001", 0750).ok());
  EXPECT_TRUE(qfs_.FolderExists("dom/user/task/000001"));
  // The single-level call is strict: an existing folder is EEXIST and a missing parent ENOENT,
  // where MakeFolders accepts both.
  EXPECT_EQ(qfs_.MakeFolder("dom/user", 0750).error, EEXIST);
  EXPECT_EQ(qfs_.MakeFolder("none/x", 0750).error, ENOENT);
  ASSERT_TRUE(qfs_.MakeFolder("dom/other", 0750).ok());
  WriteBytes(Q("dom/file"), "");
  // An existing level is passed over if it is a folder; a file in the way stops the walk.
  EXPECT_EQ(qfs_.MakeFolders("dom/file/x", 0750).error, ENOTDIR);
  EXPECT_TRUE(qfs_.FolderExists(""));
  EXPECT_FALSE(qfs_.FolderExists("dom/file"));
}

TEST_F(QueueFsTest, FileExistsMatchesTheExactNameOfARegularFile) {
  fs::create_directory(Q("$InQ"));
  WriteBytes(Q("$InQ/a.vxf"), "x");
  // The link points to a regular file inside the queue, so a check that followed it would answer
  // true.
  fs::create_symlink("a.vxf", Q("$InQ/b.vxf"));
  EXPECT_TRUE(qfs_.FileExists("$InQ/a.vxf"));
  // Wildcards are ordinary characters here. Matched as a pattern, this one would find a.vxf.
  EXPECT_FALSE(qfs_.FileExists("$InQ/*.vxf"));
  EXPECT_FALSE(qfs_.FileExists("$InQ/?.vxf"));
  EXPECT_FALSE(qfs_.FileExists("$InQ/b.vxf"));
  EXPECT_FALSE(qfs_.FileExists("$InQ"));
  EXPECT_FALSE(qfs_.FileExists(""));
}

// The two ways to replace a file: they differ only in syncing, which a test
// cannot see, so both must swap in whole files the same safe way.
struct ReplaceCall {
  const char* name;
  // A plain function pointer, which lambdas without captures convert to; that keeps the table
  // constexpr. The wrappers also hide the rights argument, so both calls have one shape.
  FsStatus (*replace)(QueueFs& fs, std::string_view rel, std::string_view bytes);
};
constexpr ReplaceCall kReplaceCalls[] = {
    {"ReplaceFile", [](QueueFs& fs, std::string_view rel,
                       std::string_view bytes) { return fs.ReplaceFile(rel, bytes, 0644); }},
    {"ReplaceFileUnsynced",
     [](QueueFs& fs, std::string_view rel, std::string_view bytes) {
       return fs.ReplaceFileUnsynced(rel, bytes, 0644);
     }},
};

TEST_F(QueueFsTest, ReplaceFileSwapsInWholeFilesAndNeverFollowsPlantedLinks) {
  for (const ReplaceCall& call : kReplaceCalls) {
    SCOPED_TRACE(call.name);
    // Each round compares whole listings, so it has to start from an empty root.
    fs::remove_all(Q(""));
    fs::create_directory(Q(""));
    // An open root stays tied to the folder it was opened on. That one was just deleted, so the
    // new folder of the same name has to be opened afresh.
    ASSERT_TRUE(QueueFs::Open(Q(""), &qfs_).ok());

    ASSERT_TRUE(call.replace(qfs_, "Info.vxi", "a longer first text\r\n").ok());
    ASSERT_TRUE(call.replace(qfs_, "Info.vxi", "second\r\n").ok());
    EXPECT_EQ(ReadBytes(Q("Info.vxi")), "second\r\n");  // no tail of the old file

    // The new file must take the place of the link itself. Writing through the link would change
    // the file outside.
    fs::create_symlink(Outside("secret"), Q("ACTIVE.ACT"));
    ASSERT_TRUE(call.replace(qfs_, "ACTIVE.ACT", "Active Task").ok());
    EXPECT_FALSE(fs::is_symlink(Q("ACTIVE.ACT")));
    EXPECT_EQ(ReadBytes(Q("ACTIVE.ACT")), "Active Task");

    // Both names now share one inode, so an overwrite in place would show outside. Swapping in a
    // new file cuts this name loose and leaves the other name its old bytes.
    ASSERT_EQ(::link(Outside("secret").c_str(), Q("hard.txt").c_str()), 0);
    ASSERT_TRUE(call.replace(qfs_, "hard.txt", "new").ok());
    EXPECT_EQ(ReadBytes(Q("hard.txt")), "new");
    ExpectOutsideUntouched();
    EXPECT_EQ(Names(""), (std::vector<std::string>{"ACTIVE.ACT", "Info.vxi", "hard.txt"}));

    // A file cannot replace a folder, so this forces the failure whose leftovers the last listing
    // looks for.
    fs::create_directories(Q("report.txt/x"));
    EXPECT_FALSE(call.replace(qfs_, "report.txt", "x").ok());
    EXPECT_EQ(call.replace(qfs_, "../outside/secret", "x").error, EINVAL);
    ExpectOutsideUntouched();
    // No temporary file is left by a failure either.
    EXPECT_EQ(Names(""),
              (std::vector<std::string>{"ACTIVE.ACT", "Info.vxi", "hard.txt", "report.txt"}));
  }
}

TEST_F(QueueFsTest, ReplaceFileLetsTheCallerSetRightsBeforeTheNameIsTaken) {
  ASSERT_TRUE(qfs_.ReplaceFile("user.$$$", "old", 0644).ok());
  ASSERT_TRUE(
      qfs_.ReplaceFile("user.$$$", "new", 0644,
                       [](int fd) {
                         // The callback works on the descriptor of the new file while the old one
                         // still holds the name, so no reader sees the new content with the wider
                         // rights. errno is read right after the call that set it.
                         return ::fchmod(fd, 0600) == 0 ? FsStatus{} : FsStatus{errno, "chmod"};
                       })
          .ok());
  // Exactly 0600: the callback has the last word over the 0644 passed in.
  EXPECT_EQ(fs::status(Q("user.$$$")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // A failing callback calls off the swap, and its status comes back unaltered, with no path put
  // before the message.
  FsStatus status = qfs_.ReplaceFile("user.$$$", "lost", 0644, [](int) {
    return FsStatus{EACCES, "acl refused"};
  });
  EXPECT_EQ(status.error, EACCES);
  EXPECT_EQ(status.message, "acl refused");
  EXPECT_EQ(ReadBytes(Q("user.$$$")), "new");
  EXPECT_EQ(Names(""), std::vector<std::string>{"user.$$$"});  // no temporary file left
}

TEST_F(QueueFsTest, AppendFileCreatesAndAppends) {
  ASSERT_TRUE(qfs_.AppendFile("log.txt", "one\r\n", 0640).ok());
  ASSERT_TRUE(qfs_.AppendFile("log.txt", "two\r\n", 0640).ok());
  EXPECT_EQ(ReadBytes(Q("log.txt")), "one\r\ntwo\r\n");
  // Only the file itself is created on demand; its folder must be there.
  EXPECT_EQ(qfs_.AppendFile("missing/log.txt", "x", 0640).error, ENOENT);
}

TEST_F(QueueFsTest, AppendFileRefusesLinksHardLinksAndFifosWritingNothing) {
  fs::create_symlink(Outside("secret"), Q("sym.txt"));
  // No link is met on this path, so the resolving cannot refuse it. The link count of 2 is what
  // gives away a second name elsewhere.
  ASSERT_EQ(::link(Outside("secret").c_str(), Q("hard.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(Q("fifo.txt").c_str(), 0666), 0);
  EXPECT_EQ(qfs_.AppendFile("sym.txt", "forged", 0644).error, ELOOP);
  EXPECT_EQ(qfs_.AppendFile("hard.txt", "forged", 0644).error, EMLINK);
  // No reader: the open fails at once instead of waiting.
  EXPECT_EQ(qfs_.AppendFile("fifo.txt", "forged", 0644).error, ENXIO);
  EXPECT_EQ(ReadBytes(Outside("secret")), "untouched");
}

TEST_F(QueueFsTest, AppendFileRefusesAFifoThatHasAReader) {
  ASSERT_EQ(::mkfifo(Q("fifo.txt").c_str(), 0666), 0);
  // Opened without blocking, the reader needs no writer. With it in place the writer's open no
  // longer fails with ENXIO, so the refusal has to come from looking at the file type.
  OwnedFd reader(::open(Q("fifo.txt").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  EXPECT_EQ(qfs_.AppendFile("fifo.txt", "forged", 0644).error, EINVAL);
  char byte;
  // A read of 0 means end of file: the fifo is empty and no writer holds it open, so the refused
  // call also closed its descriptor. With a writer still there the read would give -1.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // nothing was written
}

TEST_F(QueueFsTest, ReadFileGivesBytesOwnerAndTime) {
  fs::create_directory(Q("$InQ"));
  WriteBytes(Q("$InQ/t.vxf"), "TASKNAME=x\r\n");
  // Giving a file to another owner needs root or the matching capability, so the test needs that
  // right.
  ASSERT_EQ(::chown(Q("$InQ/t.vxf").c_str(), 65534, 65534), 0);
  // The first entry is the access time and the second the modification time. The half second,
  // 500000000 ns, must survive as the 500 at the end of 1700000000500 ms.
  timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Q("$InQ/t.vxf").c_str(), times, 0), 0);
  std::string bytes;
  InputFileInfo info;
  // The text is 12 bytes long and the limit is 12, so the limit itself is still allowed.
  ASSERT_TRUE(qfs_.ReadFile("$InQ/t.vxf", 12, &bytes, &info).ok());
  EXPECT_EQ(bytes, "TASKNAME=x\r\n");
  EXPECT_EQ(info.owner, 65534u);
  EXPECT_EQ(info.size, 12u);
  EXPECT_EQ(info.mtime,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500)));
  OwnedFd fd;
  ASSERT_TRUE(qfs_.OpenInputFile("$InQ/t.vxf", 12, &fd, &info).ok());
  char first;
  // The descriptor is handed over positioned at the start of the file, so the first byte read is
  // the 'T'.
  EXPECT_EQ(::read(fd.get(), &first, 1), 1);
  EXPECT_EQ(first, 'T');
}

TEST_F(QueueFsTest, OpenInputFileRefusesWhatIsNotAPlainSmallFile) {
  fs::create_directory(Q("$InQ"));
  // One byte above the limit of 100 used below, the smallest size that must fail.
  WriteBytes(Q("$InQ/big.vxf"), std::string(101, 'x'));
  ASSERT_EQ(::link(Outside("secret").c_str(), Q("$InQ/hard.vxf").c_str()), 0);
  fs::create_symlink(Outside("secret"), Q("$InQ/sym.vxf"));
  ASSERT_EQ(::mkfifo(Q("$InQ/x.vxf").c_str(), 0666), 0);  // would block a plain open
  fs::create_directory(Q("$InQ/dir.vxf"));
  struct Case {
    const char* rel;
    int error;
  };
  for (const Case& c :
       {Case{"$InQ/big.vxf", EFBIG}, Case{"$InQ/hard.vxf", EMLINK}, Case{"$InQ/sym.vxf", ELOOP},
        Case{"$InQ/x.vxf", EINVAL}, Case{"$InQ/dir.vxf", EINVAL}, Case{"$InQ/none.vxf", ENOENT}}) {
    SCOPED_TRACE(c.rel);
    OwnedFd fd;
    InputFileInfo info;
    std::string bytes;
    EXPECT_EQ(qfs_.OpenInputFile(c.rel, 100, &fd, &info).error, c.error);
    // On failure the caller's descriptor stays empty, even for kinds of file that can only be told
    // apart once opened.
    EXPECT_FALSE(fd);
    EXPECT_EQ(qfs_.ReadFile(c.rel, 100, &bytes, &info).error, c.error);
  }
}

TEST_F(QueueFsTest, OpenLockedFileTakesOnlyAPlainFileBelowTheRootAndReadsItWhole) {
  fs::create_directories(Q("run"));
  WriteBytes(Q("run/active.txt"), "report\r\n");
  ASSERT_EQ(::link(Outside("secret").c_str(), Q("run/hard.txt").c_str()), 0);
  fs::create_symlink(Outside("secret"), Q("run/sym.txt"));
  // A link in the middle of the path, next to the link as the last name above.
  fs::create_directory_symlink(Outside(""), Q("swapped"));
  ASSERT_EQ(::mkfifo(Q("run/fifo.txt").c_str(), 0666), 0);  // would block a plain open
  fs::create_directory(Q("run/dir.txt"));
  struct Case {
    const char* rel;
    int error;
  };
  // A folder gives EISDIR here, where OpenInputFile gives EINVAL. This descriptor is also written
  // through, and the kernel itself refuses to open a folder for writing.
  for (const Case& c :
       {Case{"run/hard.txt", EMLINK}, Case{"run/sym.txt", ELOOP}, Case{"swapped/secret", ELOOP},
        Case{"run/fifo.txt", EINVAL}, Case{"run/dir.txt", EISDIR}, Case{"run/none.txt", ENOENT},
        Case{"../outside/secret", EINVAL}}) {
    SCOPED_TRACE(c.rel);
    OwnedFd fd;
    EXPECT_EQ(qfs_.OpenLockedFile(c.rel, &fd).error, c.error);
    EXPECT_FALSE(fd);
  }
  ExpectOutsideUntouched();

  OwnedFd fd;
  ASSERT_TRUE(qfs_.OpenLockedFile("run/active.txt", &fd).ok());
  // The first descriptor must stay open, as it carries the lock. The refusal within one process
  // shows a lock tied to the open file; a classic per-process fcntl lock would let the second open
  // through.
  OwnedFd second;
  EXPECT_EQ(qfs_.OpenLockedFile("run/active.txt", &second).error, EWOULDBLOCK)
      << "the lock is exclusive and not waited for";
  // "report\r\n" is 8 bytes, so offset 8 is the end of the file. pwrite leaves the file position
  // alone.
  ASSERT_EQ(::pwrite(fd.get(), "more\r\n", 6, 8), 6);
  std::string bytes;
  ASSERT_TRUE(qfs_.ReadOpenFile(fd.get(), "run/active.txt", &bytes).ok());
  EXPECT_EQ(bytes, "report\r\nmore\r\n") << "read from its start, wherever it was written";
  EXPECT_EQ(qfs_.ReadOpenFile(-1, "run/active.txt", &bytes).error, EBADF);
}

TEST_F(QueueFsTest, RemoveDeletesFilesAndLinksNotTheirTargets) {
  WriteBytes(Q("a.txt"), "x");
  fs::create_symlink(Outside("secret"), Q("link"));
  fs::create_directory(Q("dir"));
  WriteBytes(Q("dir/f"), "x");
  EXPECT_TRUE(qfs_.Remove("a.txt").ok());
  EXPECT_TRUE(qfs_.Remove("link").ok());
  // Remove refuses a folder whatever it holds; RemoveFolder takes an empty one and gives ENOTEMPTY
  // for the rest.
  EXPECT_EQ(qfs_.Remove("dir").error, EISDIR);
  EXPECT_EQ(qfs_.Remove("a.txt").error, ENOENT);
  EXPECT_EQ(qfs_.RemoveFolder("dir").error, ENOTEMPTY);
  // The empty path is the root, which the queue must not delete from under itself.
  EXPECT_EQ(qfs_.RemoveFolder("").error, EINVAL);
  EXPECT_TRUE(qfs_.Remove("dir/f").ok());
  EXPECT_TRUE(qfs_.RemoveFolder("dir").ok());
  // The root is empty yet can still be listed.
  EXPECT_EQ(Names(""), std::vector<std::string>{});
  ExpectOutsideUntouched();
}

TEST_F(QueueFsTest, RemoveTreeDeletesLinksInsideWithoutFollowingThem) {
  fs::create_directories(Q("task/000001/sub/deeper"));
  WriteBytes(Q("task/000001/report.txt"), "x");
  WriteBytes(Q("task/000001/sub/deeper/f"), "x");
  // The link sits two levels down, so the refusal to follow must hold in the recursion and not
  // just at the top.
  fs::create_directory_symlink(Outside(""), Q("task/000001/sub/out"));
  fs::create_symlink(Outside("secret"), Q("task/000001/secret"));
  // Opening a fifo for reading can wait for a writer, so the walk has to delete it as an entry.
  ASSERT_EQ(::mkfifo(Q("task/000001/fifo").c_str(), 0666), 0);
  ASSERT_TRUE(qfs_.RemoveTree("task/000001").ok());
  // The named folder goes too, while its parent stays.
  EXPECT_EQ(Names("task"), std::vector<std::string>{});
  ExpectOutsideUntouched();
}

TEST_F(QueueFsTest, RemoveTreeRefusesALinkedTopFolder) {
  fs::create_directory(Q("task"));
  fs::create_directory_symlink(Outside(""), Q("task/000001"));
  // Links inside the tree are deleted, but a link as the top is an error: the caller expects a
  // real folder there, and the link is left in place.
  EXPECT_EQ(qfs_.RemoveTree("task/000001").error, ELOOP);
  EXPECT_EQ(qfs_.RemoveTree("").error, EINVAL);
  ExpectOutsideUntouched();
}

// Runs in a child with its own mount namespace, so the mount dies with it.
TEST_F(QueueFsTest, RemoveTreeLeavesAFolderOfAnotherDevice) {
  fs::create_directories(Q("task/000001/mnt"));
  WriteBytes(Q("task/000001/f"), "x");
  pid_t pid = ::fork();
  // Test assertions in the child would not reach the parent, so the outcome travels as an exit
  // code: 0 passed, 1 failed, 2 no mount possible. _exit also skips the fixture's cleanup, which
  // would delete the folders the parent still uses.
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", Q("task/000001/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(2);
    }
    // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it.
    WriteBytes(Q("task/000001/mnt/kept"), "x");
    // The root opened before unshare() would still see the parent's mounts.
    QueueFs child_fs;
    if (!QueueFs::Open(Q(""), &child_fs).ok()) ::_exit(1);
    // Meeting the other device does not end the walk: the rest is still deleted, and EXDEV tells
    // the caller that something stayed.
    FsStatus status = child_fs.RemoveTree("task/000001");
    bool kept = ReadBytes(Q("task/000001/mnt/kept")) == "x";
    bool others_gone = !fs::exists(Q("task/000001/f"));
    ::_exit(status.error == EXDEV && kept && others_gone ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // Keeps a child killed by a signal from being read as an exit code.
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 2) GTEST_SKIP() << "no right to mount here";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(QueueFsTest, RenameMovesWithinTheRoot) {
  fs::create_directories(Q("$InQ"));
  fs::create_directories(Q("$JobQ"));
  WriteBytes(Q("$InQ/.t.vxf"), "task");
  WriteBytes(Q("$JobQ/t.vxf"), "old");
  // Unlike RenameNoReplace, this replaces a file that already has the target name.
  ASSERT_TRUE(qfs_.Rename("$InQ/.t.vxf", "$JobQ/t.vxf").ok());
  EXPECT_EQ(ReadBytes(Q("$JobQ/t.vxf")), "task");
  EXPECT_FALSE(fs::exists(Q("$InQ/.t.vxf")));
  FsStatus status = qfs_.Rename("$InQ/.t.vxf", "$JobQ/u.vxf");
  EXPECT_EQ(status.error, ENOENT);
  // The source is what is missing, yet the message must name the target as well.
  EXPECT_NE(status.message.find("$JobQ/u.vxf"), std::string::npos) << status.message;
}

// A name anything holds, even an empty folder that Rename would replace,
// is left as it is.
TEST_F(QueueFsTest, RenameNoReplaceTakesOnlyAFreeName) {
  fs::create_directories(Q("made/inner"));
  fs::create_directories(Q("empty"));
  WriteBytes(Q("file"), "kept");
  // A plain rename of a folder would succeed over "empty" and give ENOTDIR over "file". EEXIST for
  // both shows that the free name is demanded as such.
  for (const char* taken : {"empty", "file"}) {
    SCOPED_TRACE(taken);
    const FsStatus status = qfs_.RenameNoReplace("made", taken);
    EXPECT_EQ(status.error, EEXIST);
    EXPECT_NE(status.message.find(taken), std::string::npos) << status.message;
  }
  EXPECT_TRUE(fs::is_directory(Q("empty")));
  EXPECT_EQ(ReadBytes(Q("file")), "kept");
  ASSERT_TRUE(qfs_.RenameNoReplace("made", "free").ok());
  // The inner folder shows that the tree was moved whole and not made anew.
  EXPECT_TRUE(fs::is_directory(Q("free/inner")));
  EXPECT_FALSE(fs::exists(Q("made")));
}

// The descriptors this process holds open.
std::size_t OpenDescriptors() {
  // Reading the listing opens a descriptor of its own, which is counted too. It adds the same to
  // each result, so compare results with each other and not with a fixed number.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(QueueFsTest, SyncBatchHoldsWrittenFilesForItsCommitWithinADescriptorCap) {
  const std::size_t before = OpenDescriptors();
  ASSERT_TRUE(qfs_.ReplaceFile("a", "1", 0644).ok());
  EXPECT_EQ(OpenDescriptors(), before) << "outside a batch a file is synced and closed at once";

  qfs_.BeginSyncBatch();
  EXPECT_TRUE(qfs_.InSyncBatch());
  ASSERT_TRUE(qfs_.MakeFolders("d/e", 0755).ok());
  ASSERT_TRUE(qfs_.ReplaceFile("d/e/f", "old", 0644).ok());
  ASSERT_TRUE(qfs_.AppendFile("d/g", "appended", 0644).ok());
  // "a" was synced before the batch began, so moving it adds no descriptor to the count below.
  ASSERT_TRUE(qfs_.Rename("a", "d/a").ok());
  ASSERT_TRUE(qfs_.ReplaceFileUnsynced("d/shown", "shown", 0644).ok());
  EXPECT_EQ(OpenDescriptors(), before + 2) << "f and g wait for the commit, unsynced ones not";
  // Replacing f again drops the descriptor of the old file, whose content no longer has a name to
  // survive under.
  ASSERT_TRUE(qfs_.ReplaceFile("d/e/f", "new", 0644).ok());
  EXPECT_EQ(OpenDescriptors(), before + 2) << "only the newest file of a name is held";
  // A batch larger than the descriptors it may hold syncs early instead.
  ASSERT_TRUE(qfs_.MakeFolder("d/many", 0755).ok());
  std::size_t most = 0;
  // With f and g already held, 260 more would make 262 open files, past the cap of 256. The
  // highest count is taken after each write, since the number may fall again.
  for (int n = 0; n < 260; ++n) {
    ASSERT_TRUE(qfs_.ReplaceFile("d/many/" + std::to_string(n), "x", 0644).ok());
    most = std::max(most, OpenDescriptors() - before);
  }
  EXPECT_LE(most, 256u);
  // A folder removed before the commit has nothing left to sync.
  ASSERT_TRUE(qfs_.RemoveTree("d/many").ok());
  // d/many was made and filled in this batch and then removed, so its absence must not count as a
  // failed sync.
  EXPECT_TRUE(qfs_.CommitSyncBatch().ok());
  EXPECT_FALSE(qfs_.InSyncBatch());
  // The commit gives back every held descriptor, or a long-running process would run out of them.
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ReadBytes(Q("d/e/f")), "new");
  EXPECT_EQ(ReadBytes(Q("d/g")), "appended");
  EXPECT_EQ(ReadBytes(Q("d/a")), "1");
  EXPECT_TRUE(qfs_.CommitSyncBatch().ok()) << "no batch, nothing to do";

  // A folder that cannot be synced fails the commit, which closes the batch all the same.
  qfs_.BeginSyncBatch();
  ASSERT_TRUE(qfs_.MakeFolder("h", 0755).ok());
  // Swapped behind the queue's back after the batch noted the folder. The commit has to resolve
  // the path again and must not sync whatever the link leads to.
  fs::remove(Q("h"));
  fs::create_directory_symlink(Outside(""), Q("h"));
  const FsStatus committed = qfs_.CommitSyncBatch();
  EXPECT_EQ(committed.error, ELOOP) << committed.message;
  EXPECT_NE(committed.message.find("/q/h"), std::string::npos) << committed.message;
  // A batch left open after an error would make later writes wait for a commit nobody expects.
  EXPECT_FALSE(qfs_.InSyncBatch());
  ExpectOutsideUntouched();
}

TEST_F(QueueFsTest, ListGivesTypesSortedByNameWithoutFollowingLinks) {
  fs::create_directory(Q("b_folder"));
  WriteBytes(Q("c_file"), "12345");
  // The first letters fix the sorted order, which differs from the order of creation.
  fs::create_directory_symlink(Outside(""), Q("a_link"));
  ASSERT_EQ(::mkfifo(Q("d_fifo").c_str(), 0666), 0);
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Q("c_file").c_str(), times, 0), 0);
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(qfs_.List("", &entries).ok());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a_link");
  // The link points to a folder but is reported as a link, so a caller walking the entries does
  // not descend through it.
  EXPECT_EQ(entries[0].type, EntryType::kLink);
  EXPECT_EQ(entries[1].name, "b_folder");
  EXPECT_EQ(entries[1].type, EntryType::kFolder);
  EXPECT_EQ(entries[2].name, "c_file");
  EXPECT_EQ(entries[2].type, EntryType::kFile);
  EXPECT_EQ(entries[2].size, 5u);
  EXPECT_EQ(entries[2].mtime, std::chrono::system_clock::from_time_t(1600000000));
  EXPECT_EQ(entries[3].name, "d_fifo");
  EXPECT_EQ(entries[3].type, EntryType::kOther);
  EXPECT_EQ(qfs_.List("c_file", &entries).error, ENOTDIR);
  EXPECT_EQ(qfs_.List("none", &entries).error, ENOENT);
}

// The single steps a crash-safe write is made of never reach past a link
// either, and a file the server linked itself is still its own to read.
TEST_F(QueueFsTest, WriteStepsStayBelowTheRootAndReadTheServersOwnLinks) {
  fs::create_directory(Q("data"));
  fs::create_directory_symlink(Outside(""), Q("swapped"));
  fs::create_symlink(Outside("secret"), Q("data/link"));
  OwnedFd fd;
  std::string bytes;
  FolderEntry entry;
  EXPECT_EQ(qfs_.CreateFile("swapped/secret", 0640, &fd).error, ELOOP);
  EXPECT_EQ(qfs_.CreateFile("data/link", 0640, &fd).error, ELOOP);
  EXPECT_EQ(qfs_.SyncFolder("swapped").error, ELOOP);
  EXPECT_EQ(qfs_.Link("data/link", "swapped/stolen").error, ELOOP);
  EXPECT_EQ(qfs_.ReadOwnFile("data/link", &bytes).error, ELOOP);
  // Inspect refuses a link on the way but describes one as the last name, as the next call shows.
  EXPECT_EQ(qfs_.Inspect("swapped/secret", &entry).error, ELOOP);
  ASSERT_TRUE(qfs_.Inspect("data/link", &entry).ok());
  EXPECT_EQ(entry.type, EntryType::kLink);
  ExpectOutsideUntouched();

  // The order matters for a crash: the bytes must be on disk before the rename puts them under the
  // real name, and the folder is synced afterwards so that the new name itself lasts.
  ASSERT_TRUE(qfs_.CreateFile("data/Jobs.dat.new", 0640, &fd).ok());
  ASSERT_TRUE(qfs_.WriteToFile(fd.get(), "data/Jobs.dat.new", "rows\r\n").ok());
  // The sync runs on this descriptor, so get() has to return before the file is closed.
  ASSERT_TRUE(qfs_.StartFileSync(fd.get(), "data/Jobs.dat.new").get().ok());
  // The descriptor is moved in, so fd no longer owns it and cannot close it a second time.
  ASSERT_TRUE(qfs_.CloseFile(std::move(fd), "data/Jobs.dat.new").ok());
  ASSERT_TRUE(qfs_.Rename("data/Jobs.dat.new", "data/Jobs.dat").ok());
  ASSERT_TRUE(qfs_.SyncFolder("data").ok());
  // Gives the same inode a second name, so its link count becomes 2.
  ASSERT_TRUE(qfs_.Link("data/Jobs.dat", "data/Jobs.dat.bd1").ok());
  EXPECT_EQ(qfs_.Link("data/Jobs.dat", "data/Jobs.dat.bd1").error, EEXIST);
  // With two names ReadFile would give EMLINK; ReadOwnFile is the call that accepts the server's
  // own hard links.
  ASSERT_TRUE(qfs_.ReadOwnFile("data/Jobs.dat", &bytes).ok());
  EXPECT_EQ(bytes, "rows\r\n");
  ASSERT_TRUE(qfs_.Inspect("data/Jobs.dat.bd1", &entry).ok());
  EXPECT_EQ(entry.type, EntryType::kFile);
  EXPECT_EQ(entry.size, 6u);
  // Compared with the rights on disk and not with 0640, because the umask may have taken bits
  // away. The mode holds the permission bits without the file type.
  EXPECT_EQ(entry.mode, static_cast<mode_t>(fs::status(Q("data/Jobs.dat")).permissions()));
}

// The operations on an open folder resolve one name below it and refuse
// links, names with a path in them and files that are not plain, as the
// operations by path do.
TEST_F(QueueFsTest, OperationsOnAnOpenFolderStayBelowItAndRefuseLinks) {
  fs::create_directories(Q("task/000001"));
  WriteBytes(Q("task/000001/Info.vxi"), "info\r\n");
  fs::create_directory_symlink(Outside(""), Q("task/000002"));
  fs::create_symlink(Outside("secret"), Q("task/000001/report.txt"));
  fs::create_hard_link(Outside("secret"), Q("task/000001/linked"));
  ASSERT_EQ(::mkfifo(Q("task/000001/fifo").c_str(), 0666), 0);
  OwnedFd task;
  // The path passed beside the descriptor is that of the open folder, empty for the root. It lets
  // failure messages name the full path.
  ASSERT_TRUE(qfs_.OpenFolderAt(qfs_.root_fd(), "", "task", &task).ok());
  OwnedFd run;
  EXPECT_EQ(qfs_.OpenFolderAt(task.get(), "task", "000002", &run).error, ELOOP);
  // Folder 000001 exists, so "000001/.." would resolve. A name must be a single step down, which
  // also rules out the empty name and the two dot names.
  for (const char* name : {"..", ".", "", "000001/..", "000001/x", "/etc"}) {
    SCOPED_TRACE(name);
    std::string bytes;
    EXPECT_EQ(qfs_.OpenFolderAt(task.get(), "task", name, &run).error, EINVAL);
    EXPECT_EQ(qfs_.ReadFileAt(task.get(), "task", name, 100, &bytes).error, EINVAL);
  }
  ASSERT_TRUE(qfs_.OpenFolderAt(task.get(), "task", "000001", &run).ok());
  const struct {
    const char* name;
    // The limit is inclusive: "info\r\n" has 6 bytes, so 6 reads it and 5 gives EFBIG.
    std::uint64_t max_bytes;
    int error;  // 0: read whole
  } cases[] = {{"Info.vxi", 6, 0},      {"Info.vxi", 5, EFBIG}, {"report.txt", 100, ELOOP},
               {"linked", 100, EMLINK}, {"fifo", 100, EINVAL},  {"none", 100, ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand, so a read that appended instead of replacing would show.
    std::string bytes = "old";
    const FsStatus status = qfs_.ReadFileAt(run.get(), "task/000001", c.name, c.max_bytes, &bytes);
    EXPECT_EQ(status.error, c.error) << status.message;
    if (c.error == 0) {
      EXPECT_EQ(bytes, "info\r\n");
    } else {
      EXPECT_NE(status.message.find(Q("task/000001/") + c.name), std::string::npos);
    }
  }
  std::vector<FolderName> listed;
  std::vector<FolderEntry> by_path;
  ASSERT_TRUE(qfs_.ListAt(run.get(), "task/000001", &listed).ok());
  ASSERT_TRUE(qfs_.List("task/000001", &by_path).ok());
  // Info.vxi, fifo, linked and report.txt. Both listings sort the same way, so they can be
  // compared index by index.
  ASSERT_EQ(listed.size(), 4u);
  for (std::size_t n = 0; n < listed.size(); ++n) {
    EXPECT_EQ(listed[n].name, by_path[n].name);
    EXPECT_EQ(listed[n].type, by_path[n].type);
  }
  ExpectOutsideUntouched();
}

TEST(EscapeForLogTest, EscapesControlBytesAndBackslashOnly) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  // A control byte becomes \x and two capital hex digits, so 0x0A turns into \x0A; 0x7F counts as
  // one too. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable and lets a stray
  // 0xFF through. The length 5 keeps the NUL in its name.
  for (const Case& c : std::vector<Case>{
           {"plain name.vxf", "plain name.vxf"},
           {"a\nb", "a\\x0Ab"},
           {"a\r\n2024-01-01 forged", "a\\x0D\\x0A2024-01-01 forged"},
           {std::string("nul\0x", 5), "nul\\x00x"},
           {"tab\tdel\x7F", "tab\\x09del\\x7F"},
           {"esc\x1B[31m", "esc\\x1B[31m"},
           {"back\\x0A", "back\\\\x0A"},  // cannot pass for an escaped line break
           {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
           {"", ""},
       }) {
    EXPECT_EQ(EscapeForLog(c.name), c.escaped) << c.name;
  }
}

TEST(IsForbiddenQueueRootTest, SystemFoldersAnyWaySpelled) {
  struct Case {
    std::string path;
    bool forbidden;
  };
  // Some folders are refused with all that lies below them, such as /etc and /usr. Others, such as
  // /var/lib or a folder directly below /home, are refused themselves but may hold a queue deeper
  // down. Matching goes by whole names, so /etcetera is not /etc, and ".." is resolved even behind
  // a folder that does not exist. The empty path is not forbidden here; Open answers it with
  // EINVAL.
  for (const Case& c : std::vector<Case>{
           {"/", true},
           {"//", true},
           {"/etc", true},
           {"/etc/", true},
           {"/etc/.", true},
           {"/usr/../etc", true},
           {"/nonexistent/../var", true},
           {"/lib", true},
           {"/usr/lib", true},
           {"/home", true},
           {"/tmp", true},
           {"/var/lib", true},
           {"/etc/velmora/queue", true},
           {"/usr/local/queue", true},
           {"/boot/q", true},
           {"/proc/self", true},
           {"/sys/q", true},
           {"/run/velmora", true},
           {"/root/queue", true},
           {"/dev/shm/q", true},
           {"/lib64/q", true},
           {"/libx32/q", true},
           {"/home/ann", true},
           {"/home/ann/", true},
           {"/srv/velmora", false},
           {"/var/lib/vxserv/queue", false},
           {"/home/ann/queue", false},
           {"/etcetera", false},
           {"/etcetera/q", false},
           {"", false},
       }) {
    EXPECT_EQ(IsForbiddenQueueRoot(c.path), c.forbidden) << c.path;
  }
}

TEST(IsForbiddenQueueRootTest, SystemFolderReachedThroughALink) {
  char pattern[] = "/tmp/vx-queueroot-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string base = pattern;
  fs::create_directory_symlink("/etc", base + "/etc-link");
  // The path as written lies below /tmp and would pass, so the answer has to come from resolving
  // the link.
  EXPECT_TRUE(IsForbiddenQueueRoot(base + "/etc-link"));
  EXPECT_TRUE(IsForbiddenQueueRoot(base + "/etc-link/"));
  // /tmp itself is refused but a folder below it is not, which the fixture's own roots depend on.
  EXPECT_FALSE(IsForbiddenQueueRoot(base));
  fs::remove_all(base);
}

}  // namespace
}  // namespace vx
