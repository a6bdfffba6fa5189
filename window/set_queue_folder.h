// The Server menu's Set Queue Folder command: the queue-folder dialog, then
// the move of the running server to the folder chosen. The server never
// ends here: the queue is saved before anything changes, a folder that
// turns out unusable gives the old one back, and the classes and the
// calendar of non-working days go along to a new folder that has none.
#pragma once

#include <string>
#include <string_view>

#include "engine/server_state.h"
#include "store/message_service.h"

namespace vx::window {

// What the command asks of the queue engine.
class QueueFolderEngine {
 public:
  virtual ~QueueFolderEngine() = default;
  // Shows the queue-folder dialog modally; the folder chosen, "" when cancelled.
  virtual std::string ChooseQueueFolder() = 0;
  // Sets the queue root from ServPath; true when it names an existing folder.
  virtual bool LoadServPath() = 0;
  // Takes the lock of the queue folder just loaded before anything is
  // written there; false, with the reason in *why, when another server
  // serves it or it holds files of others.
  virtual bool LockQueue(std::string* why) = 0;
  // Makes the queue's subfolders under root with their rights (logged on failure).
  virtual bool CheckQueueFolders(std::string_view root) = 0;
  // Moves the queue's tasks onto the folder just checked and gives up the
  // old queue's lock; false, with the reason in *why, when nothing moved.
  virtual bool MoveQueue(std::string* why) = 0;
  // The change was given up: a lock taken on the new folder is given up.
  virtual void KeepQueue() = 0;
  // Writes the queue held in memory into the data folder (reported on failure).
  virtual bool SaveQueueDatabase() = 0;
  // The server's state, whose queue paths LoadServPath sets and whose
  // calendar follows the queue.
  virtual engine::ServerState& server_state() = 0;
};

// How the command ended.
enum class QueueFolderChange {
  kUnchanged,  // the dialog was cancelled
  kChanged,    // the server works in the new folder
  kKept,       // the new folder could not be used: the server stays in the old one
};

// Runs the command: dialog; when a folder was chosen, the queue saved where
// it is; the new folder loaded, locked, checked and the tasks moved onto it,
// else ServPath and the queue root set back and the box
// QueueFolderKeptText shown; Classes.dat and
// NonWork.dat copied to a new folder that lacks them; the calendar's cached
// days dropped; files left in the old input folder logged; the queue
// saved into the new data folder. ServPath is read from and set back in
// settings.
QueueFolderChange SetQueueFolder(QueueFolderEngine& engine, const ServerSettings& settings,
                                 MessageService& messages);

// The box of a chosen folder that could not be used, with the reason when
// there is one, naming the folder the queue stays in.
std::string QueueFolderKeptText(std::string_view old_root, std::string_view reason = "");

}  // namespace vx::window
