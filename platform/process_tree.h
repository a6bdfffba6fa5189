// The process table as /proc shows it: who descends from whom, and what each
// process has used so far. A process can end at any moment while it is read;
// every reader then reports false and the caller skips that process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// One process as its /proc/<pid>/stat line describes it.
struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';                       // 'R', 'S', 'T' stopped, 'Z' ended but not reaped, ...
  std::int32_t threads = 0;               // its threads that have not ended
  std::uint64_t start_time = 0;           // clock ticks after boot; with pid it names the process
  std::uint64_t user_ticks = 0;           // its own user time
  std::uint64_t kernel_ticks = 0;         // its own kernel time
  std::uint64_t reaped_user_ticks = 0;    // user time of the children it has reaped
  std::uint64_t reaped_kernel_ticks = 0;  // kernel time of the children it has reaped
};

// I/O system calls of a process (with the children it has reaped).
struct ProcessIo {
  std::uint64_t read_calls = 0;   // syscr
  std::uint64_t write_calls = 0;  // syscw
};

// Memory of a live process in KB; all 0 for one that has ended.
struct ProcessMemory {
  std::int64_t peak_resident_kb = 0;  // VmHWM: the most it ever held in memory
  std::int64_t anonymous_kb = 0;      // RssAnon: private memory held now
  std::int64_t swapped_kb = 0;        // VmSwap: private memory swapped out now
};

// What the calling process's reaped descendants used, as the kernel adds it
// up at each reaping (a child's total includes what it reaped itself).
struct ReapedUsage {
  std::int64_t user_time = 0;    // 100-ns units
  std::int64_t kernel_time = 0;  // 100-ns units
  std::uint64_t io_calls = 0;    // read and write system calls
};

// Parses the text of a stat file; false when it is not one. The command name
// may hold blanks and parentheses, so the fields are taken after the last ")".
bool ParseProcessStat(std::string_view text, ProcessStat* stat);

// Reads /proc/<pid>/stat; false when the process is gone or unreadable.
bool ReadProcessStat(pid_t pid, ProcessStat* stat);

// Every process below root (children, their children, ...), parents before
// their children: one pass over /proc finds the tree, and each member's stat
// is then read again in that order, so a parent's figures are always read
// before its children's; a member gone by then is left out. Ended but
// unreaped processes are included (state 'Z'). Every process of the
// machine is read, so nothing that lives below root is missed: the list
// for signalling and ending a tree.
std::vector<ProcessStat> ListDescendants(pid_t root);

// The /proc files that describe one process, one file read per call. This
// class reads the real /proc; a test derives from it to watch or fail the
// reads.
class ProcessFiles {
 public:
  // The files of a process, and of one of its threads, that are read here.
  enum class File { kStat, kIo, kStatus, kThreadIo, kThreadChildren };

  virtual ~ProcessFiles() = default;
  // Reads /proc/<pid>/stat; false when the process is gone or unreadable.
  virtual bool ReadStat(pid_t pid, ProcessStat* stat);
  // Reads /proc/<pid>/io; false when the process is gone or may not be read.
  virtual bool ReadIo(pid_t pid, ProcessIo* io);
  // Reads /proc/<pid>/task/<tid>/io: the calls of one thread alone.
  virtual bool ReadThreadIo(pid_t pid, pid_t tid, ProcessIo* io);
  // Reads /proc/<pid>/status; false when the process is gone.
  virtual bool ReadMemory(pid_t pid, ProcessMemory* memory);
  // The ids of the process's threads (/proc/<pid>/task); false when gone.
  virtual bool ListThreads(pid_t pid, std::vector<pid_t>* threads);
  // Appends the children that thread tid of process pid has started (or
  // been handed) and not yet reaped (/proc/<pid>/task/<tid>/children);
  // false when the thread is gone.
  virtual bool ReadChildren(pid_t pid, pid_t tid, std::vector<pid_t>* children);
  // Marks the start of another look at the same processes; a reader that
  // keeps files open between looks lets go of those the last look left
  // unread.
  virtual void NewRound() {}

 protected:
  // The whole text of one file (tid only for the thread's files); false
  // when it cannot be opened or read, as for a process that has ended.
  virtual bool ReadFile(pid_t pid, pid_t tid, File file, std::string* text);
};

// The file's path below /proc.
std::string ProcFilePath(pid_t pid, pid_t tid, ProcessFiles::File file);

// The real /proc.
ProcessFiles& SystemProcessFiles();

// Every process below root, parents before their children, each one's stat
// read after its parent's (see ListDescendants), zombies included. Only
// root and its descendants are read: the children files of each one's
// threads lead to the next. The kernel keeps those lists loosely while a
// process ends or is handed to a new parent, so one doing so may be
// missed: the walk serves figures, never the ending of a tree.
std::vector<ProcessStat> WalkDescendants(pid_t root, ProcessFiles& files = SystemProcessFiles());

// Reads /proc/<pid>/io; false when the process is gone or may not be read.
bool ReadProcessIo(pid_t pid, ProcessIo* io);

// Reads /proc/<pid>/status; false when the process is gone.
bool ReadProcessMemory(pid_t pid, ProcessMemory* memory);

// The calling process's reaped descendants' usage, its own files read
// through files (self: its pid); false when it could not be read whole.
bool ReadReapedUsage(ReapedUsage* usage, ProcessFiles& files = SystemProcessFiles(),
                     pid_t self = ::getpid());

// Reaps the ended child pid without waiting: its wait status and the peak
// resident size in KB of it or of any child it reaped itself (the kernel
// keeps that much of an ended process). false when pid is no ended child
// of the caller.
bool ReapChild(pid_t pid, int* wait_status, std::int64_t* peak_resident_kb);

// Clock ticks of the stat file in 100-ns units.
std::int64_t TicksToHundredNanoseconds(std::uint64_t ticks);

// Sends the signal to the process named by pid and start time, and never to
// a process that took the pid over since: 0, ESRCH when it is gone, or the
// errno of the failure.
int SignalProcess(const ProcessStat& process, int signal_number);

// Ends the process named by pid and start time together with every process
// below it, found through their parents whatever their process groups and
// sessions: the tree is stopped first, from the top down and again until
// no new member shows (so none can start another), then each member is
// killed, the deepest first, and the process itself last. SIGKILL ends
// stopped processes too. A process that took over the pid of a member is
// never signalled. 0, ESRCH when the process is gone (or its pid belongs to
// another), or the errno of the failure.
int EndProcessTree(const ProcessStat& root);

}  // namespace vx
