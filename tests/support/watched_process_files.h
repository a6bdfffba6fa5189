// A reader of the /proc files that notes every process whose files it
// reads, and fails the reads of the processes it is told to, for the tests
// of what a walk over a process tree reads.
#pragma once

#include <sys/types.h>

#include <set>
#include <vector>

#include "platform/process_tree.h"

namespace vx::testing {

// Counts every process whose files are read, and fails the reads named.
class WatchedProcessFiles final : public ProcessFiles {
 public:
  bool ReadStat(pid_t pid, ProcessStat* stat) override {
    read_.insert(pid);
    ++stat_reads_;
    if (unreadable_.contains(pid) || !ProcessFiles::ReadStat(pid, stat)) return false;
    if (foreign_.contains(pid)) stat->ppid = 1;  // its pid now another's
    return true;
  }
  bool ReadIo(pid_t pid, ProcessIo* io) override {
    read_.insert(pid);
    return ProcessFiles::ReadIo(pid, io);
  }
  bool ReadMemory(pid_t pid, ProcessMemory* memory) override {
    read_.insert(pid);
    return ProcessFiles::ReadMemory(pid, memory);
  }
  bool ListThreads(pid_t pid, std::vector<pid_t>* threads) override {
    read_.insert(pid);
    return ProcessFiles::ListThreads(pid, threads);
  }
  bool ReadChildren(pid_t pid, pid_t tid, std::vector<pid_t>* children) override {
    read_.insert(pid);
    return ProcessFiles::ReadChildren(pid, tid, children);
  }

  // The stat read of pid fails, as for a process that has ended.
  void MakeUnreadable(pid_t pid) { unreadable_.insert(pid); }
  // The stat of pid names another parent, as for a pid taken over.
  void MakeForeign(pid_t pid) { foreign_.insert(pid); }
  // Every process read so far.
  const std::set<pid_t>& read() const { return read_; }
  // The stat files read so far.
  int stat_reads() const { return stat_reads_; }

 private:
  std::set<pid_t> read_;
  std::set<pid_t> unreadable_;
  std::set<pid_t> foreign_;
  int stat_reads_ = 0;
};

}  // namespace vx::testing
