// The /proc files of a few processes read again and again, as a runner reads
// its step's at every status answer. Each file stays open between reads and
// is read again from its start, which costs a fraction of opening it by its
// path. An open /proc file stays bound to the process it was opened for: once
// that process has ended it reads as gone, even when its pid has been given
// to another, and the file is then opened afresh by its path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/process_tree.h"

namespace vx {

class KeptProcessFiles final : public ProcessFiles {
 public:
  // Enough for the files of a step of a few dozen processes; the files of
  // any process beyond are read by their paths and closed again.
  static constexpr std::size_t kMostKeptFiles = 256;

  explicit KeptProcessFiles(std::size_t most_kept = kMostKeptFiles) : most_kept_(most_kept) {}

  // Lists the threads through the process's task folder, kept open too.
  bool ListThreads(pid_t pid, std::vector<pid_t>* threads) override;
  // Closes the files the last round left unread: their processes have
  // ended or left the tree.
  void NewRound() override;

  // How many files are open now.
  std::size_t kept() const { return files_.size(); }

 protected:
  bool ReadFile(pid_t pid, pid_t tid, File file, std::string* text) override;

 private:
  // A file of a process or thread; kTaskFolder stands for its task folder.
  struct Key {
    pid_t pid;
    pid_t tid;
    int file;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Kept {
    OwnedFd fd;
    bool read_this_round = true;
  };
  static constexpr int kTaskFolder = -1;

  // Reads through the file kept for key, or else through the file opened by
  // the path that path_of gives (then kept while there is room); read_again
  // reads an open file from its start and says whether that worked.
  template <typename PathOf, typename Read>
  bool ReadKept(const Key& key, PathOf path_of, int open_flags, Read read_again);

  std::size_t most_kept_;
  std::unordered_map<Key, Kept, KeyHash> files_;
};

}  // namespace vx
