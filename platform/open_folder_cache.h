// The open folders of one walk over many paths below a queue root: each
// folder is opened once, through the open folder above it, and kept open
// while the walk goes on below it. At most a fixed number stay open; the one
// used longest ago is closed first and opened again when it is needed again.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/owned_fd.h"
#include "platform/queue_fs.h"

namespace vx {

class OpenFolderCache {
 public:
  // fs must outlive the cache; capacity is at least 1.
  OpenFolderCache(const QueueFs& fs, std::size_t capacity);

  // The open folder rel (a plain path below the root; "" is the root, an
  // O_PATH descriptor), valid until the next call; -1 with *status set
  // when it or a folder above it cannot be opened.
  int Open(std::string_view rel, FsStatus* status);
  // Closes every folder (the walk is over, or starts again).
  void Clear();

 private:
  struct Held {
    OwnedFd fd;
    std::list<std::string>::iterator use;  // the folder's place in uses_
  };

  const QueueFs& fs_;
  std::size_t capacity_;
  std::unordered_map<std::string, Held> held_;
  std::list<std::string> uses_;  // the open folders, the last used first
};

}  // namespace vx
