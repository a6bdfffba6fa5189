// Starting one step of a task in a runner slot, and the commands the server
// sends to the runner of a running step for diagnostics and a new CPU
// priority (pause and resume belong to task control).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine_services.h"
#include "engine/runner_process.h"
#include "engine/runner_slots.h"
#include "protocol/pipe_records.h"
#include "store/number_setting.h"
#include "store/queue_tables.h"
#include "store/resource_classes.h"

namespace vx::engine {

// The display name of a priority code: class name, a blank, the level digit
// ("Normal 2" for 22); empty when the class digit is not 0 to 5.
std::string GetPriorityText(std::int32_t code);

// A value after a cap, with the note that tells of the lowering ("" when the
// value was within the cap).
struct CappedValue {
  std::int32_t value = 0;
  std::string note;
};

// The step's priority code under the server's cap, or else under the class's.
CappedValue CapPriority(std::int32_t code, std::int32_t server_max, std::int32_t class_max);
// A console buffer size under its cap; dimension is "Width" or "Height".
CappedValue CapBufferSize(std::int32_t size, std::int32_t max, std::string_view dimension);

// The server settings a step start reads (their names in brackets). A text
// that is no number in its type fails the start that uses the value.
struct StepStartSettings {
  NumberSetting<std::int16_t> console_show_mode = 7;  // [ConsMode]
  // The highest CPU priority code of a step: the digits of [KqP] after its
  // first character ("P22").
  NumberSetting<std::uint8_t> max_cpu_priority = 22;
  NumberSetting<std::int32_t> screen_buffer_size = 2048;  // [SBS]
  NumberSetting<std::int32_t> max_step_file_kb = 1024;    // [MSFS], KB
  NumberSetting<std::int32_t> max_log_size = 256;         // [MLS]
  NumberSetting<std::int32_t> max_buffer_width = 600;     // [BufW]
  NumberSetting<std::int32_t> max_buffer_height = 800;    // [BufH]
  NumberSetting<std::uint8_t> pictures_enabled = 1;       // [CSEnabled]: 1 takes pictures
  NumberSetting<std::int32_t> picture_delay_ms = 200;     // [CSTimeDelay]
};
// The settings as the server's settings store holds them now, read at each
// step start so that a changed setting counts from the next one.
StepStartSettings ReadStepStartSettings(const ServerSettings& settings);

// Where a step start's settings come from.
class StepStartSettingsReader {
 public:
  virtual ~StepStartSettingsReader() = default;
  // The settings now.
  virtual StepStartSettings ReadStepStartSettings() const = 0;
};

// The settings in the server's settings store (ReadStepStartSettings).
class StoredStepStartSettings final : public StepStartSettingsReader {
 public:
  explicit StoredStepStartSettings(ServerSettings settings) : settings_(settings) {}
  StepStartSettings ReadStepStartSettings() const override;

 private:
  ServerSettings settings_;
};

// The start record of a step and the notes on what was lowered or doubted
// (each beginning with CR LF). Raises VxError when a cell or setting does
// not read as it must.
struct BuiltStartRecord {
  protocol::StepStartRecord record;
  std::string notes;
};
BuiltStartRecord BuildStartRecord(const QueueTables& tables, std::string_view task_key,
                                  std::int32_t step_no, const StepStartSettings& settings,
                                  const ResourceClasses& classes, const std::string& queue_root,
                                  std::uint8_t os_kind);

// The task's run-folder files, status changes and the queue's save that a
// step start sets off; each gives false after a failure it has logged.
struct StepStartServices {
  const StepStartSettingsReader* settings = nullptr;
  const QueueLocation* location = nullptr;
  // Sets the task's status through the task control (stamps, info file).
  TaskStatusChange* status = nullptr;
  TaskFolderPreparation* preparation = nullptr;
  ActiveReportOpener* opener = nullptr;
  // The step events ("Running", "Data") into the slot's active report.
  RunReports* reports = nullptr;
  // Saves the queue database: a run's first step is saved as running before
  // its runner starts. Null: nothing is saved.
  QueueSave* save = nullptr;
  ServerLog* log = nullptr;
};

// What a step start and the runner commands work on.
struct StepStartContext {
  QueueTables& tables;
  RunnerSlots& slots;
  RunnerLaunch launch;
  const ResourceClasses& classes;
  const Clock& clock;  // whole seconds
  std::uint8_t os_kind = 6;
  StepStartServices services;
};

// Starts step step_no of the task. When first, finds and claims a slot into
// *slot; else *slot is the task's own. A first step is saved as running
// before its runner starts. False after a logged failure, and then nothing
// this call claimed or started is left behind: the caller ends the run as
// failed.
bool StartStep(StepStartContext& ctx, std::string_view task_key, int* slot, std::int32_t step_no,
               bool first);

// A step start taken up to its runner: the slot claimed, the cells, folders
// and report written; and what a failed start puts back.
struct PreparedStart {
  std::string task_key;
  std::int32_t step_no = 0;
  int slot = 0;
  bool first = false;
  protocol::StepStartRecord record;
  bool claimed = false;        // this start claimed the slot
  bool step_marked = false;    // CurStep and the step's status were set
  bool report_opened = false;  // this start opened the active report
  std::string old_status;      // the task's status before a first step
  std::string old_cur_step;
};

// StartStep without its save and its runner, so that the dispatch can save
// once for all the runs it starts in a tick. False after a logged failure
// that left nothing behind.
bool PrepareStepStart(StepStartContext& ctx, std::string_view task_key, int* slot,
                      std::int32_t step_no, bool first, PreparedStart* start);
// Starts the runner of a prepared start; false after a logged failure that
// put back everything the start had done.
bool LaunchPreparedStart(StepStartContext& ctx, const PreparedStart& start);

// Stores the new priority as the task's CPU code, also when what follows
// fails, then sends it unchanged to the task's runner (when it has one):
// only a step start caps it. False after a logged failure.
bool SetRunningTaskPriority(StepStartContext& ctx, std::string_view task_key,
                            std::int32_t priority);

// The server log's words for a link failure.
std::string DescribeLinkError(LinkError error);

}  // namespace vx::engine
