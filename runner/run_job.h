// The whole run of one step: the start exchange, the console and logon, the
// return-code rule, the step program and the command loop, the final answers
// and the cleanup.
#pragma once

#include "platform/kept_process_files.h"
#include "runner/command_block.h"
#include "runner/file_checks.h"
#include "runner/job_accounting.h"
#include "runner/job_priority.h"
#include "runner/process_tree_job.h"
#include "runner/runner_hooks.h"
#include "runner/step_environment.h"
#include "runner/window_capture.h"

namespace vx::runner {

// Runs one step over the server's pipe: commands and texts arrive on
// command_fd, answers leave on answer_fd. Both descriptors belong to the run
// and are closed by it; keys are what it deciphers with. Returns when the
// run has ended; the caller exits.
void RunJob(int command_fd, int answer_fd, RunnerServices& services, const RunnerKeys& keys);

// The services a run uses by default.
class StandardServices {
 public:
  // clock: the runner's clock, which must outlive the services.
  explicit StandardServices(const Clock& clock);
  // The services, valid as long as this object lives.
  RunnerServices& services() { return services_; }

 private:
  TaskEnvironment environment_;
  TaskFileConditions file_conditions_{environment_};
  CupsPrinterSource printers_;
  StepCommandBlock command_block_{environment_, printers_};
  // The step's /proc files stay open from one status answer to the next.
  KeptProcessFiles process_files_;
  ProcessTreeJob job_{process_files_};
  JobAccounting usage_{job_};
  WindowPictures capture_{job_};
  JobPriority priority_;
  RunnerServices services_;
};

}  // namespace vx::runner
