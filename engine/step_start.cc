/*
 * Turns a task's rows, the stored settings and the task's class into a start record and gets a
 * runner working on it. A start has two halves: PrepareStepStart claims the slot, marks the cells
 * and opens the report, then LaunchPreparedStart starts the runner; StartStep joins them with a
 * save of the queue in between. Both halves share a PreparedStart, whose flags tell UndoStart what
 * to put back when either one throws. Failures are thrown inside and reach the caller as false,
 * after a log entry. A new priority for a running task goes to its runner as a single command,
 * without a new record.
 */
#include "engine/step_start.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/path.h"
#include "platform/ascii.h"
#include "store/settings.h"
#include "store/task_rows.h"
#include "store/text_cipher.h"
#include "store/value_formats.h"
#include "store/vb_convert.h"
#include "store/vx_error.h"

namespace vx::engine {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLocalDomain = "$LOCALS$";
// In capitals because user names are compared with it after AsciiUpper.
constexpr std::string_view kLocalUser = "$LOCALUSER$";

std::string Description(const std::exception& error) {
  if (const auto* vx_error = dynamic_cast<const VxError*>(&error)) return vx_error->description();
  return error.what();
}

// The task's slot from its JobIndex cell; 0 when the task has no runner.
int JobIndexOf(const StepStartContext& ctx, std::string_view task_key) {
  const TaskRowReader task(ctx.tables, task_key);
  return task.HoldsSlot() ? task.Slot() : 0;
}

// One command to the slot's runner; throws with the link's failure.
void SendCommand(StepStartContext& ctx, int slot, const protocol::PipeCommand& command) {
  // Only the link's result is tested; what the runner put into its answer is not looked at.
  const LinkResult<Answer> answer = ctx.slots.link(slot).PipeExchange(command);
  if (!answer.ok()) {
    throw VxError(
        kErrDeviceIo, "PipeExchange",
        "Runner of slot " + std::to_string(slot) + ": " + DescribeLinkError(answer.error()));
  }
}

}  // namespace

// Splits the code's first two digits into class and level: 13 gives "BelowNormal 3", and 5 is
// padded to "05" and gives "Low 5". A first digit of 6 to 9 has no name, so 60 gives an empty
// text.
std::string GetPriorityText(std::int32_t code) {
  if (code < 0) return "";
  const std::string digits = FormatZeroPadded(code, 2);
  static constexpr std::string_view kNames[] = {"Low ",         "BelowNormal ", "Normal ",
                                                "AboveNormal ", "High ",        "RealTime "};
  const int priority_class = digits[0] - '0';
  if (priority_class < 0 || priority_class > 5) return "";
  return std::string(kNames[priority_class]) + digits[1];
}

// The server's cap is compared first; the class's cap counts only for a code within the server's.
// With server_max 22 and class_max 13, code 21 passes the first test and becomes 13, with a note
// that names "Class CPU Priority" and gives both codes in words. A code equal to its cap stays and
// has no note.
CappedValue CapPriority(std::int32_t code, std::int32_t server_max, std::int32_t class_max) {
  const auto lowered = [code](std::string_view cap_name, std::int32_t cap) {
    return CappedValue{cap, std::string(kCrLf) + "CPU Priority = " + GetPriorityText(code) + "!" +
                                std::string(kCrLf) + "Setting To Maximum " + std::string(cap_name) +
                                " (" + GetPriorityText(cap) + ")"};
  };
  if (code > server_max) return lowered("CPU Priority", server_max);
  if (code > class_max) return lowered("Class CPU Priority", class_max);
  return CappedValue{code, ""};
}

// Bounds the size from above only: 900 under a max of 600 becomes 600 with a note, while 600, 0 or
// a negative size comes back unchanged.
CappedValue CapBufferSize(std::int32_t size, std::int32_t max, std::string_view dimension) {
  if (size <= max) return CappedValue{size, ""};
  return CappedValue{max, std::string(kCrLf) + "Screen Buffer Size " + std::string(dimension) +
                              " = " + std::to_string(size) + "!" + std::string(kCrLf) +
                              "Setting To Maximum Screen Buffer Size (" + std::to_string(max) +
                              ")"};
}

StepStartSettings StoredStepStartSettings::ReadStepStartSettings() const {
  // The qualifier is needed: inside the class the member's name hides the free function of the
  // same name.
  return engine::ReadStepStartSettings(settings_);
}

