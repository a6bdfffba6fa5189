/*
 * Starts real programs on a pseudo-terminal and checks what they report about themselves: process
 * group, session, open descriptors, user and working folder. A test takes a request from Shell,
 * changes what it needs, passes it to SpawnUserProcess, reads the terminal until it hangs up and
 * only then waits for the child. Failed starts are judged by the stage and the Windows code in the
 * result. The search along PATH is tested separately, without starting anything.
 */
#include "platform/user_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_pty.h"

namespace vx {
namespace {

using testing::TerminalLines;
using testing::TestPty;

// Leaves the user, working folder and scheduling at their defaults, so a test sets only what it is
// about. The environment holds nothing but PATH.
SpawnRequest Shell(const std::string& script, int terminal_fd) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", script};
  request.environment = {"PATH=/usr/bin:/bin"};
  request.terminal_fd = terminal_fd;
  return request;
}

// Returns the raw wait status, which is 0 only for a normal exit with code 0. It also closes the
// pidfd, so call it once per successful start.
int Reap(const SpawnResult& result) {
  int status = 0;
  ::waitpid(result.pid, &status, 0);
  ::close(result.pidfd);
  return status;
}

// The fields of /proc/self/stat that say where the shell stands.
struct TerminalPlace {
  long pid = 0, pgrp = 0, session = 0, tty = 0, foreground = 0;
};
// The shell's own read opens /proc/self/stat, so "self" is the shell and not a helper process.
// Splitting at blanks works because the command name "(sh)" has none. For example "42 (sh) R 7 42
// 42 34816 42 ..." is echoed as "42 42 42 34816 42".
constexpr char kPlaceScript[] =
    "read pid comm state ppid pgrp session tty tpgid rest < /proc/self/stat;"
    " echo $pid $pgrp $session $tty $tpgid";

// The order must match the echo in kPlaceScript. A field missing from the line stays 0.
TerminalPlace ParsePlace(const std::string& line) {
  TerminalPlace place;
  std::istringstream(line) >> place.pid >> place.pgrp >> place.session >> place.tty >>
      place.foreground;
  return place;
}

class UserSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/vx-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }

  // The temporary stream is closed at the end of its statement. That matters for programs, because
  // Linux refuses to execute a file that is still open for writing. The chmod then sets the exact
  // mode, whatever the umask.
  std::string WriteFile(const char* name, const std::string& content, mode_t mode) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  TestPty pty_;
  std::string folder_;
};

TEST_F(UserSpawnTest, StartFailuresGiveTheirWindowsCodes) {
  struct Case {
    const char* what;
    std::string program;
    std::string work_dir;
    SpawnStage stage;
    int code;
  };
  // The codes are 2 when no program is found, 5 when it exists but may not be executed, 193 when
  // its content is no program, and 267 when the working folder cannot be entered. The 0644 file
  // fails for root too, since even root needs one execute bit.
  const std::vector<Case> cases = {
      {"missing path", "/nonexistent/program", "", SpawnStage::kExec, 2},
      {"missing on PATH", "vx-no-such-program", "", SpawnStage::kExec, 2},
      {"empty program", "", "", SpawnStage::kExec, 2},
      {"not executable", WriteFile("plain", "echo hi\n", 0644), "", SpawnStage::kExec, 5},
      {"a folder", folder_, "", SpawnStage::kExec, 5},
      {"no executable format", WriteFile("junk", "\x01\x02junk", 0755), "", SpawnStage::kExec, 193},
      {"missing working folder", "/bin/true", "/nonexistent/folder", SpawnStage::kWorkDir, 267},
  };
  for (const Case& c : cases) {
    SpawnRequest request = Shell("", pty_.slave());
    request.program = c.program;
    request.arguments.clear();
    request.work_dir = c.work_dir;
    const SpawnResult result = SpawnUserProcess(request);
    EXPECT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.stage, c.stage) << c.what;
    EXPECT_EQ(WindowsStartErrorCode(result), c.code) << c.what;
    // A failed start hands out no descriptor, so there is nothing to reap here.
    EXPECT_EQ(result.pidfd, -1) << c.what;
  }
}

TEST_F(UserSpawnTest, ChildHasOnlyTheTerminalAndItsOwnSession) {
  // A descriptor the caller left inheritable must not reach the child.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const SpawnResult result =
      SpawnUserProcess(Shell(std::string(kPlaceScript) + "; ls /proc/self/fd; pwd", pty_.slave()));
  ::close(inheritable);
  ASSERT_TRUE(result.ok()) << result.error;
  // Drain the terminal before waiting: a child blocked on a full terminal would never exit.
  const std::vector<std::string> lines = TerminalLines(pty_.ReadToHangup());
  EXPECT_EQ(Reap(result), 0);
  // One line each from the place script, ls and pwd. On a terminal ls puts short names side by
  // side, so the descriptors share a line.
  ASSERT_EQ(lines.size(), 3u);

  const TerminalPlace place = ParsePlace(lines[0]);
  EXPECT_EQ(place.pid, result.pid);
  EXPECT_EQ(place.session, result.pid);     // its own session
  EXPECT_EQ(place.pgrp, result.pid);        // its own group ...
  EXPECT_EQ(place.foreground, result.pid);  // ... in the foreground
  EXPECT_NE(place.tty, 0);                  // of its controlling terminal

  // 0-2 are the terminal; 3 is the folder that ls itself opened.
  std::istringstream fds(lines[1]);
  std::vector<std::string> names{std::istream_iterator<std::string>(fds), {}};
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3"}));

  char cwd[4096];
  // Without a work_dir the child stays in the caller's folder.
  EXPECT_EQ(lines[2], ::getcwd(cwd, sizeof cwd));
}

