// The usage of the step's job, measured over its process tree each time an
// answer or the step report needs it.
//
// - Kernel and user time: what the runner's reaped children used since the
//   job was attached (the kernel adds a process's time, with what it had
//   reaped itself, to its reaper's at the reaping) plus each live process's
//   own time and that of the children it has reaped. A process's time is in
//   one place only: its own until reaped, its reaper's after.
// - I/O operations: read and write system calls, added up the same way.
// - PeakMemKB: the largest peak resident size of any one process: of live
//   ones as sampled, of those the runner reaped as the kernel kept it.
// - MemKB: the largest sum, over the samples, of the private memory (in
//   memory and swapped out) of the live processes, and never less than
//   PeakMemKB. Samples are taken once per answer, so a short peak of the
//   sum between two of them is missed.
// - ProcessCount: with a root runner, every process the job started, as the
//   kernel's fork events tell them. Otherwise the distinct processes seen by
//   the samples and the job's other walks, and every process the runner
//   reaps (orphans included); one that starts and ends between two samples
//   and is reaped by a parent inside the job is then missed.
//
// Every figure is the largest value measured so far, so a process that ends
// while it is being read, and is skipped, never makes a figure fall.
#pragma once

#include "runner/process_tree_job.h"
#include "runner/runner_hooks.h"

namespace vx::runner {

class JobAccounting final : public UsageAccounting {
 public:
  // Measures the given job, which must outlive this object.
  explicit JobAccounting(ProcessTreeJob& job) : job_(job) {}

  // The job's figures now; zeros and one process before the job has a step.
  UsageFigures Measure(const RunState& state) override;

 private:
  ProcessTreeJob& job_;
  pid_t measured_step_ = -1;  // the step the figures below belong to
  UsageFigures highest_;
};

}  // namespace vx::runner