StepStartSettings ReadStepStartSettings(const ServerSettings& settings) {
  const auto text = [&settings](std::string_view name, std::string_view dflt) {
    return settings.ReadServerSetting(kSectionServerSettings, name, dflt);
  };
  // The digits begin after the first character, so "P22" hands on "22". The length test below
  // keeps substr(1) from throwing on an empty text; a setting of one character or none hands on an
  // empty text.
  const std::string kqp = text("KqP", "P22");
  return StepStartSettings{
      .console_show_mode = NumberSetting<std::int16_t>::Read(text("ConsMode", "7"), ToInt16),
      .max_cpu_priority =
          NumberSetting<std::uint8_t>::Read(kqp.size() > 1 ? kqp.substr(1) : "", ToByte),
      .screen_buffer_size = NumberSetting<std::int32_t>::Read(text("SBS", "2048"), ToInt32),
      .max_step_file_kb = NumberSetting<std::int32_t>::Read(text("MSFS", "1024"), ToInt32),
      .max_log_size = NumberSetting<std::int32_t>::Read(text("MLS", "256"), ToInt32),
      .max_buffer_width = NumberSetting<std::int32_t>::Read(text("BufW", "600"), ToInt32),
      .max_buffer_height = NumberSetting<std::int32_t>::Read(text("BufH", "800"), ToInt32),
      .pictures_enabled = NumberSetting<std::uint8_t>::Read(text("CSEnabled", "1"), ToByte),
      .picture_delay_ms = NumberSetting<std::int32_t>::Read(text("CSTimeDelay", "200"), ToInt32),
  };
}

// Reads the rows without changing a cell, so a throw from here leaves nothing of its own to undo.
// Lowered values go into the record alone; the cells keep what was asked for.
BuiltStartRecord BuildStartRecord(const QueueTables& tables, std::string_view task_key,
                                  std::int32_t step_no, const StepStartSettings& settings,
                                  const ResourceClasses& classes, const std::string& queue_root,
                                  std::uint8_t os_kind) {
  const TaskRowReader task(tables, task_key);
  const StepRowReader step(tables, task_key, step_no);
  BuiltStartRecord built;
  protocol::StepStartRecord& r = built.record;
  r.task_id = task.Id();
  // queue_root must end with "/": "/q/", domain D and user u give "/q/D/u/". The path takes the
  // domain cell as stored; the replacement for an empty domain further down reaches only r.domain.
  r.user_folder = queue_root + task.Domain() + "/" + task.UserName() + "/";
  r.output_file = JoinPath(task.RunFolder(), "Step" + std::to_string(step_no) + ".txt");
  r.user_name = task.UserName();
  r.domain = task.Domain();
  if (r.domain.empty()) {
    r.domain = std::string(kLocalDomain);
    built.notes += std::string(kCrLf) + "Error: Domain is invalid.";
  }
  // Matches in any ASCII case. This only adds a note; PrepareStepStart repeats the test on the
  // finished record and refuses the start.
  if (AsciiUpper(r.user_name) == kLocalUser) {
    built.notes += std::string(kCrLf) + "Logon Failed. " + std::string(kLocalUser) +
                   " is not allowed to run on this server.";
  }
  // The copy stops at the shorter of the two lengths: a longer text is cut at the field's end, and
  // a shorter one leaves the remaining bytes as the record was created.
  const std::string block = HexToText(task.PasswordHex());
  std::copy_n(block.begin(), std::min(block.size(), r.password_block.size()),
              r.password_block.begin());
  r.task_name = task.Name();
  r.task_no = task.IdNumber();
  r.rep_cnt = task.RepCnt();
  r.step_no = step_no;
  r.show_mode = settings.console_show_mode.value();
  r.sub_time = task.SubTime();

  const std::int32_t cpu = task.CpuPriority();
  const std::int32_t server_max = settings.max_cpu_priority.value();
  const std::int32_t class_max =
      classes.table[GetClassIndex(classes, task.Class())].max_cpu_priority;
  const CappedValue priority = CapPriority(cpu, server_max, class_max);
  r.cpu_priority = priority.value;
  built.notes += priority.note;

  r.sbs = settings.screen_buffer_size.value();
  // Multiplied in 64 bits so that the range test sees the true product: 2097151 KB gives
  // 2147482624 and fits the record's 32-bit field, 2097152 KB gives 2147483648 and does not.
  const std::int64_t msfs = std::int64_t{settings.max_step_file_kb.value()} * 1024;
  if (msfs > std::numeric_limits<std::int32_t>::max() ||
      msfs < std::numeric_limits<std::int32_t>::min()) {
    ThrowOverflow("MSFS");
  }
  r.msfs = static_cast<std::int32_t>(msfs);
  r.mls = settings.max_log_size.value();
  r.max_rc = task.MaxRc();
  r.job_rc = task.JobRc();
  r.command_text = step.Command();
  r.work_dir = step.WorkDir();
  r.environ_text = step.Environment();
  r.file_rc_text = step.FileRc();
  r.min_rc = step.MinRc();
  r.step_max_rc = step.MaxRc();

  const CappedValue width =
      CapBufferSize(step.BufferWidth(), settings.max_buffer_width.value(), "Width");
  const CappedValue height =
      CapBufferSize(step.BufferHeight(), settings.max_buffer_height.value(), "Height");
  r.buff_width = width.value;
  r.buff_height = height.value;
  built.notes += width.note + height.note;

  r.os_kind = os_kind;
  // -1 tells the runner of no picture delay when pictures are off. The delay setting is asked for
  // its value only when they are on.
  r.cs_time_delay = settings.pictures_enabled.value() == 1 ? settings.picture_delay_ms.value() : -1;
  return built;
}

