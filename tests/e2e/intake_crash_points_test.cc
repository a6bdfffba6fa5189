// A crash at any file-changing system call of an input scan and its save
// loses no task and queues none twice. The real server takes one task file
// into a queue of two saved tasks once under strace, which lists the calls;
// then, for every call of the scan (openat and openat2 that create, write
// to a file, fsync, fdatasync, rename, unlink and mkdir in all their forms),
// the same start is run again with strace killing the server at exactly
// that call, and the next start must come to the three tasks, each once,
// with no run folder that no task owns. strace kills before the call
// runs, so a call after one that changed nothing (it failed, or opened a
// file made before) would find the files of the kill before it: it is left
// out. The kill points are spread over the test's instances by their index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/orphan_run_folders.h"
#include "tests/e2e/server_fixture.h"

namespace vx::e2e {
namespace {

using vx::testing::ReadBytes;

constexpr char kStrace[] = "/usr/bin/strace";
// How long the server lets a task file rest before it takes it.
constexpr int kQuietSeconds = 2;
// The instances the kill points are spread over, so that each stays well
// within the time a test may take.
constexpr int kShards = 16;
// Every call a kill point can be, and some that are counted only.
constexpr char kTracedCalls[] =
    "openat,openat2,creat,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,"
    "unlinkat,mkdir,mkdirat";

// One system call of the server's main thread: the call's name and which
// invocation of that name it is (from 1), as strace's injection counts.
struct KillPoint {
  std::string call;
  int nth = 0;
  std::string line;  // as traced, for the failure message
};

// A traced line of a process: its pid, the call, and the line.
struct TracedCall {
  pid_t pid = 0;
  std::string call;
  std::string line;
};

std::vector<TracedCall> ReadTrace(const std::string& path) {
  static const std::regex kCall(R"(^(\d+)\s+([a-z0-9_]+)\()");
  std::vector<TracedCall> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, kCall)) continue;  // resumed, exits, signals
    calls.push_back({static_cast<pid_t>(std::stoi(match[1])), match[2], line});
  }
  return calls;
}

// True when the traced call changes a file: a create, a write to a file
// (not to a pipe, an event counter or the output), a sync, a rename, an
// unlink or a mkdir.
bool ChangesAFile(const TracedCall& traced) {
  const std::string& c = traced.call;
  if (c == "openat" || c == "openat2" || c == "creat") {
    return c == "creat" || traced.line.find("O_CREAT") != std::string::npos;
  }
  if (c == "write" || c == "pwrite64") {
    // strace -y names the descriptor's file: "write(3</path...>".
    const std::size_t open = traced.line.find('(');
    const std::size_t bracket = traced.line.find('<', open);
    return bracket != std::string::npos && traced.line.compare(bracket, 2, "</") == 0 &&
           traced.line.find("/server.err>") == std::string::npos;
  }
  return c.starts_with("fsync") || c == "fdatasync" || c.starts_with("rename") ||
         c.starts_with("unlink") || c.starts_with("mkdir");
}

// True when a traced file-changing call changed nothing: it failed, or it
// opened a file to create it that an earlier open (in created) had made.
bool ChangedNothing(const TracedCall& traced, std::set<std::string>* created) {
  static const std::regex kFailed(R"(\) += -1 )");
  static const std::regex kOpened(R"(\) += \d+<([^>]*)>$)");
  if (std::regex_search(traced.line, kFailed)) return true;
  std::smatch opened;
  if (traced.line.find("O_CREAT") == std::string::npos ||
      traced.line.find("O_TRUNC") != std::string::npos ||
      !std::regex_search(traced.line, opened, kOpened)) {
    return false;
  }
  return !created->insert(opened[1]).second;
}

