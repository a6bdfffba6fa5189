// The services that several engine modules call: the server log, the
// server settings, the status change of a task, the report files of a run,
// the queue's save and its view. Each is a narrow interface so that tests
// can put doubles in its place; the queue server implements them over its
// parts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/server_log.h"
#include "store/settings.h"

namespace vx::engine {

enum class LinkError;

// Where the engine's failures and notices are written.
class ServerLog {
 public:
  virtual ~ServerLog() = default;
  // Writes one entry.
  virtual void Log(std::string_view message) = 0;
};

// Holding the server log's entries back while one piece of work runs, so
// that its caller can tell them with its own outcome.
class ServerLogHold {
 public:
  virtual ~ServerLogHold() = default;
  // From now on every entry, whichever part of the server writes it, is put
  // into *held (its message) instead of the log; null ends the hold.
  virtual void HoldEntriesIn(std::vector<std::string>* held) = 0;
};

// The server log file.
class ServerLogFile final : public ServerLog, public ServerLogHold {
 public:
  // Writes through file, which must outlive this.
  explicit ServerLogFile(ServerLogWriter& file) : file_(file) {}
  void Log(std::string_view message) override;
  void HoldEntriesIn(std::vector<std::string>* held) override;

 private:
  ServerLogWriter& file_;
};

// The values of section ServerSettings.
class ServerSettingsReader {
 public:
  virtual ~ServerSettingsReader() = default;
  // The value of name as text, or dflt when it is missing.
  virtual std::string ReadServerSetting(std::string_view name, std::string_view dflt) const = 0;
};

// Section ServerSettings of the server's settings store.
class StoredServerSettings final : public ServerSettingsReader {
 public:
  explicit StoredServerSettings(ServerSettings settings) : settings_(settings) {}
  std::string ReadServerSetting(std::string_view name, std::string_view dflt) const override;

 private:
  ServerSettings settings_;
};

// Section ServerSettings as it stood at one read of the settings store.
class SnapshotServerSettings final : public ServerSettingsReader {
 public:
  // Reads the section of settings once.
  explicit SnapshotServerSettings(const ServerSettings& settings)
      : snapshot_(settings, kSectionServerSettings) {}
  std::string ReadServerSetting(std::string_view name, std::string_view dflt) const override;

 private:
  ServerSettingsSnapshot snapshot_;
};

// The one status change of a task, through task control.
class TaskStatusChange {
 public:
  virtual ~TaskStatusChange() = default;
  // Sets the task's status (stamps, info file); false after a logged failure.
  virtual bool ChangeTaskStatus(std::string_view task_key, std::string_view from,
                                std::string_view to) = 0;
};

// The report files of a running task.
class RunReports {
 public:
  virtual ~RunReports() = default;
  // Writes a report event: a task event when step_no is 0, else one of that
  // step; into the task report when slot < 0, else into the slot's active
  // report.
  virtual void WriteRunEvent(std::string_view task_key, std::string_view event,
                             std::string_view text, std::int32_t step_no, int slot) = 0;
  // Rewrites the task report from the slot's active report.
  virtual void CopySlotFileToReport(int slot, std::string_view task_key) = 0;
  // Closes the slot's active report.
  virtual void CloseActiveReport(int slot) = 0;
};

// The opening of a slot's active report.
class ActiveReportOpener {
 public:
  virtual ~ActiveReportOpener() = default;
  // Opens the slot's active report as a copy of the task report; false
  // after a logged failure.
  virtual bool OpenActiveReport(int slot, std::string_view task_key) = 0;
};

// The active marker of a run folder.
class ActiveMarkerWriter {
 public:
  virtual ~ActiveMarkerWriter() = default;
  // Writes the task's ACTIVE.ACT; false after a logged failure.
  virtual bool WriteActiveMarker(std::string_view task_key) = 0;
};

// The queue root in use.
class QueueLocation {
 public:
  virtual ~QueueLocation() = default;
  // The queue root with its trailing "/".
  virtual std::string QueueRootPath() const = 0;
};

// The preparation of a task's run folder and first files.
class TaskFolderPreparation {
 public:
  virtual ~TaskFolderPreparation() = default;
  // Makes sure the task's run folder and first files exist; false after a
  // logged failure.
  virtual bool PrepareTaskFolders(std::string_view task_key) = 0;
};

// The save of the queue database.
class QueueSave {
 public:
  virtual ~QueueSave() = default;
  // Saves the queue database; false after a reported failure.
  virtual bool SaveQueueDatabase() = 0;
};

// The window's view of the queue.
class QueueView {
 public:
  virtual ~QueueView() = default;
  // Rebuilds the window's tree.
  virtual void LoadTree() = 0;
};

// The operations on a queued task; each false when nothing was done.
class QueuedTaskControl {
 public:
  virtual ~QueuedTaskControl() = default;
  virtual bool CancelQueuedTask(std::string_view task_key) = 0;
  virtual bool HoldQueuedTask(std::string_view task_key) = 0;
  virtual bool ResumeQueuedTask(std::string_view task_key) = 0;
};

// The task's status file in its run folder.
class TaskInfoFile {
 public:
  virtual ~TaskInfoFile() = default;
  // Rewrites the task's Info.vxi; false after a logged failure.
  virtual bool WriteTaskInfoFile(std::string_view task_key) = 0;
};

// The accounts of the system, as the rules on who may act name them.
class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // True when uid is root or a member of the administrators group.
  virtual bool IsAdministrator(uid_t uid) const = 0;
  // The uid of the user account that user and domain name; nothing when none.
  virtual std::optional<uid_t> AccountUid(std::string_view user, std::string_view domain) const = 0;
  // The account name of a uid; nothing when unknown.
  virtual std::optional<std::string> AccountName(uid_t uid) const = 0;
};

// The ends of a run that holds a runner slot.
class RunningTaskEnd {
 public:
  virtual ~RunningTaskEnd() = default;
  // Cancels the run, letting its cleanup steps run; false when it did not act.
  virtual bool KillRunningTask(std::string_view task_key) = 0;
  // Ends the run at once, without cleanup steps.
  virtual bool StopRunningTask(std::string_view task_key) = 0;
  // Ends the run whose runner in the slot was lost (the link failed with
  // error).
  virtual void AbandonRunner(std::string_view task_key, int slot, LinkError error) = 0;
};

}  // namespace vx::engine