namespace {

// Puts back what the prepared part of a start did and logs why it failed:
// a slot nobody releases would stay taken until the server ends, and a step
// shown running would never end.
void UndoStart(StepStartContext& ctx, const PreparedStart& start, const std::exception& error) {
  // For a later step of a run no slot was claimed, no report opened and no old status kept, so
  // only the step's status and CurStep go back; slot and report stay with the run.
  StepRow step(ctx.tables, start.task_key, start.step_no);
  TaskRow task(ctx.tables, start.task_key);
  // The report is closed first, while the slot it belongs to is still held.
  if (start.report_opened) ctx.services.reports->CloseActiveReport(start.slot);
  if (start.step_marked) {
    step.SetStatus(kStepPending);
    task.RestoreCurStep(start.old_cur_step);
  }
  if (start.claimed) {
    // The cancel state is emptied before the release, so that the slot is handed back without
    // traces of this task.
    ctx.slots.cancel_state(start.slot) = CancelState{};
    ctx.slots.ReleaseTaskIndex(start.slot);
    task.ClearSlot();
  }
  // old_status is filled only for a first step, just before the change to running; while it is
  // empty there is no status to put back.
  if (!start.old_status.empty()) task.SetStatus(start.old_status);
  ctx.services.log->Log("Error occurred while executing the step (" + step.key() + ")!\n" +
                        Description(error));
}

}  // namespace

// Sets a flag in *start after the actions that need undoing, which is how the catch block knows
// how far the start came. After true the caller must go on to LaunchPreparedStart with *start:
// until then the task is shown running and, on a first step, holds a slot without a runner.
bool PrepareStepStart(StepStartContext& ctx, std::string_view task_key, int* slot,
                      std::int32_t step_no, bool first, PreparedStart* start) {
  *start = PreparedStart{};
  start->task_key = std::string(task_key);
  start->step_no = step_no;
  start->first = first;
  try {
    TaskRow task(ctx.tables, task_key);
    // Read before SetCurStep overwrites it; UndoStart puts this text back.
    start->old_cur_step = task.CurStepText();
    // Finds an index without taking it. The claim follows once the record is built, so an
    // unreadable cell or setting fails with no slot to release.
    if (first && !ctx.slots.AllocateTaskIndex(slot)) {
      throw VxError(kErrInvalidArgument, "StartStep", "No Task Index Available.");
    }
    start->slot = *slot;
    BuiltStartRecord built = BuildStartRecord(
        ctx.tables, task_key, step_no, ctx.services.settings->ReadStepStartSettings(), ctx.classes,
        ctx.services.location->QueueRootPath(), ctx.os_kind);
    // Submission refuses this account; only an edited database brings it
    // here, and a step the server refuses must not run all the same.
    if (AsciiUpper(built.record.user_name) == kLocalUser) {
      throw VxError(
          kErrInvalidArgument, "StartStep",
          "Logon Failed. " + std::string(kLocalUser) + " is not allowed to run on this server.");
    }
    if (first) {
      // When the index was taken in the meantime, claimed stays false and UndoStart leaves the
      // slot to its holder.
      if (!ctx.slots.ClaimTaskIndex(*slot)) {
        throw VxError(kErrInvalidArgument, "StartStep", "Task Index Already Taken.");
      }
      start->claimed = true;
    }
    // Everything that can fail here comes before the runner, so that a
    // failed start never leaves a runner behind.
    task.SetCurStep(step_no);
    StepRow(ctx.tables, task_key, step_no).SetStatus(kStepRunning);
    start->step_marked = true;
    if (first) {
      task.SetSlot(*slot);
      // Kept before the change is tried, so that UndoStart can also put the status back after a
      // change that failed.
      start->old_status = task.Status();
      if (!ctx.services.status->ChangeTaskStatus(task_key, start->old_status, kStatusRunning)) {
        throw VxError(kErrDeviceIo, "ChangeTaskStatus", "The task could not be marked running.");
      }
      // Replaces whatever an earlier run left in the slot, so that an old cancel does not pass to
      // this task.
      ctx.slots.cancel_state(*slot) =
          CancelState{.cancelling = false, .deadline = ctx.clock.Now(), .unit_limit = 0};
    }
    // Done for later steps too, unlike the report, which is opened once for the whole run.
    if (!ctx.services.preparation->PrepareTaskFolders(task_key)) {
      throw VxError(kErrPathFileAccess, "PrepareTaskFolders",
                    "The task's folders could not be made.");
    }
    if (first) {
      if (!ctx.services.opener->OpenActiveReport(*slot, task_key)) {
        throw VxError(kErrPathFileAccess, "OpenActiveReport",
                      "The active report could not be opened.");
      }
      start->report_opened = true;
    }
    // Must follow the opening above, since the events go into the slot's active report. Notes on
    // lowered values follow as a "Data" event and do not stop the start.
    ctx.services.reports->WriteRunEvent(task_key, "Running", "", step_no, *slot);
    if (!built.notes.empty())
      ctx.services.reports->WriteRunEvent(task_key, "Data", built.notes, 0, *slot);
    // Moved last, so *start holds a filled record only when this returns true.
    start->record = std::move(built.record);
    return true;
  } catch (const std::exception& error) {
    UndoStart(ctx, *start, error);
    return false;
  }
}