class IntakeCrashPointTest : public ServerTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kStrace, X_OK) != 0)
      GTEST_SKIP() << "strace is missing: run scripts/install-deps.sh";
    SetSetting("StartQ", "0");  // nothing runs: the scan is all that goes on
  }

  // Two saved tasks and the file of a third in $InQ; the queue folder and
  // the settings are then kept as they are, to start every run from.
  void PrepareQueue() {
    StartServer();
    for (const char* name : {"Old1", "Old2"}) {
      Drop({.name = name, .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
    }
    WaitForStatus({"Old1", "Old2"}, "Waiting");
    ASSERT_EQ(StopServer(), 0);
    Drop({.name = "New", .commands = {"/bin/true"}, .scheduled = LocalTimeIn(86400)});
    Copy(queue_, top_ + "/start-queue");
    Copy(settings_.root(), top_ + "/start-settings");
  }

  static void Copy(const std::string& from, const std::string& to) {
    std::string from_dir = from;
    while (from_dir.ends_with('/')) from_dir.pop_back();
    const std::string command = "cp -a '" + from_dir + "' '" + to + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Puts a copy of the start state in place of the queue folder and the
  // settings; the queue copy was made beforehand (staged), so that its
  // task file is older than the quiet period.
  void Restore(const std::string& staged) {
    std::string queue = queue_;
    queue.pop_back();
    fs::remove_all(queue);
    ASSERT_EQ(::rename(staged.c_str(), queue.c_str()), 0) << staged;
    fs::remove_all(settings_.root());
    Copy(top_ + "/start-settings", settings_.root());
  }

  // Waits until the task file in the folder may be taken at once.
  void WaitUntilQuiet(const std::string& queue_folder) {
    const std::string file = queue_folder + "/$InQ/New.vxf";
    ASSERT_TRUE(WaitFor("the task file to be older than the quiet period", [&] {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 && st.st_ctime + kQuietSeconds + 1 < ::time(nullptr);
    }));
  }

  // The leak checker of a sanitizer build cannot run under a tracer: it
  // is switched off for the traced server (the other starts keep it).
  struct NoLeakCheck {
    std::string saved;
    bool had = false;
    NoLeakCheck() {
      if (const char* value = std::getenv("ASAN_OPTIONS")) {
        had = true;
        saved = value;
      }
      ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    }
    ~NoLeakCheck() {
      if (had) {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
      } else {
        ::unsetenv("ASAN_OPTIONS");
      }
    }
  };

  std::vector<std::string> Traced(const std::string& output,
                                  const std::vector<std::string>& more = {}) const {
    // No --seccomp-bpf: strace 6.1 injects nothing under it.
    std::vector<std::string> args = {
        kStrace, "-f", "-qq",  "-y", "-s",
        "100",   "-o", output, "-e", std::string("trace=") + kTracedCalls};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The server that strace started; 0 when there is none.
  static pid_t TracedPid(pid_t tracer) {
    const std::string children = ReadBytes("/proc/" + std::to_string(tracer) + "/task/" +
                                           std::to_string(tracer) + "/children");
    return static_cast<pid_t>(std::atoi(children.c_str()));
  }

  // The pid that VxServ has under strace: the first traced process.
  static pid_t MainPid(const std::vector<TracedCall>& calls) {
    return calls.empty() ? 0 : calls.front().pid;
  }

  // Runs the start once under strace up to the deletion of the taken file
  // and gives the file-changing calls of the main thread from the end of
  // the start-up to that deletion.
  std::vector<KillPoint> ListKillPoints() {
    const std::string trace = top_ + "/count.trace";
    run_under_ = Traced(trace);
    {
      const NoLeakCheck no_leak_check;
      StartServer();
    }
    WaitFor("the task to be taken and its file deleted",
            [&] { return Queue().KeysNamed("New").size() == 1 && InputFiles().empty(); });
    // strace itself stays deaf to SIGTERM: the server it runs is stopped.
    const pid_t tracer = std::exchange(server_, -1);
    if (tracer <= 0) {
      ADD_FAILURE() << "the traced server ended early";
      return {};
    }
    const pid_t traced = TracedPid(tracer);
    if (traced > 0) {
      EXPECT_EQ(::kill(traced, SIGTERM), 0);
    } else {
      ADD_FAILURE() << "the traced server is gone";
      ::kill(tracer, SIGKILL);
    }
    EXPECT_EQ(WaitForExit(tracer, kDeadline), 0);
    run_under_.clear();

    const std::vector<TracedCall> calls = ReadTrace(trace);
    const pid_t main = MainPid(calls);
    std::map<std::string, int> seen;
    std::set<std::string> created;
    std::vector<KillPoint> points;
    bool scanning = false;
    bool after_no_change = false;
    for (const TracedCall& traced : calls) {
      if (traced.pid != main) continue;
      const int nth = ++seen[traced.call];
      if (!scanning) {
        scanning =
            traced.call == "write" && traced.line.find("serving the queue in") != std::string::npos;
        continue;
      }
      if (!ChangesAFile(traced)) continue;
      // strace kills before the call runs: after a call that changed
      // nothing, the files are as they were at the kill point before it.
      if (!after_no_change || points.empty()) points.push_back({traced.call, nth, traced.line});
      after_no_change = ChangedNothing(traced, &created);
      if (traced.call.starts_with("unlink") && traced.line.find(".taken-") != std::string::npos) {
        return points;
      }
    }
    ADD_FAILURE() << "the trace holds no deletion of the taken file";
    return {};
  }

  // Starts the server under strace, which kills it at the point; checks
  // that it died there.
  void RunKilledAt(const KillPoint& point) {
    const std::string trace = top_ + "/kill.trace";
    run_under_ = Traced(trace, {"-e", "inject=" + point.call +
                                          ":signal=SIGKILL:when=" + std::to_string(point.nth)});
    {
      const NoLeakCheck no_leak_check;
      SpawnServer();
    }
    run_under_.clear();
    const pid_t tracer = std::exchange(server_, -1);
    ASSERT_GT(tracer, 0);
    const std::optional<int> status = WaitForExit(tracer, kDeadline);
    if (!status) {
      // Not killed where expected: the server and its tracer are ended here.
      const pid_t traced = TracedPid(tracer);
      if (traced > 0) ::kill(traced, SIGKILL);
      ::kill(tracer, SIGKILL);
      (void)WaitForExit(tracer, kDeadline);
    }
    ASSERT_EQ(status, 128 + SIGKILL) << "the server was not killed at " << point.line;
    const std::vector<TracedCall> calls = ReadTrace(trace);
    const pid_t main = MainPid(calls);
    int count = 0;
    std::string last;
    for (const TracedCall& traced : calls) {
      if (traced.pid != main) continue;
      if (traced.call == point.call) ++count;
      last = traced.line;
    }
    EXPECT_EQ(count, point.nth) << "killed at another call than " << point.line
                                << "\nlast call: " << last;
  }

  // Starts the server again and waits until it has taken the task file:
  // the three tasks are there, each once.
  void CheckNextStart(const KillPoint& point) {
    StartServer();
    std::optional<QueueSnapshot> saved;
    const bool settled =
        WaitFor("the queue to hold the three tasks after a kill at " + point.line, [&] {
          saved = QueueSnapshot::Read(queue_);
          return saved && !saved->KeysNamed("New").empty() && InputFiles().empty();
        });
    ASSERT_EQ(StopServer(), 0);
    ASSERT_TRUE(settled && saved);
    for (const char* name : {"Old1", "Old2", "New"}) {
      EXPECT_EQ(saved->KeysNamed(name).size(), 1u) << name << " after a kill at " << point.line;
    }
    EXPECT_EQ(ServerLog().find("Queue was deleted"), std::string::npos) << point.line;
    EXPECT_EQ(OrphanRunFolders(*saved), std::vector<std::string>{}) << point.line;
  }
};

TEST_P(IntakeCrashPointTest, KillAtEveryCallOfAScanLosesNoTaskAndQueuesNoneTwice) {
  PrepareQueue();
  WaitUntilQuiet(queue_);
  const std::vector<KillPoint> all = ListKillPoints();
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(all.size(), 10u) << "the scan changes files at a handful of calls at least";
  std::vector<KillPoint> mine;
  for (std::size_t n = GetParam(); n < all.size(); n += kShards) mine.push_back(all[n]);
  std::fprintf(stderr, "%zu kill points, %zu of them here\n", all.size(), mine.size());

  std::vector<std::string> staged;
  for (std::size_t n = 0; n < mine.size(); ++n) {
    staged.push_back(top_ + "/staged-" + std::to_string(n));
    Copy(top_ + "/start-queue", staged.back());
  }
  if (!staged.empty()) WaitUntilQuiet(staged.back());
  for (std::size_t n = 0; n < mine.size(); ++n) {
    SCOPED_TRACE(mine[n].line);
    Restore(staged[n]);
    RunKilledAt(mine[n]);
    CheckNextStart(mine[n]);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, IntakeCrashPointTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace vx::e2e
