/*
 * Resolves a folder path by opening its parent first, recursively up to the root descriptor, and
 * records each opened folder in a map whose entries point into a recency list, so both containers
 * must change together.
 */
#include "platform/open_folder_cache.h"

#include <algorithm>
#include <utility>

#include "platform/beneath.h"

namespace vx {

OpenFolderCache::OpenFolderCache(const QueueFs& fs, std::size_t capacity)
    : fs_(fs), capacity_(std::max<std::size_t>(capacity, 1)) {}

int OpenFolderCache::Open(std::string_view rel, FsStatus* status) {
  if (IsRootPath(rel)) return fs_.root_fd();
  const std::string key(rel);
  if (auto found = held_.find(key); found != held_.end()) {
    // Splicing moves the list node without invalidating the iterator stored in the entry.
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.fd.get();
  }
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent_rel =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const int parent = Open(parent_rel, status);
  if (parent < 0) return -1;
  OwnedFd fd;
  *status = fs_.OpenFolderAt(parent, parent_rel, name, &fd);
  if (!status->ok()) return -1;
  // The parent was used just now, so the folder closed to make room is
  // never the one this folder is opened below.
  if (held_.size() >= capacity_) {
    // The map entry goes first: its key is read from the list's last node, which pop_back
    // destroys.
    held_.erase(uses_.back());
    uses_.pop_back();
  }
  uses_.push_front(key);
  // Read before the move below, which leaves fd holding -1.
  const int opened = fd.get();
  held_.emplace(key, Held{std::move(fd), uses_.begin()});
  return opened;
}

void OpenFolderCache::Clear() {
  held_.clear();
  uses_.clear();
}

}  // namespace vx
