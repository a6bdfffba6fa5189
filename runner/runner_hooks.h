// The services a run calls for work that lies outside the run's own spine:
// the step environment, file conditions, the command block, usage figures,
// pictures, the step's job and its priority. Each is a narrow interface with
// the least the phases need, so that tests can run the phases over doubles.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace vx::runner {

struct RunState;

// The step's environment list, the run folder and %NAME% expansion.
class StepEnvironment {
 public:
  virtual ~StepEnvironment() = default;
  // Builds state.environment and state.run_folder from the record and its
  // SET entries; files of the run folder are read only when read_task_files.
  virtual void SetStepEnvironment(RunState& state, bool read_task_files) = 0;
  // Adds the entry name=value to the step's environment list.
  virtual void AddEnvironmentEntry(RunState& state, std::string_view name,
                                   std::string_view value) = 0;
  // The text with its %NAME% references replaced from the list.
  virtual std::string ExpandVariables(const RunState& state, std::string_view text, bool decipher,
                                      bool quote) = 0;
};

// The file conditions, evaluated before (mode 2) and after (mode 3) the step.
class FileConditions {
 public:
  virtual ~FileConditions() = default;
  // The condition lines for state.expanded_file_rc; may change
  // state.current_rc, and polls the pipe while it reads files.
  virtual std::string Evaluate(RunState& state, int mode) = 0;
};

// The command block: the step's command line and its internal commands.
class CommandBlock {
 public:
  virtual ~CommandBlock() = default;
  // The command line to run; internal commands are carried out only when
  // carry_out is set (never for an account that failed its logon).
  virtual std::string BuildCommandLine(RunState& state, std::string_view block, bool carry_out) = 0;
  // The command line as the step report shows it; carries out nothing.
  virtual std::string DisplayCommandLine(const RunState& state, std::string_view block) = 0;
};

// The step's usage as the answers and the step report carry it.
struct UsageFigures {
  std::int64_t kernel_time = 0;  // 100-ns units
  std::int64_t user_time = 0;    // 100-ns units
  std::int32_t peak_mem_kb = 0;
  std::int32_t mem_kb = 0;
  std::int64_t io_operations = 0;  // plain count
  std::int32_t process_count = 1;
};

// Measures the step's usage.
class UsageAccounting {
 public:
  virtual ~UsageAccounting() = default;
  // The figures of the step (and its job) now.
  virtual UsageFigures Measure(const RunState& state) = 0;
};

// Pictures of the step's windows.
class PictureCapture {
 public:
  virtual ~PictureCapture() = default;
  // Takes the final pictures (final) or a set on request.
  virtual void CaptureFinalPictures(RunState& state, bool final) = 0;
  // Looks for the trigger file after an answered command and acts on it.
  virtual void TestTriggerFile(RunState& state) = 0;
};

// The step's processes as one unit.
class StepJob {
 public:
  virtual ~StepJob() = default;
  // Begins watching for the processes of the step about to be started, so
  // that those it starts before Attach count too.
  virtual void WatchForStep() = 0;
  // The started step program becomes the job's first process.
  virtual void Attach(pid_t step_pid) = 0;
  // A descriptor that turns readable when the job has events to take; -1
  // for none.
  virtual int EventsFd() const = 0;
  // Takes the events that EventsFd announced.
  virtual void TakeEvents() = 0;
  // Suspends every process of the job; holds count, so each Suspend needs
  // its own Resume: 0, or the errno of the last failure.
  virtual int Suspend() = 0;
  // Undoes one Suspend, continuing the job when it was the last hold: 0,
  // or the errno of the last failure.
  virtual int Resume() = 0;
  // Ends every process of the job; safe to call when none is left.
  virtual void Terminate() = 0;
  // A process of the job (pid and start time) that the runner has reaped,
  // with the peak resident size (KB) the kernel kept of it, so that one
  // ending between two looks at the job still counts.
  virtual void NoteReaped(pid_t pid, std::uint64_t start_time, std::int64_t peak_kb) = 0;
};

// The step's CPU priority codes (class digit and level digit).
class StepPriority {
 public:
  virtual ~StepPriority() = default;
  // Gives the step's processes the priority code.
  virtual void SetPriority(pid_t step_pid, std::int32_t code) = 0;
  // The highest code among the step's processes, at least at_least.
  virtual std::int32_t GetPriority(pid_t step_pid, std::int32_t at_least) = 0;
  // Gives the runner itself the strongest scheduling a code gives, before
  // the step it must answer for, stop or end can outrank it.
  virtual void RaiseRunner() = 0;
};

// The services of one run; none may be null.
struct RunnerServices {
  const Clock* clock = nullptr;
  StepEnvironment* environment = nullptr;
  FileConditions* file_conditions = nullptr;
  CommandBlock* command_block = nullptr;
  UsageAccounting* usage = nullptr;
  PictureCapture* capture = nullptr;
  StepJob* job = nullptr;
  StepPriority* priority = nullptr;
};

// The run folder: UserFolder & TaskName & "/" & TaskID & "/"; empty when a
// field is empty or could lead out of the user's folder.
std::string RunFolderPath(const RunState& state);

// Environment without the task's variables yet: an empty list, the run
// folder, entries appended as given, texts left unexpanded.
class PlainEnvironment final : public StepEnvironment {
 public:
  void SetStepEnvironment(RunState& state, bool read_task_files) override;
  void AddEnvironmentEntry(RunState& state, std::string_view name, std::string_view value) override;
  std::string ExpandVariables(const RunState& state, std::string_view text, bool decipher,
                              bool quote) override;
};

}  // namespace vx::runner
