// A print server of the test's own: cupsd with a configuration in a
// temporary folder, listening only on a socket there, so tests can add
// dummy queues with lpadmin without touching the machine's printers. The
// queues point at a port where nothing listens; nothing is ever printed.
// Without the cupsd program, ok() is false and unavailable() says why.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vx::testing {

inline constexpr char kCupsdProgram[] = "/usr/sbin/cupsd";
inline constexpr char kLpadminProgram[] = "/usr/sbin/lpadmin";

class PrivateCupsd {
 public:
  PrivateCupsd() {
    if (::access(kCupsdProgram, X_OK) != 0 || ::access(kLpadminProgram, X_OK) != 0) {
      unavailable_ = std::string(kCupsdProgram) + " or " + kLpadminProgram +
                     " is missing: install cups-daemon and cups-client";
      return;
    }
    char pattern[] = "/tmp/vxcups-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      unavailable_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    // Runners of any account must reach the socket.
    ::chmod(dir_.c_str(), 0755);
    for (const char* sub : {"spool", "tmp", "cache", "state", "log"}) {
      std::filesystem::create_directories(dir_ + "/" + sub);
    }
    WriteConfiguration();
    const std::string conf = dir_ + "/cupsd.conf", files_conf = dir_ + "/cups-files.conf";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execl(kCupsdProgram, "cupsd", "-f", "-c", conf.c_str(), "-s", files_conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0 || !WaitUntilListening()) {
      unavailable_ = "the private cupsd did not start; its log says: " + ErrorLog();
    }
  }
  ~PrivateCupsd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  bool ok() const { return unavailable_.empty(); }
  // Why the server is not there; empty when ok().
  const std::string& unavailable() const { return unavailable_; }
  // The server's socket: the value for CUPS_SERVER.
  std::string socket_path() const { return dir_ + "/cups.sock"; }

  // Runs lpadmin against this server with the arguments, for example
  // {"-p", "Dummy1", "-E", "-v", "ipp://127.0.0.1:9/ipp/print", "-L", "Room 12"};
  // true when it succeeded.
  bool Lpadmin(const std::vector<std::string>& arguments) const {
    // Built before the fork: the child only duplicates descriptors and execs.
    std::vector<char*> argv{const_cast<char*>("lpadmin")};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::string server = "CUPS_SERVER=" + socket_path();
    std::vector<char*> envp{server.data(), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                            nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execve(kLpadminProgram, argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // Adds a queue that points at a port where nothing listens.
  bool AddDummyQueue(const std::string& name, const std::string& description,
                     const std::string& location) const {
    std::vector<std::string> arguments{"-p", name, "-E", "-v", "ipp://127.0.0.1:9/ipp/print"};
    if (!description.empty()) arguments.insert(arguments.end(), {"-D", description});
    if (!location.empty()) arguments.insert(arguments.end(), {"-L", location});
    return Lpadmin(arguments);
  }

 private:
  void WriteConfiguration() const {
    std::ofstream(dir_ + "/cupsd.conf")
        << "Listen " << socket_path() << "\n"
        << "Browsing Off\nWebInterface No\nLogLevel warn\n"
        << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
        << "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
        << "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n"
        << "  </Limit>\n</Policy>\n";
    std::ofstream(dir_ + "/cups-files.conf")
        << "ServerRoot " << dir_ << "\nRequestRoot " << dir_ << "/spool\n"
        << "TempDir " << dir_ << "/tmp\nCacheDir " << dir_ << "/cache\n"
        << "StateDir " << dir_ << "/state\nAccessLog " << dir_ << "/log/access_log\n"
        << "ErrorLog " << dir_ << "/log/error_log\nPageLog " << dir_ << "/log/page_log\n"
        << "SystemGroup root\n";
  }

  // True once the socket accepts a connection; false when cupsd ended
  // (it is then reaped and forgotten) or 15 seconds went by.
  bool WaitUntilListening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool connected =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string ErrorLog() const {
    std::ifstream in(dir_ + "/log/error_log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::string unavailable_;
};

}  // namespace vx::testing
