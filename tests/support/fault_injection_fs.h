// A QueueFs that asks a fault plan before each step that changes the file
// system, for tests that make any single step fail or stop the process
// there. Reads and inspections pass unasked.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "platform/path.h"
#include "platform/queue_fs.h"

namespace vx::testing {

class FaultInjectionFs : public QueueFs {
 public:
  // Decides one step before it runs: 0 lets it go ahead, an errno fails it
  // with that errno. Called with the step's name ("open", "write", "fsync",
  // "rename", "link", "unlink", "replace" for a whole ReplaceFile, "batch sync"
  // for the commit of a sync batch) and the path it changes, below the root
  // ("" for a batch).
  using Plan = std::function<int(std::string_view step, std::string_view rel)>;

  // Takes over the opened base; with no plan every step goes ahead.
  explicit FaultInjectionFs(QueueFs base) : QueueFs(std::move(base)) {}

  // Replaces the plan; an empty one lets every step go ahead.
  void SetPlan(Plan plan) { plan_ = std::move(plan); }

  FsStatus CreateFile(std::string_view rel, mode_t mode, OwnedFd* fd) override {
    if (FsStatus s = Ask("open", rel); !s.ok()) return s;
    return QueueFs::CreateFile(rel, mode, fd);
  }
  FsStatus WriteToFile(int fd, std::string_view rel, std::string_view bytes) override {
    if (FsStatus s = Ask("write", rel); !s.ok()) return s;
    return QueueFs::WriteToFile(fd, rel, bytes);
  }
  std::future<FsStatus> StartFileSync(int fd, std::string_view rel) override {
    if (FsStatus s = Ask("fsync", rel); !s.ok()) {
      std::promise<FsStatus> failed;
      failed.set_value(std::move(s));
      return failed.get_future();
    }
    return QueueFs::StartFileSync(fd, rel);
  }
  FsStatus SyncFolder(std::string_view rel) override {
    if (FsStatus s = Ask("fsync", rel); !s.ok()) return s;
    return QueueFs::SyncFolder(rel);
  }
  FsStatus Rename(std::string_view from_rel, std::string_view to_rel) override {
    if (FsStatus s = Ask("rename", from_rel); !s.ok()) return s;
    return QueueFs::Rename(from_rel, to_rel);
  }
  FsStatus Link(std::string_view from_rel, std::string_view to_rel) override {
    if (FsStatus s = Ask("link", to_rel); !s.ok()) return s;
    return QueueFs::Link(from_rel, to_rel);
  }
  FsStatus Remove(std::string_view rel) override {
    if (FsStatus s = Ask("unlink", rel); !s.ok()) return s;
    return QueueFs::Remove(rel);
  }
  FsStatus ReplaceFile(std::string_view rel, std::string_view bytes, mode_t mode,
                       const BeforeRename& before_rename = {}) override {
    if (FsStatus s = Ask("replace", rel); !s.ok()) return s;
    return QueueFs::ReplaceFile(rel, bytes, mode, before_rename);
  }
  // The batch is synced all the same; the step fails its outcome, as a
  // sync that reports a lost write.
  FsStatus CommitSyncBatch() override {
    FsStatus synced = QueueFs::CommitSyncBatch();
    if (FsStatus s = Ask("batch sync", ""); !s.ok()) return s;
    return synced;
  }

 private:
  FsStatus Ask(std::string_view step, std::string_view rel) const {
    const int error = plan_ ? plan_(step, rel) : 0;
    if (error == 0) return {};
    return {error, std::string(step) + " \"" + JoinPath(root_path(), rel) + "\": injected fault"};
  }

  Plan plan_;
};

// A QueueFs opened on root; a closed one when root cannot be opened.
inline QueueFs OpenedQueueFs(std::string_view root) {
  QueueFs fs;
  (void)QueueFs::Open(root, &fs);
  return fs;
}

// A plan that fails the one step named, on the one path, with err.
inline FaultInjectionFs::Plan FailStep(std::string step, std::string rel, int err) {
  return [step = std::move(step), rel = std::move(rel), err](
             std::string_view s, std::string_view r) { return s == step && r == rel ? err : 0; };
}

}  // namespace vx::testing
