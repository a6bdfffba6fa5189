/*
 * Passes the engine's window calls on to a queue view model and the main window, and leaves the
 * rest to hooks that may be empty. The loading calls change the model first and then sync the
 * window to it. A refresh asked for by the model goes through the display refresher, whose
 * callback syncs the window, updates the commands and rewrites the status bar, in that order.
 */
#include "window/qt_window_services.h"

#include <utility>

#include "engine/server_start.h"
#include "store/server_log.h"

namespace vx::window {

// The members are built in the order of their declaration, window_ last. The lambdas capture this
// and reach window_ only when they run, so none of them may be called before the constructor has
// finished.
QtWindowServices::QtWindowServices(QueueTables& tables, QueueViews& views,
                                   std::function<void(std::string_view)> log)
    : log_(std::move(log)),
      refresher_(
          tables, views, [this](std::string_view text) { Log(text); },
          [this] {
            // The lists on screen first, so that the commands and the
            // status bar describe what the operator sees.
            window_->Sync();
            // The hook is looked up on every call, so it may be filled after construction.
            if (hooks_.update_commands) hooks_.update_commands();
            RefBar();
          }),
      model_(tables, views,
             QueueViewHooks{[this](bool steps_only) { RefreshDisplay(steps_only); },
                            [this] {
                              if (hooks_.update_commands) hooks_.update_commands();
                            },
                            [this](std::string_view text) { Log(text); }}),
      window_(std::make_unique<MainWindow>(tables, views, model_)) {}

// window_ is declared last and so destroyed first, while the model_ it was given still exists.
QtWindowServices::~QtWindowServices() = default;

// log_ has to hold a callable: unlike the hooks it is called without a test.
void QtWindowServices::Log(std::string_view text) const { log_(text); }

void QtWindowServices::RefreshDisplay(bool steps_only) {
  (void)refresher_.RefreshDisplayLists(steps_only);
}

void QtWindowServices::SetUpWindow() {
  window_->setWindowTitle(QString::fromStdString(engine::VersionCaption()));
  if (hooks_.set_up_window) hooks_.set_up_window();
}

void QtWindowServices::SelectTreeNode(std::string_view key) { window_->SelectTreeNode(key); }

void QtWindowServices::LayOut() { window_->LayOut(); }

void QtWindowServices::PlaceWindow(const WindowPlacement& placement) { window_->Place(placement); }

void QtWindowServices::SetMinimumTrackSize(std::int32_t width, std::int32_t height) {
  window_->SetMinimumSizeTwips(width, height);
}

// The model catches and logs its own VxError, so the window is synced even after a load that
// stopped partway.
void QtWindowServices::LoadTree() {
  model_.LoadTree();
  window_->Sync();
}

void QtWindowServices::LoadListFromTree(std::string_view node_key, bool clear) {
  model_.LoadListFromTree(node_key, clear);
  window_->Sync();
}

void QtWindowServices::RefreshQueueView() {
  model_.RefreshQueueView();
  window_->Sync();
}

void QtWindowServices::RefBar() {
  if (hooks_.ref_bar) hooks_.ref_bar();
}

void QtWindowServices::EnableStartStopQueue(bool started) {
  if (hooks_.enable_start_stop_queue) hooks_.enable_start_stop_queue(started);
}

// Without a hook the caller gets "", the same as from a cancelled dialog.
std::string QtWindowServices::ShowQueueFolderDialog() {
  return hooks_.show_queue_folder_dialog ? hooks_.show_queue_folder_dialog() : std::string();
}

bool QtWindowServices::HasTreeNode(std::string_view key) { return model_.HasTreeNode(key); }

}  // namespace vx::window
