// The fixture of the end-to-end tests: the real VxServ over a temporary
// settings root, queue folder and runtime folder, started, stopped and
// killed as a separate process, with task files dropped into its input
// folder and its saved queue read back. Every wait polls with a generous
// deadline and fails with what it waited for and the server's own words.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/queue_fs.h"
#include "store/server_log.h"
#include "store/resource_classes.h"
#include "store/settings.h"
#include "tests/e2e/e2e_probes.h"
#include "tests/e2e/e2e_task_file.h"
#include "tests/e2e/queue_snapshot.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_settings_store.h"
#include "tests/support/test_account.h"

extern char** environ;

namespace vx::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// All three engine timers tick at this interval in these tests.
inline constexpr char kTickMs[] = "300";
// How long a wait may take before the test fails: many ticks, a PAM logon
// and a sanitizer build on a busy machine fit in it comfortably.
inline constexpr std::chrono::seconds kDeadline{45};

// ---- The fixture ----------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steps log on in VxJob (which links what PAM needs), not here.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: steps run under the test accounts";
    if (::access("/etc/pam.d/velmora", R_OK) != 0) {
      GTEST_SKIP() << "/etc/pam.d/velmora is missing: run scripts/setup-test-env.sh as root";
    }
    for (auto [name, uid] : {std::pair{vx::testing::kTestUser, &test_uid_},
                             std::pair{vx::testing::kSecondTestUser, &second_uid_}}) {
      const passwd* account = ::getpwnam(name);
      if (account == nullptr) {
        GTEST_SKIP() << "account " << name << " missing: run scripts/setup-test-env.sh as root";
      }
      *uid = account->pw_uid;
    }
    if (vx::testing::TestPassword().empty() || vx::testing::SecondTestPassword().empty()) {
      GTEST_SKIP() << "the test accounts' passwords are not in " << vx::testing::TestSecretsFolder()
                   << ": run scripts/setup-test-env.sh as root";
    }

    char pattern[] = "/tmp/vx-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top_ = pattern;
    // Steps run as the test account: they pass through here to their run
    // folders and write their marks into the shared folder.
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
    queue_ = top_ + "/queue/";
    runtime_ = top_ + "/run";
    shared_ = top_ + "/shared/";
    log_path_ = top_ + "/server.err";
    fs::create_directory(queue_);
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    fs::create_directory(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
    SetSetting("ServPath", queue_);
    SetSetting("StartQ", "1");
  }

  void TearDown() override {
    if (server_ > 0) StopServer();
    EndLeftovers();
    if (HasFailure()) {
      std::fprintf(stderr, "---- server output ----\n%s\n---- server log ----\n%s\n",
                   vx::testing::ReadBytes(log_path_).c_str(),
                   vx::testing::ReadBytes(queue_ + "$Data/SrvLog.txt").c_str());
    }
    if (!top_.empty()) fs::remove_all(top_);
  }

  void SetSetting(const std::string& name, const std::string& value) {
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, name, value), 0)
        << name;
  }

  // Writes Classes.dat into the queue's data folder, which the first start
  // made: the default classes as edit leaves them. The server reads the
  // file at its start.
  void WriteClasses(const std::function<void(ResourceClasses&)>& edit) {
    ASSERT_TRUE(fs::is_directory(queue_ + "$Data")) << "start the server once first";
    ResourceClasses classes = DefaultResourceClasses();
    edit(classes);
    ComputeClassUnits(classes);
    const SystemClock clock;
    const ServerLogWriter log(clock, queue_ + "$Data/");
    QueueFs queue_fs;
    ASSERT_TRUE(QueueFs::Open(queue_, &queue_fs).ok());
    ASSERT_TRUE(SaveClasses(classes, queue_fs, "$Data", log));
  }

  // Starts VxServ and waits until it serves the queue.
  void StartServer() {
    SpawnServer();
    ASSERT_TRUE(WaitFor("the server to serve the queue", [this] {
      return ServerOutput().find("serving the queue in ") != std::string::npos;
    }));
  }

  // Starts VxServ without waiting for it.
  void SpawnServer() {
    ASSERT_EQ(server_, -1) << "a server is running already";
    output_from_ = vx::testing::ReadBytes(log_path_).size();
    server_ = SpawnVxServ();
    ASSERT_GT(server_, 0);
  }

  // Ends the server with SIGTERM (it saves its queue) and gives its exit
  // status; -1 when it had to be killed.
  int StopServer() {
    const pid_t pid = std::exchange(server_, -1);
    // kill(-1) would signal every process there is.
    if (pid <= 0) {
      ADD_FAILURE() << "no server is running";
      return -1;
    }
    ::kill(pid, SIGTERM);
    std::optional<int> status = WaitForExit(pid, kDeadline);
    if (!status) {
      ADD_FAILURE() << "the server did not end after SIGTERM";
      ::kill(pid, SIGKILL);
      (void)WaitForExit(pid, kDeadline);
      return -1;
    }
    return *status;
  }

  // Kills the server at once with SIGKILL.
  void KillServer() {
    const pid_t pid = std::exchange(server_, -1);
    ASSERT_GT(pid, 0) << "no server is running";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitForExit(pid, kDeadline).has_value());
  }

  // Starts a VxServ over this test's settings and runtime folder; its
  // standard output and error are appended to the output file.
  pid_t SpawnVxServ() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view name = *entry;
      // A server shows its window only on the display a test gives it.
      if (name.starts_with("VX_") || name.starts_with("DISPLAY=") ||
          name.starts_with("WAYLAND_DISPLAY=") ||
          (!display_.empty() && name.starts_with("LSAN_OPTIONS="))) {
        continue;
      }
      env.emplace_back(*entry);
    }
    if (!display_.empty()) {
      env.push_back("DISPLAY=" + display_);
      // The display's system libraries keep memory they never free.
      env.push_back(std::string("LSAN_OPTIONS=suppressions=") + VX_E2E_LSAN_SUPPRESSIONS);
    }
    env.push_back("VX_REGISTRY_ROOT=" + settings_.root());
    env.push_back("VX_RUNTIME_DIR=" + runtime_);
    env.push_back(std::string("VX_TICK_INTERVAL_MS=") + kTickMs);
    env.insert(env.end(), server_env_.begin(), server_env_.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = run_under_;
    args.push_back(server_path_);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(126);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // Entries logged before the queue's data folder is known go to the
    // current folder: the test's own, not the checkout.
    if (::chdir(top_.c_str()) != 0) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // Reaps the child when it ends within the limit: its exit code, or 128 +
  // the signal that ended it.
  static std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (done < 0) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // What the server wrote to its standard error since its last start.
  std::string ServerOutput() const {
    const std::string all = vx::testing::ReadBytes(log_path_);
    return output_from_ <= all.size() ? all.substr(output_from_) : all;
  }
  std::string ServerLog() const { return vx::testing::ReadBytes(queue_ + "$Data/SrvLog.txt"); }

  // Polls done every 100 ms until it holds; fails naming what it waited for.
  bool WaitFor(const std::string& what, const std::function<bool()>& done,
               std::chrono::seconds deadline = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (server_ > 0) {
        int status = 0;
        if (::waitpid(server_, &status, WNOHANG) == server_) {
          server_ = -1;
          ADD_FAILURE() << "the server ended (status " << status << ") while waiting for " << what;
          return false;
        }
      }
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "timed out after " << deadline.count() << " s waiting for " << what;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The saved queue; an empty one when it cannot be read right now.
  QueueSnapshot Queue() const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (std::optional<QueueSnapshot> snapshot = QueueSnapshot::Read(queue_)) return *snapshot;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the queue database cannot be read";
    return *QueueSnapshot::Read("/nonexistent/");
  }

  // Waits until the saved queue holds exactly one task of each name, in a
  // status that starts with status_prefix; the queue as it then was.
  QueueSnapshot WaitForStatus(const std::vector<std::string>& names,
                              const std::string& status_prefix,
                              std::chrono::seconds deadline = kDeadline) {
    std::optional<QueueSnapshot> seen;
    std::string list;
    for (const std::string& name : names) list += name + " ";
    const bool reached = WaitFor(
        "tasks " + list + "to reach \"" + status_prefix + "\"",
        [&] {
          seen = QueueSnapshot::Read(queue_);
          if (!seen) return false;
          for (const std::string& name : names) {
            if (!seen->StatusOf(name).starts_with(status_prefix)) return false;
          }
          return true;
        },
        deadline);
    if (!seen) seen = Queue();
    if (!reached) {
      std::string statuses;
      for (const std::string& name : names) {
        statuses += name + ": " + std::to_string(seen->KeysNamed(name).size()) + " task(s), \"" +
                    seen->StatusOf(name) + "\"\n";
      }
      ADD_FAILURE() << "last saved statuses:\n" << statuses;
    }
    return *seen;
  }

  // Drops the task's file into $InQ as a client does: written under a dot
  // name, owned by owner, made old enough to be taken at once (the server
  // waits for two quiet seconds), then renamed to its final name.
  void Drop(const TaskSpec& spec, std::optional<uid_t> owner = std::nullopt,
            const std::string& file_name = "") {
    DropFile(file_name.empty() ? spec.name + ".vxf" : file_name, TaskFileText(spec),
             owner.value_or(test_uid_));
  }
  void DropFile(const std::string& name, const std::string& bytes, uid_t owner) {
    const std::string temp = queue_ + "$InQ/." + name + ".part";
    vx::testing::WriteBytes(temp, bytes);
    ASSERT_EQ(::chown(temp.c_str(), owner, static_cast<gid_t>(-1)), 0);
    const time_t when = ::time(nullptr) - 3;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::rename(temp.c_str(), (queue_ + "$InQ/" + name).c_str()), 0);
  }

  // The names in $InQ (dot-names included).
  std::vector<std::string> InputFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(queue_ + "$InQ", error)) {
      const std::string name = entry.path().filename().string();
      if (name != "Velmora.ctf") names.push_back(name);
    }
    return names;
  }

  // Waits for the step of a task to write its pid into the shared file and
  // gives it.
  pid_t WaitForStepPid(const std::string& file) {
    pid_t pid = -1;
    WaitFor("the step to write " + file, [&] { return (pid = PidInFile(shared_ + file)) > 0; });
    return pid;
  }

  // Kills what a failed test may leave running: the steps that wrote their
  // pids into the shared folder (still of the test account) and the runners
  // the test noted (still VxJob).
  void EndLeftovers() {
    std::vector<pid_t> steps;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(shared_, error)) {
      if (entry.path().extension() != ".pid") continue;
      for (const std::string& line : LinesOf(entry.path().string())) {
        steps.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
      }
    }
    for (pid_t pid : steps) {
      struct stat process {};
      if (pid > 0 && !ProcessGone(pid) &&
          ::stat(("/proc/" + std::to_string(pid)).c_str(), &process) == 0 &&
          process.st_uid == test_uid_) {
        ::kill(pid, SIGKILL);
      }
    }
    for (pid_t pid : runner_pids_) {
      const std::string program = ProgramOf(pid);
      if (pid > 0 && !ProcessGone(pid) &&
          (program == runner_path_ || program == runner_path_ + " (deleted)")) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  // Runs the servers from a program folder of this test's own, with a copy
  // of the runner beside the server, so that the runner's file can be
  // replaced while a runner runs it.
  void UseOwnProgramFolder() {
    const std::string folder = top_ + "/bin";
    fs::create_directory(folder);
    server_path_ = folder + "/VxServ";
    runner_path_ = folder + "/VxJob";
    std::error_code linked;
    fs::create_hard_link(VXSERV_PATH, server_path_, linked);
    if (linked) fs::copy_file(VXSERV_PATH, server_path_);
    fs::copy_file(VXJOB_PATH, runner_path_);
  }

  // A step command that writes its pid into the shared file and then sleeps.
  std::string PidThenSleep(const std::string& file, int seconds = 300) const {
    return Shell("echo $$ >> " + shared_ + file + "; exec sleep " + std::to_string(seconds));
  }

  vx::testing::TempSettingsStore settings_;
  std::string top_;
  std::string queue_;  // ends with "/"
  std::string runtime_;
  std::string shared_;  // ends with "/"; writable by the steps
  std::string log_path_;
  std::string display_;  // the X display the server shows its window on; none when empty
  std::size_t output_from_ = 0;
  pid_t server_ = -1;
  uid_t test_uid_ = 0;
  uid_t second_uid_ = 0;
  std::vector<pid_t> runner_pids_;         // runners to end should the test fail
  std::string server_path_ = VXSERV_PATH;  // the program the servers run
  std::string runner_path_ = VXJOB_PATH;   // the runner beside it
  // A program (a full path) and its arguments that servers are started
  // under, the server's path following them; none when empty.
  std::vector<std::string> run_under_;
  // More "NAME=value" entries of the servers' environment.
  std::vector<std::string> server_env_;
};

}  // namespace vx::e2e
