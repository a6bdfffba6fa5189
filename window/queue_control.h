// The window's commands to the queue engine, carried out by the running
// queue server.
#pragma once

#include <string>
#include <string_view>

#include "engine/queue_server.h"
#include "window/queue_views.h"
#include "window/window_commands.h"

namespace vx::window {

class EngineQueueControl final : public QueueControl {
 public:
  // server and views must outlive this.
  EngineQueueControl(engine::QueueServer& server, const QueueViews& views)
      : server_(server), views_(views) {}

  void QSS(bool start) override;
  bool QueueStarted() const override;
  bool ResumeQueuedTask(std::string_view task_key) override;
  bool HoldQueuedTask(std::string_view task_key) override;
  bool CancelQueuedTask(std::string_view task_key) override;
  std::string AdvanceTaskLogNumber() override;
  void SaveColumnWidths() override;
  void WriteServerLog(std::string_view message) override;

 private:
  engine::QueueServer& server_;
  const QueueViews& views_;
};

}  // namespace vx::window
