#include "window/set_queue_folder.h"

#include <filesystem>
#include <system_error>

#include "engine/queue_folders.h"
#include "platform/path.h"
#include "platform/queue_fs.h"
#include "store/file_helpers.h"
#include "store/non_working_days.h"
#include "store/resource_classes.h"
#include "store/server_log.h"
#include "store/settings.h"

namespace vx::window {
namespace {

// Copies from to to when to is missing and from is there; false after a
// failure, which goes to log.
bool CopyWhenMissing(const std::string& from, const std::string& to, const ServerLogWriter& log) {
  if (from == to || !FindFileName(to).empty() || FindFileName(from).empty()) return true;
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
  if (!error) return true;
  log.Write("Error occurred while copying \"" + EscapeForLog(from) + "\" to \"" + EscapeForLog(to) +
            "\"!\n" + error.message());
  return false;
}

// True when the input folder holds anything besides the server's own
// creation file: task or request files no scan will pick up any more.
bool HoldsWaitingFiles(const std::string& input_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(input_folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() != engine::kFolderCreationFileName) return true;
  }
  return false;
}

// Puts the old queue folder back after the new one failed.
void RestoreQueueFolder(QueueFolderEngine& engine, const ServerSettings& settings,
                        const std::string& old_serv_path) {
  if (settings.SaveServerSetting(kSectionServerSettings, "ServPath", old_serv_path, 0) !=
      kStatusOk) {
    engine.server_state().log.Write(
        "Error occurred while restoring the queue folder setting ServPath \"" +
        EscapeForLog(old_serv_path) + "\"!");
  }
  engine.KeepQueue();
  engine.LoadServPath();
}

}  // namespace

std::string QueueFolderKeptText(std::string_view old_root, std::string_view reason) {
  const std::string because = reason.empty() ? "" : std::string(reason) + "\n\n";
  return "Cannot change queue folder.\n\n" + because + "The queue stays in \"" +
         std::string(old_root) + "\".";
}

QueueFolderChange SetQueueFolder(QueueFolderEngine& engine, const ServerSettings& settings,
                                 MessageService& messages) {
  const std::string old_serv_path =
      settings.ReadServerSetting(kSectionServerSettings, "ServPath", "");
  if (engine.ChooseQueueFolder().empty()) return QueueFolderChange::kUnchanged;

  // What the old folder holds, before the paths move on.
  const engine::ServerState& state = engine.server_state();
  const std::string old_root = state.paths.root;
  const std::string old_input = state.paths.input_folder;
  const std::string old_classes = ClassesFilePath(state.paths.data_folder);
  const std::string old_calendar = NonWorkFilePath(old_root);
  // The timers ran while the dialog was open: the queue as it is now is
  // safe in the old folder whatever follows.
  engine.SaveQueueDatabase();

  // The new queue is locked before anything is written there: another
  // server may serve it.
  std::string why;
  if (!engine.LoadServPath() || !engine.LockQueue(&why) ||
      !engine.CheckQueueFolders(state.paths.root) || !engine.MoveQueue(&why)) {
    const std::string refused = state.paths.root;
    RestoreQueueFolder(engine, settings, old_serv_path);
    const std::string text = QueueFolderKeptText(old_root, why);
    state.log.Write("The queue folder \"" + EscapeForLog(refused) + "\" cannot be used.\n" + text);
    messages.Show(text, MessageButtons::kOk, MessageIcon::kExclamation, MessageAnswer::kOk);
    return QueueFolderChange::kKept;
  }

  // Without these the next start would run with the default classes and
  // no non-working days.
  CopyWhenMissing(old_classes, ClassesFilePath(state.paths.data_folder), state.log);
  const std::string calendar_file = NonWorkFilePath(state.paths.root);
  CopyWhenMissing(old_calendar, calendar_file, state.log);
  engine.server_state().calendar.Repoint(calendar_file);
  if (old_input != state.paths.input_folder && !old_input.empty() && HoldsWaitingFiles(old_input)) {
    state.log.Write("The queue folder was changed from \"" + EscapeForLog(old_root) + "\" to \"" +
                    EscapeForLog(state.paths.root) + "\".\nFiles left in \"" +
                    EscapeForLog(old_input) + "\" are not submitted; move them to \"" +
                    EscapeForLog(state.paths.input_folder) + "\".");
  }
  engine.SaveQueueDatabase();
  return QueueFolderChange::kChanged;
}

}  // namespace vx::window