TEST_F(UserSpawnTest, ChildJoinsTheSessionThatOwnsTheTerminal) {
  // A helper plays the runner: it leads a session whose controlling terminal
  // is the pty, then starts the child there.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t runner = ::fork();
  // SIGTTOU is ignored because the helper falls into the background once the child's group takes
  // the foreground, and changing the terminal from there would stop it. Exit codes 1 to 4 tell
  // which step failed, and _exit keeps the copied test program from running its exit handlers.
  if (runner == 0) {
    ::close(report[0]);
    ::signal(SIGTTOU, SIG_IGN);
    // Only a session leader without a terminal can take one, so setsid comes first.
    if (::setsid() < 0 || ::ioctl(pty_.slave(), TIOCSCTTY, 0) != 0) ::_exit(1);
    const SpawnResult result = SpawnUserProcess(Shell(kPlaceScript, pty_.slave()));
    if (!result.ok()) ::_exit(2);
    const long pid = result.pid;
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
    int status = 0;
    ::waitpid(result.pid, &status, 0);
    ::_exit(status == 0 ? 0 : 4);
  }
  ::close(report[1]);
  const std::vector<std::string> lines = TerminalLines(pty_.ReadToHangup());
  long step = 0;
  // If the helper dies before it reports, this read ends with 0 bytes instead of hanging, because
  // the parent has closed its own write end.
  EXPECT_EQ(::read(report[0], &step, sizeof step), static_cast<ssize_t>(sizeof step));
  ::close(report[0]);
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(lines.size(), 1u);
  const TerminalPlace place = ParsePlace(lines[0]);
  EXPECT_EQ(place.pid, step);
  EXPECT_EQ(place.session, runner);  // the runner's session
  EXPECT_EQ(place.pgrp, step);       // but a group of its own
  EXPECT_EQ(place.foreground, step);
}

TEST_F(UserSpawnTest, ChildRunsAsTheUserAndEntersFoldersWithItsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  const SpawnUser nobody{"nobody", 65534, 65534};
  // mkdtemp creates the folder with mode 0700, which would keep the other user out.
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);

  SpawnRequest request = Shell("id -u; id -g; id -G; pwd", pty_.slave());
  request.user = nobody;
  request.work_dir = folder_;
  const SpawnResult result = SpawnUserProcess(request);
  ASSERT_TRUE(result.ok()) << result.error;
  const std::vector<std::string> lines = TerminalLines(pty_.ReadToHangup());
  EXPECT_EQ(Reap(result), 0);
  // A single number from id -G shows that none of the caller's other groups were kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"65534", "65534", "65534", folder_}));

  // A folder that root may enter but the user may not.
  const std::string closed = folder_ + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  TestPty other;
  request.terminal_fd = other.slave();
  request.work_dir = closed;
  const SpawnResult refused = SpawnUserProcess(request);
  // Failing at this stage shows that the folder is entered after the switch to the user; root
  // would have got in.
  EXPECT_EQ(refused.stage, SpawnStage::kWorkDir);
  EXPECT_EQ(WindowsStartErrorCode(refused), 267);
}

TEST(ProgramCandidatesTest, SearchesThePathUnlessTheProgramHasASlash) {
  EXPECT_EQ(ProgramCandidates("ls", "/usr/bin:/bin"),
            (std::vector<std::string>{"/usr/bin/ls", "/bin/ls"}));
  // An empty element of the path means the current folder, and a trailing slash is not doubled.
  EXPECT_EQ(ProgramCandidates("ls", "/usr/bin/::/bin"),
            (std::vector<std::string>{"/usr/bin/ls", "./ls", "/bin/ls"}));
  EXPECT_EQ(ProgramCandidates("./run", "/usr/bin"), std::vector<std::string>{"./run"});
  EXPECT_TRUE(ProgramCandidates("", "/usr/bin").empty());

  // The variable name is case-sensitive, so "Path" is passed over even when it comes first.
  EXPECT_EQ(SearchPathOf({"Path=/x", "PATH=/y"}), "/y");
  EXPECT_FALSE(SearchPathOf({"Path=/x"}).empty());  // the system default
  EXPECT_NE(SearchPathOf({"Path=/x"}), "/x");
}

}  // namespace
}  // namespace vx
