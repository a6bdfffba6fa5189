// Group commit of QueueFs: the writes of a sync batch leave their files open
// and their folders noted, and the commit syncs all of them in one pass.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/beneath.h"
#include "platform/queue_fs.h"

namespace vx {
namespace {

// The folder that holds rel's name; "" for a name in the root.
std::string_view ParentOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

void QueueFs::BeginSyncBatch() {
  if (!batch_) batch_.emplace();
}

void QueueFs::NoteParent(std::string_view rel) { batch_->folders.emplace(ParentOf(rel)); }

void QueueFs::NoteFile(std::string_view rel, OwnedFd fd) {
  if (batch_->files.size() >= kMaxBatchFiles) {
    FsStatus synced = SyncBatchFiles();
    if (batch_->failure.ok()) batch_->failure = std::move(synced);
  }
  NoteParent(rel);
  // A newer file of the same name replaced the older one, which no longer
  // needs to last.
  batch_->files.insert_or_assign(std::string(rel), std::move(fd));
}

FsStatus QueueFs::SyncBatchFiles() {
  FsStatus first;
  for (auto& [rel, fd] : batch_->files) {
    FsStatus status;
    if (::fsync(fd.get()) != 0) {
      status = Failure(errno, "sync", rel);
    } else if (::close(fd.release()) != 0) {
      // A failed close can be a lost write.
      status = Failure(errno, "sync", rel);
    }
    if (first.ok()) first = std::move(status);
  }
  batch_->files.clear();
  return first;
}

FsStatus QueueFs::CommitSyncBatch() {
  if (!batch_) return {};
  FsStatus first = std::move(batch_->failure);
  FsStatus files = SyncBatchFiles();
  if (first.ok()) first = std::move(files);
  // The folders after their files: a name made durable names a whole file.
  for (const std::string& rel : batch_->folders) {
    OwnedFd dir(OpenBeneath(root_.get(), rel, O_RDONLY | O_DIRECTORY));
    FsStatus status;
    if (!dir) {
      // A folder removed since (a failed submission's run folder) holds
      // nothing that has to last.
      if (errno != ENOENT) status = Failure(errno, "sync folder", rel);
    } else if (::fsync(dir.get()) != 0) {
      status = Failure(errno, "sync folder", rel);
    }
    if (first.ok()) first = std::move(status);
  }
  batch_.reset();
  return first;
}

}  // namespace vx
