/*
 * Hands each window command straight to the queue server and returns the server's own answer; only
 * the column widths go to the views instead.
 */
#include "window/queue_control.h"

namespace vx::window {

void EngineQueueControl::QSS(bool start) { server_.QSS(start); }

bool EngineQueueControl::QueueStarted() const { return server_.QueueStarted(); }

bool EngineQueueControl::ResumeQueuedTask(std::string_view task_key) {
  return server_.ResumeTask(task_key);
}

bool EngineQueueControl::HoldQueuedTask(std::string_view task_key) {
  return server_.HoldTask(task_key);
}

bool EngineQueueControl::CancelQueuedTask(std::string_view task_key) {
  return server_.CancelTask(task_key);
}

std::string EngineQueueControl::AdvanceTaskLogNumber() { return server_.AdvanceTaskLogNumber(); }

void EngineQueueControl::SaveColumnWidths() { views_.SaveColumnWidths(); }

// The result of the write is dropped, so a caller cannot learn whether the entry reached the log.
void EngineQueueControl::WriteServerLog(std::string_view message) {
  (void)server_.state().log.Write(message);
}

}  // namespace vx::window
