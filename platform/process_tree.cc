#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/owned_fd.h"

namespace vx {
namespace {

// The files read here are a few kilobytes at most.
constexpr std::size_t kReadPiece = 4096;

// The whole file at path; false when it cannot be opened or read.
bool ReadSmallFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  bool ok = true;
  for (;;) {
    const std::size_t used = text->size();
    text->resize(used + kReadPiece);
    const ssize_t got = ::read(fd, text->data() + used, kReadPiece);
    if (got < 0 && errno == EINTR) {
      text->resize(used);
      continue;
    }
    text->resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got <= 0) {
      ok = got == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}

std::string ProcPath(pid_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// Parses a decimal number that must fill the whole field.
template <typename Number>
bool ParseField(std::string_view field, Number* value) {
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, *value);
  return error == std::errc() && stop == end && !field.empty();
}

// The number after "name:" in a "name: value" line file such as status or
// io (the unit, if any, ignored); false when the line is missing.
bool FindNamedValue(std::string_view text, std::string_view name, std::int64_t* value) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    line.remove_prefix(first);
    const std::size_t last = line.find_first_of(" \t");
    return ParseField(line.substr(0, last), value);
  }
  return false;
}

// read and write calls of one io file.
bool ParseIoFile(std::string_view text, ProcessIo* io) {
  std::int64_t reads = 0, writes = 0;
  if (!FindNamedValue(text, "syscr", &reads) || !FindNamedValue(text, "syscw", &writes) ||
      reads < 0 || writes < 0) {
    return false;
  }
  io->read_calls = static_cast<std::uint64_t>(reads);
  io->write_calls = static_cast<std::uint64_t>(writes);
  return true;
}

// The memory figures of a status file; an ended process has no memory
// lines, and every figure then stays 0.
bool ParseMemoryText(std::string_view text, ProcessMemory* memory) {
  ProcessMemory read;
  FindNamedValue(text, "VmHWM", &read.peak_resident_kb);
  FindNamedValue(text, "RssAnon", &read.anonymous_kb);
  FindNamedValue(text, "VmSwap", &read.swapped_kb);
  *memory = read;
  return true;
}

std::int64_t TimevalToHundredNanoseconds(const timeval& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 10000000 +
         static_cast<std::int64_t>(time.tv_usec) * 10;
}

// A descriptor held on whichever process has the pid now; -1 with errno.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int signal_number) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0 ? 0 : errno;
}

// True when the process of pid is the one that started at start_time.
bool StillTheSame(pid_t pid, std::uint64_t start_time) {
  ProcessStat now;
  return ReadProcessStat(pid, &now) && now.start_time == start_time;
}

// More passes than any tree that forks while it is being stopped needs.
constexpr int kMostStopPasses = 64;

}  // namespace

std::string ProcFilePath(pid_t pid, pid_t tid, ProcessFiles::File file) {
  using File = ProcessFiles::File;
  switch (file) {
    case File::kStat:
      return ProcPath(pid, "stat");
    case File::kIo:
      return ProcPath(pid, "io");
    case File::kStatus:
      return ProcPath(pid, "status");
    case File::kThreadIo:
      return ProcPath(pid, "task/") + std::to_string(tid) + "/io";
    case File::kThreadChildren:
      return ProcPath(pid, "task/") + std::to_string(tid) + "/children";
  }
  return {};
}

bool ParseProcessStat(std::string_view text, ProcessStat* stat) {
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 > text.size()) {
    return false;
  }
  ProcessStat parsed;
  if (!ParseField(text.substr(0, open), &parsed.pid)) return false;

  // Fields from the third (the state) on; fields[0] is the state.
  std::string_view rest = text.substr(close + 2);
  std::string_view fields[20];
  std::size_t count = 0;
  while (count < std::size(fields) && !rest.empty()) {
    const std::size_t blank = rest.find_first_of(" \n");
    fields[count++] = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  if (count < std::size(fields) || fields[0].size() != 1) return false;
  parsed.state = fields[0][0];
  if (!ParseField(fields[1], &parsed.ppid) || !ParseField(fields[11], &parsed.user_ticks) ||
      !ParseField(fields[12], &parsed.kernel_ticks) ||
      !ParseField(fields[13], &parsed.reaped_user_ticks) ||
      !ParseField(fields[14], &parsed.reaped_kernel_ticks) ||
      !ParseField(fields[17], &parsed.threads) || !ParseField(fields[19], &parsed.start_time)) {
    return false;
  }
  *stat = parsed;
  return true;
}