// Takes only a start for which PrepareStepStart gave true, as the slot and the record come from
// there. A runner that cannot be started leads to the same UndoStart as a failed preparation, so
// the step is pending again.
bool LaunchPreparedStart(StepStartContext& ctx, const PreparedStart& start) {
  try {
    const LinkResult<protocol::StepStartReply> started =
        ctx.slots.link(start.slot).StartJobRunner(ctx.launch, start.record);
    if (!started.ok()) {
      throw VxError(kErrDeviceIo, "StartJobRunner",
                    "The runner could not be started: " + DescribeLinkError(started.error()));
    }
    ctx.services.reports->CopySlotFileToReport(start.slot, start.task_key);
    return true;
  } catch (const std::exception& error) {
    UndoStart(ctx, start, error);
    return false;
  }
}

bool StartStep(StepStartContext& ctx, std::string_view task_key, int* slot, std::int32_t step_no,
               bool first) {
  // Later steps go straight from one half to the other. On a first step the save's result is
  // ignored: a queue that could not be saved does not keep the runner from starting.
  PreparedStart start;
  if (!PrepareStepStart(ctx, task_key, slot, step_no, first, &start)) return false;
  // The queue records the run before its runner exists: a server killed
  // from here on finds the task running at its restart and ends it as
  // unfinished, instead of starting it a second time.
  if (first && ctx.services.save != nullptr) (void)ctx.services.save->SaveQueueDatabase();
  return LaunchPreparedStart(ctx, start);
}

bool SetRunningTaskPriority(StepStartContext& ctx, std::string_view task_key,
                            std::int32_t priority) {
  try {
    // The cell keeps the operator's choice whatever becomes of the command;
    // the next step start caps it again.
    TaskRow(ctx.tables, task_key).SetCpuPriority(priority);
    const int slot = JobIndexOf(ctx, task_key);
    // Unlike a step start, no cap: the operator is the server's
    // administrator, whose choice stands above KqP and the class's CPUP.
    if (slot != 0) SendCommand(ctx, slot, protocol::MakePriorityCommand(priority));
    // Also reached for a task without a runner, where storing the code was all there was to do.
    return true;
  } catch (const std::exception& error) {
    ctx.services.log->Log("Error occurred while setting the task priority (" +
                          std::string(task_key) + ")!\n" + Description(error));
    return false;
  }
}

// The phrases are made to follow a colon, as in SendCommand's "Runner of slot 3: no answer in
// time".
std::string DescribeLinkError(LinkError error) {
  switch (error) {
    case LinkError::kNotStarted:
      return "the runner process could not be created";
    case LinkError::kTimeout:
      return "no answer in time";
    case LinkError::kBroken:
      return "the runner has ended";
    case LinkError::kHung:
      return "the runner did not answer within its deadline and was ended";
    case LinkError::kProtocol:
      return "the runner broke the protocol";
  }
  // Reached only by a value that has no case above.
  return "unknown link failure";
}

}  // namespace vx::engine
