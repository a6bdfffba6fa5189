// What the input folder's intake does with files it cannot or must not take,
// through the real server: a queue folder that runs out of space keeps every
// valid task file (queued, still in $InQ or taken) and a restart submits the
// taken ones under their own numbers without leaving a run folder behind;
// links and FIFOs in $InQ are deleted unfollowed; refused requests are
// logged; the start-up removes the temporary files an earlier server left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/orphan_run_folders.h"
#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;
using vx::testing::WriteBytes;

// The TASKNAME a task file's bytes name; empty when none.
std::string TaskNameIn(const std::string& bytes) {
  const std::string open = "<TASKNAME>";
  const std::size_t from = bytes.find(open);
  const std::size_t to = bytes.find("</TASKNAME>");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return bytes.substr(from + open.size(), to - from - open.size());
}

// A pid that no process has: a child that has ended and been reaped.
pid_t EndedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class IntakeSafetyTest : public ServerTest {
 protected:
  void TearDown() override {
    if (mounted_) {
      if (server_ > 0) StopServer();
      if (HasFailure()) {
        std::fprintf(stderr, "---- server log (small queue) ----\n%s\n", ServerLog().c_str());
      }
      ::umount2(queue_.c_str(), MNT_DETACH);
    }
    ServerTest::TearDown();
  }

  // Puts the queue folder on a tmpfs of the given size ("4m").
  void MountSmallQueue(const std::string& size) {
    ASSERT_EQ(::mount("tmpfs", queue_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=755").c_str()),
              0)
        << std::strerror(errno);
    mounted_ = true;
  }

  // Reserves room for the server log so that it can still be written when
  // the queue's file system is full.
  void ReserveLogRoom(off_t bytes) {
    const std::string path = queue_ + "$Data/SrvLog.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes), 0) << std::strerror(errno);
    ::close(fd);
  }

  // Fills the queue's file system up to `room` free bytes.
  void FillQueue(std::uint64_t room) {
    struct statvfs space {};
    ASSERT_EQ(::statvfs(queue_.c_str(), &space), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    ASSERT_GT(free, room);
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(free - room)), 0) << std::strerror(errno);
    ::close(fd);
  }
  std::string Filler() const { return queue_ + "filler"; }

  // The task names of the files in $InQ, by file name (taken files too).
  std::map<std::string, std::string> InputTaskNames() const {
    std::map<std::string, std::string> names;
    for (const std::string& file : InputFiles()) {
      if (!file.ends_with(".vxf")) continue;
      // A taken file deleted since the listing was saved meanwhile.
      const std::string name = TaskNameIn(ReadBytes(queue_ + "$InQ/" + file));
      if (!name.empty()) names[file] = name;
    }
    return names;
  }

  int Count(const std::string& text, const std::string& what) const {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  // The number of server log entries that hold text anywhere.
  static int EntriesHolding(const std::string& log, const std::string& text) {
    const std::string head = "LOG ENTRY - TIME: ";
    int n = 0;
    for (std::size_t at = log.find(head); at != std::string::npos;) {
      const std::size_t next = log.find(head, at + head.size());
      if (log.substr(at, next - at).find(text) != std::string::npos) ++n;
      at = next;
    }
    return n;
  }

  bool mounted_ = false;
};

// The finding: on a full queue folder valid task files were logged as
// invalid and deleted, and after a restart the taken ones were submitted
// again under new numbers, leaving their first run folders behind.
TEST_F(IntakeSafetyTest, FullQueueFolderKeepsEveryTaskFileAndARestartQueuesEachOnce) {
  SetSetting("StartQ", "0");  // the tasks wait: the full disk is all that goes on
  MountSmallQueue("4m");
  StartServer();
  ASSERT_EQ(StopServer(), 0);

  constexpr int kFiles = 12;
  std::set<std::string> names;
  for (int n = 0; n < kFiles; ++n) {
    const std::string name = "t" + std::to_string(10 + n);
    names.insert(name);
    Drop({.name = name, .commands = {"/bin/true"}});
  }
  ReserveLogRoom(1 << 20);
  // Room for a few submissions, not for all of them nor for every save.
  FillQueue(96 * 1024);
  StartServer();

  // Every file is looked at: taken (a dot-name that holds its number, also
  // when it is kept), queued, or kept under its name with a log entry
  // saying why.
  ASSERT_TRUE(WaitFor("every task file to be taken or kept", [&] {
    for (const auto& [file, name] : InputTaskNames()) {
      if (!file.starts_with(".") && ServerLog().find("/$InQ/" + file) == std::string::npos) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(ServerLog().find("is invalid and it will be deleted"), std::string::npos);
  EXPECT_NE(ServerLog().find("No space left on device"), std::string::npos);

  // None is lost: each name is in $InQ (as it was or taken) or saved.
  std::set<std::string> seen;
  std::map<std::string, std::string> taken;  // task name -> its taken file's number
  for (const auto& [file, name] : InputTaskNames()) {
    seen.insert(name);
    if (file.starts_with(".taken-")) taken[name] = file.substr(7, 6);
  }
  for (const std::string& key : Queue().Keys()) seen.insert(key.substr(7));
  EXPECT_EQ(seen, names);
  // At most one entry per kept file, not one per scan.
  for (const std::string& name : names) {
    EXPECT_LE(Count(ServerLog(), "\"" + queue_ + "$InQ/" + name + ".vxf\" could not be submitted"),
              1)
        << name;
  }

  // The room left lets a few submissions through, whose saves then fail.
  const int kept = Count(ServerLog(), "could not be submitted");
  EXPECT_GE(kept, 1);
  EXPECT_LT(kept, kFiles);
  KillServer();
  ASSERT_EQ(::unlink(Filler().c_str()), 0);
  StartServer();
  std::optional<QueueSnapshot> saved;
  ASSERT_TRUE(WaitFor("every task to be queued and its file gone", [&] {
    saved = QueueSnapshot::Read(queue_);
    if (!saved || !InputTaskNames().empty()) return false;
    for (const std::string& name : names) {
      if (saved->KeysNamed(name).empty()) return false;
    }
    return true;
  }));
  const QueueSnapshot& queue = *saved;
  for (const std::string& name : names) {
    EXPECT_EQ(queue.KeysNamed(name).size(), 1u) << name << " queued twice";
  }
  for (const auto& [name, number] : taken) {
    EXPECT_EQ(queue.KeyOf(name), number + "-" + name) << "taken under its own number";
  }
  EXPECT_EQ(OrphanRunFolders(queue), std::vector<std::string>{});
}

// The finding: five files kept on a full disk gave about thirty entries in
// one scan, as the folder, report, marker and info file code each logged its
// own failure beside the kept file's entry.
TEST_F(IntakeSafetyTest, FullQueueFolderLogsOneEntryPerKeptFileUntilItIsQueued) {
  SetSetting("StartQ", "0");
  MountSmallQueue("4m");
  StartServer();
  ASSERT_EQ(StopServer(), 0);

  const std::vector<std::string> names = {"FullA", "FullB", "FullC", "FullD", "FullE"};
  for (const std::string& name : names) Drop({.name = name, .commands = {"/bin/true"}});
  ReserveLogRoom(1 << 20);
  // Room for the one page the start-up's folder check rewrites, not for the
  // files of the run folders; the task numbers are stored in the settings
  // as well, so each file is taken and kept under its number.
  FillQueue(6 * 1024);
  // All quiet (past the server's two seconds) before the start, so that
  // one scan takes them all.
  ASSERT_TRUE(WaitFor("every task file to be quiet", [&] {
    for (const std::string& name : names) {
      struct stat st {};
      const std::string file = queue_ + "$InQ/" + name + ".vxf";
      if (::stat(file.c_str(), &st) != 0 || st.st_ctime + 3 >= ::time(nullptr)) return false;
    }
    return true;
  }));
  StartServer();
  ASSERT_TRUE(WaitFor("every task file to be kept", [&] {
    return Count(ServerLog(), "could not be submitted") >= static_cast<int>(names.size());
  }));
  // One entry per file, which tells what failed; nothing else about the
  // task folders (the account's folder, which no file names, included).
  const auto one_entry_each = [&] {
    const std::string log = ServerLog();
    for (const std::string& name : names) EXPECT_EQ(EntriesHolding(log, name), 1) << name;
    EXPECT_EQ(EntriesHolding(log, queue_ + "$LOCALS$"), static_cast<int>(names.size()));
    EXPECT_EQ(EntriesHolding(log, "No space left on device"), static_cast<int>(names.size()));
  };
  one_entry_each();

  // Once there is room again they are queued under their numbers, with no
  // further entry.
  ASSERT_EQ(::unlink(Filler().c_str()), 0);
  Drop({.name = "FullF", .commands = {"/bin/true"}});
  std::vector<std::string> all = names;
  all.push_back("FullF");
  WaitForStatus(all, "Waiting");
  one_entry_each();
  EXPECT_EQ(EntriesHolding(ServerLog(), "FullF"), 0);
}

TEST_F(IntakeSafetyTest, LinksAndFifosInTheInputFolderAreDeletedUnfollowed) {
  StartServer();
  const std::string outside = shared_ + "target.vxf";
  WriteBytes(outside, TaskFileText({.name = "Outside", .commands = {"/bin/true"}}));
  ASSERT_EQ(::symlink(outside.c_str(), (queue_ + "$InQ/link.vxf").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (queue_ + "$InQ/link.urf").c_str()), 0);
  ASSERT_EQ(::mkfifo((queue_ + "$InQ/pipe.vxf").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((queue_ + "$InQ/.hidden").c_str(), 0666), 0);

  ASSERT_TRUE(WaitFor("the links and FIFOs to go", [&] {
    struct stat st {};
    for (const char* name : {"link.vxf", "link.urf", "pipe.vxf", ".hidden"}) {
      if (::lstat((queue_ + "$InQ/" + name).c_str(), &st) == 0) return false;
    }
    return true;
  }));
  EXPECT_TRUE(fs::exists(outside)) << "the link's target is left alone";
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(Queue().KeysNamed("Outside").empty());
  const std::string log = ServerLog();
  for (const char* name : {"link.vxf\" is a symbolic link", "link.urf\" is a symbolic link",
                           "pipe.vxf\" is not a regular file", ".hidden\" is not a regular file"}) {
    EXPECT_NE(log.find(name), std::string::npos) << name << "\n" << log;
  }
}

TEST_F(IntakeSafetyTest, RefusedRequestsAreLogged) {
  StartServer();
  const std::string elsewhere = top_ + "/elsewhere";
  DropFile("refused.urf",
           "DIRECTORY,vxtest,$LOCALS$," + elsewhere +
               ",4\r\n"
               "CREDENTIALS,vxtest," +
               EncipheredPassword(vx::testing::TestPassword()) + ",$LOCALS$,answer.txt\r\n",
           test_uid_);
  ASSERT_TRUE(WaitFor("the request file to be handled",
                      [&] { return ::access((queue_ + "$InQ/refused.urf").c_str(), F_OK) != 0; }));
  const std::string uid = std::to_string(test_uid_);
  ASSERT_TRUE(WaitFor("both refusals to be logged", [&] {
    const std::string log = ServerLog();
    return log.find("Request refused: DIRECTORY " + elsewhere + " from uid " + uid + ".") !=
               std::string::npos &&
           log.find("Request refused: CREDENTIALS answer.txt from uid " + uid + ".") !=
               std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(queue_ + "$JobR/answer.txt"));
}

TEST_F(IntakeSafetyTest, StartUpRemovesTheTemporaryFilesAnEarlierServerLeft) {
  SetSetting("StartQ", "0");
  StartServer();
  Drop({.name = "Waits", .commands = {"/bin/true"}});
  const QueueSnapshot queue = WaitForStatus({"Waits"}, "Waiting");
  const std::string rf = queue.Cell(queue.KeyOf("Waits"), "RF");
  KillServer();

  const std::string dead = std::to_string(EndedPid());
  const std::vector<std::string> leftovers = {
      queue_ + "$Data/TaskNO.dat.tmp." + dead, queue_ + "$Data/.vxtmp-" + dead + "-0",
      queue_ + "$JobR/.vxtmp-" + dead + "-1", rf + "/.vxtmp-" + dead + "-2"};
  // Not the server's own temporary names: they stay.
  const std::vector<std::string> others = {queue_ + "$Data/notes.tmp", rf + "/work.tmp.12",
                                           rf + "/.vxtmp-mine"};
  for (const std::string& path : leftovers) WriteBytes(path, "partial");
  for (const std::string& path : others) WriteBytes(path, "kept");

  StartServer();
  for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : others) EXPECT_TRUE(fs::exists(path)) << path;
  const std::string log = ServerLog();
  EXPECT_NE(log.find("temporary files left by an earlier server"), std::string::npos) << log;
  for (const std::string& path : leftovers) EXPECT_NE(log.find(path), std::string::npos) << path;
}

}  // namespace
}  // namespace vx::e2e