bool ReadProcessStat(pid_t pid, ProcessStat* stat) {
  return SystemProcessFiles().ReadStat(pid, stat);
}

std::vector<ProcessStat> ListDescendants(pid_t root) {
  std::vector<ProcessStat> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      ProcessStat stat;
      pid_t pid = 0;
      if (ParseField(std::string_view(entry->d_name), &pid) && ReadProcessStat(pid, &stat)) {
        all.push_back(stat);
      }
    }
    ::closedir(proc);
  }
  std::unordered_multimap<pid_t, std::size_t> children;
  for (std::size_t i = 0; i < all.size(); ++i) children.emplace(all[i].ppid, i);

  // The pass above read the stat files in /proc's order, a child possibly
  // before its parent: a child reaped after its own read and before its
  // parent's would be counted twice, in itself and in its parent's reaped
  // times. So the tree, once known, is read again breadth first, a parent
  // always before its children: a child reaped in between then moves its
  // usage into a parent already read and is missed once, never counted
  // twice; one gone by its second read is left out.
  std::vector<ProcessStat> below;
  std::vector<pid_t> parents{root};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    const auto [first, last] = children.equal_range(parents[next]);
    for (auto it = first; it != last; ++it) {
      const ProcessStat& child = all[it->second];
      if (child.pid == root) continue;
      parents.push_back(child.pid);
      ProcessStat now;
      if (ReadProcessStat(child.pid, &now) && now.start_time == child.start_time) {
        below.push_back(now);
      }
    }
  }
  return below;
}

bool ProcessFiles::ReadFile(pid_t pid, pid_t tid, File file, std::string* text) {
  return ReadSmallFile(ProcFilePath(pid, tid, file), text);
}

bool ProcessFiles::ReadStat(pid_t pid, ProcessStat* stat) {
  std::string text;
  return ReadFile(pid, 0, File::kStat, &text) && ParseProcessStat(text, stat);
}

bool ProcessFiles::ReadIo(pid_t pid, ProcessIo* io) {
  std::string text;
  return ReadFile(pid, 0, File::kIo, &text) && ParseIoFile(text, io);
}

bool ProcessFiles::ReadThreadIo(pid_t pid, pid_t tid, ProcessIo* io) {
  std::string text;
  return ReadFile(pid, tid, File::kThreadIo, &text) && ParseIoFile(text, io);
}

bool ProcessFiles::ReadMemory(pid_t pid, ProcessMemory* memory) {
  std::string text;
  return ReadFile(pid, 0, File::kStatus, &text) && ParseMemoryText(text, memory);
}

bool ProcessFiles::ListThreads(pid_t pid, std::vector<pid_t>* threads) {
  DIR* tasks = ::opendir(ProcPath(pid, "task").c_str());
  if (tasks == nullptr) return false;
  threads->clear();
  while (const dirent* entry = ::readdir(tasks)) {
    pid_t tid = 0;
    if (ParseField(std::string_view(entry->d_name), &tid)) threads->push_back(tid);
  }
  ::closedir(tasks);
  return true;
}

bool ProcessFiles::ReadChildren(pid_t pid, pid_t tid, std::vector<pid_t>* children) {
  std::string text;
  if (!ReadFile(pid, tid, File::kThreadChildren, &text)) return false;
  // Pids, each followed by a blank.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t blank = rest.find_first_of(" \n");
    pid_t child = 0;
    if (ParseField(rest.substr(0, blank), &child)) children->push_back(child);
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return true;
}

ProcessFiles& SystemProcessFiles() {
  static ProcessFiles files;
  return files;
}

