// What the engine tells whoever shows the queue when the queue changed: the
// engine announces, the window decides how to show it again. Nothing in the
// engine knows there is a window.
#pragma once

namespace vx::engine {

// What a change of the queue touched.
enum class QueueChange {
  kTaskList,    // tasks came, went or changed status: the tree and the lists are rebuilt
  kTaskRows,    // cells of listed tasks changed in place: the lists are shown again
  kQueueState,  // the queue started or stopped: its commands and the status bar
};

// Told of every change of the queue, in the order the engine makes them.
class QueueWatcher {
 public:
  virtual ~QueueWatcher() = default;
  // The queue changed as what says; called on the engine's thread.
  virtual void QueueChanged(QueueChange what) = 0;
};

}  // namespace vx::engine
