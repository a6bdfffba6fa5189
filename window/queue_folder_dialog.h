// The queue-folder dialog: the widgets over QueueFolderChoice, shown at a
// start whose queue folder cannot be reached and by Set Queue Folder, and
// the queue engine of Set Queue Folder whose choice is this dialog.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/message_service.h"
#include "window/process_runner.h"
#include "window/queue_folder_choice.h"
#include "window/set_queue_folder.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace vx::window {

// The folder picker behind Browse; tests answer it instead of a person.
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // The folder the operator picked, starting from start; "" when cancelled.
  virtual std::string ChooseFolder(QWidget* parent, std::string_view prompt,
                                   std::string_view start) = 0;
};

// Asks through QFileDialog's folder picker.
class QtFolderChooser final : public FolderChooser {
 public:
  std::string ChooseFolder(QWidget* parent, std::string_view prompt,
                           std::string_view start) override;
};

class QueueFolderDialog final : public QDialog {
 public:
  // Opens with ServPath of settings (or the default folder) and the share
  // box ticked; boxes go through messages, net through runner, Browse
  // through chooser.
  QueueFolderDialog(const ServerSettings& settings, ProcessRunner& runner, MessageService& messages,
                    FolderChooser& chooser, QWidget* parent = nullptr);
  ~QueueFolderDialog() override;

  // The folder OK accepted (with its trailing "/"); "" until then.
  const std::string& chosen_folder() const { return chosen_folder_; }

  // The controls, for tests.
  QLineEdit* folder_box() const { return folder_box_; }
  QPushButton* browse_button() const { return browse_button_; }
  QCheckBox* share_box() const { return share_box_; }
  QPushButton* ok_button() const { return ok_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }

 private:
  class ArrowOverBoxes;

  void Browse();
  void Ok();

  FolderChooser& chooser_;
  std::unique_ptr<ArrowOverBoxes> box_messages_;
  QueueFolderChoice choice_;
  std::string chosen_folder_;
  QLineEdit* folder_box_ = nullptr;
  QPushButton* browse_button_ = nullptr;
  QCheckBox* share_box_ = nullptr;
  QPushButton* ok_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
};

// Shows the dialog modally until OK or Cancel; the folder chosen, "" when
// cancelled. What WindowServices::ShowQueueFolderDialog does.
std::string RunQueueFolderDialog(const ServerSettings& settings, ProcessRunner& runner,
                                 MessageService& messages, FolderChooser& chooser, QWidget* parent);

// What Set Queue Folder needs of the queue engine besides the dialog.
struct QueueFolderHooks {
  std::function<bool()> load_serv_path;                       // QueueFolders::LoadServPath
  std::function<bool(std::string*)> lock_queue;               // QueueServer::LockNewQueue
  std::function<bool(std::string_view)> check_queue_folders;  // QueueFolders::CheckQueueFolders
  std::function<bool(std::string*)> move_queue;               // QueueServer::MoveQueue
  std::function<void()> keep_queue;                           // QueueServer::KeepQueue
  std::function<bool()> save_queue_database;                  // QueueServer::SaveQueueDatabase
};

// The queue engine of Set Queue Folder with the choice made in the dialog.
class DialogQueueFolderEngine final : public QueueFolderEngine {
 public:
  // runner, messages, chooser and parent serve the dialog; all must outlive
  // this object.
  DialogQueueFolderEngine(ProcessRunner& runner, MessageService& messages, FolderChooser& chooser,
                          QWidget* parent, QueueFolderHooks hooks, engine::ServerState& state);

  std::string ChooseQueueFolder() override;
  bool LoadServPath() override { return hooks_.load_serv_path(); }
  bool LockQueue(std::string* why) override { return hooks_.lock_queue(why); }
  bool CheckQueueFolders(std::string_view root) override {
    return hooks_.check_queue_folders(root);
  }
  bool MoveQueue(std::string* why) override { return hooks_.move_queue(why); }
  void KeepQueue() override { hooks_.keep_queue(); }
  bool SaveQueueDatabase() override { return hooks_.save_queue_database(); }
  engine::ServerState& server_state() override { return state_; }

 private:
  ProcessRunner& runner_;
  MessageService& messages_;
  FolderChooser& chooser_;
  QWidget* parent_;
  QueueFolderHooks hooks_;
  engine::ServerState& state_;
};

}  // namespace vx::window
