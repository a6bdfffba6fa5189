#include "window/set_queue_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "engine/queue_folders.h"
#include "platform/path.h"
#include "platform/queue_fs.h"
#include "store/non_working_days.h"
#include "store/resource_classes.h"
#include "store/server_log.h"
#include "store/settings.h"

namespace vx::window {
namespace {

// A class or calendar file is a few kilobytes; anything far larger is none.
constexpr std::uint64_t kMaxCopiedBytes = 1u << 20;

// Copies the file rel from the root from is open on to the same place under
// the root to is open on, when nothing stands there yet and from has it. A
// link on either side is refused, never followed. False after a failure,
// which goes to log.
bool CopyWhenMissing(const QueueFs& from, QueueFs& to, std::string_view rel,
                     const ServerLogWriter& log) {
  if (from.root_path() == to.root_path()) return true;
  FolderEntry there;
  FsStatus status = to.Inspect(rel, &there);
  if (status.ok()) return true;
  std::string bytes;
  InputFileInfo info;
  if (status.error == ENOENT) {
    status = from.ReadFile(rel, kMaxCopiedBytes, &bytes, &info);
    if (status.error == ENOENT) return true;
  }
  if (status.ok()) status = to.ReplaceFile(rel, bytes, 0644);
  if (status.ok()) return true;
  log.Write("Error occurred while copying \"" + EscapeForLog(JoinPath(from.root_path(), rel)) +
            "\" to \"" + EscapeForLog(JoinPath(to.root_path(), rel)) + "\"!\n" + status.message);
  return false;
}

// The queue root at root, opened for the copies; a failure goes to log,
// and the copies through the closed root then fail and are logged too.
QueueFs OpenForCopies(const std::string& root, const ServerLogWriter& log) {
  QueueFs fs;
  const FsStatus opened = QueueFs::Open(root, &fs);
  if (!opened.ok()) {
    log.Write("Error occurred while opening the queue folder \"" + EscapeForLog(root) + "\"!\n" +
              opened.message);
  }
  return fs;
}

// True when the input folder of the root fs is open on holds anything
// besides the server's own creation file: task or request files no scan
// will pick up any more.
bool HoldsWaitingFiles(const QueueFs& fs) {
  std::vector<FolderEntry> entries;
  if (!fs.List(engine::kInputFolderName, &entries).ok()) return false;
  return std::any_of(entries.begin(), entries.end(), [](const FolderEntry& entry) {
    return entry.name != engine::kFolderCreationFileName;
  });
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
  // The old root is opened for the copies: the queue's own root moves on.
  const QueueFs old_fs = OpenForCopies(old_root, state.log);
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
  QueueFs new_fs = OpenForCopies(state.paths.root, state.log);
  CopyWhenMissing(old_fs, new_fs, ClassesFilePath(engine::kDataFolderName), state.log);
  CopyWhenMissing(old_fs, new_fs, kNonWorkFileRel, state.log);
  // The calendar reads through the queue's open root, now the new one; the
  // file copied there counts from the next question.
  engine.server_state().calendar.Forget();
  if (old_input != state.paths.input_folder && !old_input.empty() && HoldsWaitingFiles(old_fs)) {
    state.log.Write("The queue folder was changed from \"" + EscapeForLog(old_root) + "\" to \"" +
                    EscapeForLog(state.paths.root) + "\".\nFiles left in \"" +
                    EscapeForLog(old_input) + "\" are not submitted; move them to \"" +
                    EscapeForLog(state.paths.input_folder) + "\".");
  }
  engine.SaveQueueDatabase();
  return QueueFolderChange::kChanged;
}

}  // namespace vx::window
