// The real server started under strace: once to list the file-changing
// system calls of its main thread, and again to be killed at exactly one of
// them. strace kills before the call runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace vx::e2e {

inline constexpr char kStrace[] = "/usr/bin/strace";
// Every call a kill point can be, and some that are counted only.
inline constexpr char kTracedCalls[] =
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

inline std::vector<TracedCall> ReadTrace(const std::string& path) {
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
inline bool ChangesAFile(const TracedCall& traced) {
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
inline bool ChangedNothing(const TracedCall& traced, std::set<std::string>* created) {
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

// The calls of the server's main thread from the end of its start-up (its
// "serving the queue in" line) on, each with the count strace's injection
// gives it.
inline std::vector<KillPoint> CallsAfterStartUp(const std::vector<TracedCall>& calls) {
  // The pid that VxServ has under strace: the first traced process.
  const pid_t main = calls.empty() ? 0 : calls.front().pid;
  std::map<std::string, int> seen;
  std::vector<KillPoint> after;
  bool started = false;
  for (const TracedCall& traced : calls) {
    if (traced.pid != main) continue;
    const int nth = ++seen[traced.call];
    if (started) {
      after.push_back({traced.call, nth, traced.line});
    } else {
      started =
          traced.call == "write" && traced.line.find("serving the queue in") != std::string::npos;
    }
  }
  return after;
}

class TracedServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kStrace, X_OK) != 0)
      GTEST_SKIP() << "strace is missing: run scripts/install-deps.sh";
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
    const std::string children = vx::testing::ReadBytes(
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    return static_cast<pid_t>(std::atoi(children.c_str()));
  }

  // Starts the server under strace, waits until done holds (what names it)
  // and stops the server; the calls traced. Fails when the server could not
  // be traced to its end.
  std::vector<TracedCall> TraceStart(const std::string& what, const std::function<bool()>& done) {
    const std::string trace = top_ + "/count.trace";
    run_under_ = Traced(trace);
    {
      const NoLeakCheck no_leak_check;
      StartServer();
    }
    WaitFor(what, done);
    // strace itself stays deaf to SIGTERM: the server it runs is stopped.
    const pid_t tracer = std::exchange(server_, -1);
    run_under_.clear();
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
    return ReadTrace(trace);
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
    const pid_t main = calls.empty() ? 0 : calls.front().pid;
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

  // Copies a folder as it is (owners and times kept).
  static void Copy(const std::string& from, const std::string& to) {
    std::string from_dir = from;
    while (from_dir.ends_with('/')) from_dir.pop_back();
    const std::string command = "cp -a '" + from_dir + "' '" + to + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Keeps the queue folder and the settings as they are, to start every
  // run from (Restore).
  void KeepStartState() {
    Copy(queue_, top_ + "/start-queue");
    Copy(settings_.root(), top_ + "/start-settings");
  }

  // A copy of the kept queue folder, for Restore; made beforehand, so that
  // the files it holds can grow older than the quiet period meanwhile.
  std::string StageStartQueue(const std::string& name) {
    const std::string staged = top_ + "/" + name;
    Copy(top_ + "/start-queue", staged);
    return staged;
  }

  // Puts a staged copy of the start state in place of the queue folder and
  // the settings.
  void Restore(const std::string& staged) {
    std::string queue = queue_;
    queue.pop_back();
    fs::remove_all(queue);
    ASSERT_EQ(::rename(staged.c_str(), queue.c_str()), 0) << staged;
    fs::remove_all(settings_.root());
    Copy(top_ + "/start-settings", settings_.root());
  }
};

}  // namespace vx::e2e