std::vector<ProcessStat> WalkDescendants(pid_t root, ProcessFiles& files) {
  std::vector<ProcessStat> below;
  ProcessStat parent;
  if (!files.ReadStat(root, &parent)) return below;
  // A child moves to another thread of its parent when its thread ends, and
  // may then be read twice.
  std::unordered_set<pid_t> listed{root};
  std::vector<pid_t> children;
  std::vector<pid_t> threads;
  for (std::size_t next = 0;; ++next) {
    children.clear();
    // A process whose one thread is its first holds its children there; the
    // first thread of a process whose threads live on after it has ended
    // shows 'Z', and its children went to another thread.
    if (parent.threads == 1 && parent.state != 'Z') {
      files.ReadChildren(parent.pid, parent.pid, &children);
    } else if (files.ListThreads(parent.pid, &threads)) {
      for (const pid_t tid : threads) files.ReadChildren(parent.pid, tid, &children);
    }
    for (const pid_t pid : children) {
      if (!listed.insert(pid).second) continue;
      // Read after its parent, as ListDescendants reads them. A child that
      // names another parent by now was handed on (or its pid reused).
      ProcessStat child;
      if (files.ReadStat(pid, &child) && child.ppid == parent.pid) below.push_back(child);
    }
    if (next == below.size()) break;
    parent = below[next];
  }
  return below;
}

bool ReadProcessIo(pid_t pid, ProcessIo* io) { return SystemProcessFiles().ReadIo(pid, io); }

bool ReadProcessMemory(pid_t pid, ProcessMemory* memory) {
  return SystemProcessFiles().ReadMemory(pid, memory);
}

bool ReadReapedUsage(ReapedUsage* usage, ProcessFiles& files, pid_t self) {
  rusage children{};
  if (::getrusage(RUSAGE_CHILDREN, &children) != 0) return false;
  // The process total holds its live threads' calls, those of its ended
  // threads and those of every reaped child; the threads are read first, so
  // the reads of this very measurement are never taken for a child's. A
  // thread that ends meanwhile has moved its calls into the total and is
  // skipped.
  std::vector<pid_t> threads;
  if (!files.ListThreads(self, &threads)) return false;
  std::uint64_t own_calls = 0;
  for (const pid_t tid : threads) {
    ProcessIo io;
    if (files.ReadThreadIo(self, tid, &io)) own_calls += io.read_calls + io.write_calls;
  }
  ProcessIo total;
  if (!files.ReadIo(self, &total)) return false;
  const std::uint64_t all_calls = total.read_calls + total.write_calls;
  usage->user_time = TimevalToHundredNanoseconds(children.ru_utime);
  usage->kernel_time = TimevalToHundredNanoseconds(children.ru_stime);
  usage->io_calls = all_calls > own_calls ? all_calls - own_calls : 0;
  return true;
}

bool ReapChild(pid_t pid, int* wait_status, std::int64_t* peak_resident_kb) {
  rusage usage{};
  if (::wait4(pid, wait_status, WNOHANG, &usage) != pid) return false;
  *peak_resident_kb = usage.ru_maxrss;
  return true;
}

std::int64_t TicksToHundredNanoseconds(std::uint64_t ticks) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const std::int64_t per_tick = ticks_per_second > 0 ? 10000000 / ticks_per_second : 100000;
  return static_cast<std::int64_t>(ticks) * per_tick;
}

int SignalProcess(const ProcessStat& process, int signal_number) {
  // The descriptor holds on to whichever process has the pid now; the start
  // time read after it was taken proves that this is the process meant.
  const OwnedFd pidfd(PidfdOpen(process.pid));
  if (!pidfd) return errno;
  if (!StillTheSame(process.pid, process.start_time)) return ESRCH;
  return PidfdSignal(pidfd.get(), signal_number);
}

int EndProcessTree(const ProcessStat& root) {
  const OwnedFd pidfd(PidfdOpen(root.pid));
  if (!pidfd) return errno;
  if (!StillTheSame(root.pid, root.start_time)) return ESRCH;
  // Stopped, the root starts no new member; a member found later is one
  // that an unstopped member started meanwhile, and is stopped in its turn.
  (void)PidfdSignal(pidfd.get(), SIGSTOP);
  std::vector<ProcessStat> members;
  const auto known = [&members](const ProcessStat& process) {
    for (const ProcessStat& member : members) {
      if (member.pid == process.pid && member.start_time == process.start_time) return true;
    }
    return false;
  };
  for (int pass = 0; pass < kMostStopPasses; ++pass) {
    bool found = false;
    for (const ProcessStat& process : ListDescendants(root.pid)) {
      if (known(process)) continue;
      (void)SignalProcess(process, SIGSTOP);
      members.push_back(process);
      found = true;
    }
    if (!found) break;
  }
  // Parents come before their children in the list: killed from its end,
  // no member is left to start another or to be handed to a new parent.
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    (void)SignalProcess(*member, SIGKILL);
  }
  return PidfdSignal(pidfd.get(), SIGKILL);
}

}  // namespace vx
