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
// All are called on the engine's thread.
class QueueWatcher {
 public:
  virtual ~QueueWatcher() = default;
  // The queue changed as what says.
  virtual void QueueChanged(QueueChange what) = 0;
  // A load emptied the task and step tables (before it reads them, and
  // again after it failed): lists of their rows drop them.
  virtual void TablesEmptied() {}
  // The queue is being saved, or the server is asked to close: what is kept
  // beside the queue (the column widths of the lists shown) is stored now.
  virtual void QueueSaving() {}
};

}  // namespace vx::engine
