// The services the queue server's modules call on one another, each over
// the part of the server that carries it out.
#include <string>
#include <utility>

#include "engine/queue_server.h"
#include "engine/request_answers.h"

namespace vx::engine {

// The engine:: prefix is needed here and in the other forwards of the same name: inside a member
// function the plain name finds the member first and hides the free function.
bool QueueServer::ChangeTaskStatus(std::string_view task_key, std::string_view from,
                                   std::string_view to) {
  return engine::ChangeTaskStatus(control_, task_key, from, to);
}

void QueueServer::AppendTaskLog(std::string_view task_key) {
  task_log_.AppendTaskLog(tables_, task_key);
}

VxResult<std::string> QueueServer::CloneTaskEntry(std::string_view task_key) {
  return engine::CloneTaskEntry(submission_, task_key);
}

VxResult<NextStepResult> QueueServer::RunLaterStep(std::string_view task_key, int slot) {
  return RunNextStep(tables_, next_step_, false, task_key, slot);
}

void QueueServer::MarkDependencyDone(std::string_view task_key) {
  engine::MarkDependencyDone(control_, task_key);
}

// An error from RunNextStep is passed on as an error. Every outcome other than kStarted becomes a
// plain false, so a caller must check ok() before it reads the value.
VxResult<bool> QueueServer::RunFirstStep(std::string_view task_key, int slot) {
  const VxResult<NextStepResult> next = RunNextStep(tables_, next_step_, true, task_key, slot);
  if (!next.ok()) return next.error();
  return next.value() == NextStepResult::kStarted;
}

bool QueueServer::StartStep(std::string_view task_key, int* slot, std::int32_t step_no,
                            bool first) {
  // A later step is started at once; only a run's first step goes through the prepared list below.
  if (!first) return engine::StartStep(step_start_, task_key, slot, step_no, false);
  PreparedStart start;
  if (!PrepareStepStart(step_start_, task_key, slot, step_no, true, &start)) return false;
  // Reached only after a successful preparation, so a start that failed leaves no entry for
  // LaunchPreparedStarts to find.
  prepared_starts_.push_back(std::move(start));
  return true;
}

bool QueueServer::CancelQueuedTask(std::string_view task_key) {
  return engine::CancelQueuedTask(control_, task_key);
}

bool QueueServer::HoldQueuedTask(std::string_view task_key) {
  return engine::HoldQueuedTask(control_, task_key);
}

bool QueueServer::ResumeQueuedTask(std::string_view task_key) {
  return engine::ResumeQueuedTask(control_, task_key);
}

// Running tasks are ended over cancel_, while the queued-task commands above work over control_.
bool QueueServer::KillRunningTask(std::string_view task_key) {
  return engine::KillRunningTask(cancel_, task_key);
}

bool QueueServer::StopRunningTask(std::string_view task_key) {
  return engine::StopRunningTask(cancel_, task_key);
}

void QueueServer::AbandonRunner(std::string_view task_key, int slot, LinkError error) {
  (void)engine::AbandonRunner(cancel_, task_key, slot, error);
}

void QueueServer::RemoveTask(std::string_view task_key) {
  (void)engine::RemoveTask(control_, task_key, true);
}

// Loads nothing itself: it only tells the host that the task list changed.
void QueueServer::LoadTree() { host_.QueueChanged(QueueChange::kTaskList); }

bool QueueServer::PrepareTaskFolders(std::string_view task_key) {
  return engine::PrepareTaskFolders(submission_, task_key);
}

void QueueServer::Pause(std::chrono::milliseconds span) { host_.Sleep(span); }

// Read afresh on each call and returned as a copy, so a string kept by a caller does not follow a
// later change of the root.
std::string QueueServer::QueueRootPath() const { return state_.paths.root; }

bool QueueServer::AnswerCredentials(std::string_view user, std::string_view password_block,
                                    std::string_view domain, std::string_view answer_name,
                                    uid_t requester) {
  // True means that the answer file was written, not that the password is right. The limiter is
  // the one CheckCredentials uses, so both routes share its state.
  return AnswerCredentialsRequest(folders_.fs(), credentials_limiter_, credentials_,
                                  state_.cipher_key, user, password_block, domain, answer_name,
                                  requester);
}

bool QueueServer::SubmitTaskFile(uid_t caller, std::string_view file_name) {
  // SubmitInputFile takes the file name before the caller, the reverse of this method's order.
  return SubmitSucceeded(SubmitInputFile(input_scan_, file_name, caller).result);
}

// This and the three job number methods below all go to database_, so single numbers and reserved
// ones come from the same place.
std::optional<std::int32_t> QueueServer::TakeNextJobNumber() {
  return database_.TakeNextJobNumber();
}

std::vector<std::int32_t> QueueServer::ReserveJobNumbers(int count) {
  return database_.ReserveJobNumbers(count);
}

void QueueServer::ReleaseJobNumbers(const std::vector<std::int32_t>& numbers) {
  database_.ReleaseJobNumbers(numbers);
}

bool QueueServer::RaiseJobNumberTo(std::int32_t number) {
  return database_.RaiseJobNumberTo(number);
}

void QueueServer::TablesEmptied() {
  // What the pass found belongs to the tasks just emptied out.
  load_pass_.Restart();
  host_.TablesEmptied();
}

void QueueServer::SaveBegins() { host_.QueueSaving(); }

std::string QueueServer::CheckCredentials(uid_t sender, std::string_view user,
                                          std::string_view password, std::string_view domain) {
  // The password arrives here already in plain text, unlike the block given to AnswerCredentials,
  // which is deciphered first.
  return credentials_limiter_.Check(sender, user, password, domain, credentials_);
}

RunEndServices QueueServer::RunEnd() {
  // The server passes itself as status and records, which works only inside the class because
  // those bases are private. The result points into this server and must not outlive it.
  return {.reports = &reports_, .status = this, .records = this, .info = &reports_};
}

}  // namespace vx::engine
