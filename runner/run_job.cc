#include "runner/run_job.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "platform/secret_wipe.h"
#include "runner/pipe_commands.h"
#include "runner/return_code_rule.h"
#include "runner/run_state.h"
#include "runner/run_waits.h"
#include "runner/step_process.h"
#include "runner/step_report.h"
#include "runner/task_files.h"
#include "runner/user_profile.h"
#include "store/text_cipher.h"

namespace vx::runner {
namespace {

using protocol::RunnerPhase;

// A record without console sizes gets the console's defaults, so the
// report's rules still have a width.
constexpr int kDefaultConsoleWidth = 80;
constexpr int kDefaultConsoleHeight = 300;

// The outcome of the run is decided before the step runs (or without it).
void Final(RunState& state, std::string_view status_word) {
  state.final_stage = true;
  state.status.status_text = std::string(status_word);
  state.status.wait_code = 0;
}

std::string RightTrimBlanks(std::string_view text) {
  const std::size_t end = text.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? "" : text.substr(0, end + 1));
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

std::string Padded8(std::string text) {
  text.resize(8, ' ');
  return text;
}

// The task files (file conditions, internal commands, environment files) are
// processed only for an account that passed its logon or a run without one.
bool TaskFilesAllowed(const RunState& state) { return state.logon_state != LogonState::kFailed; }

// The password the block holds; empty when the installation's key is
// refused. Returned straight into the caller's string, so no temporary is
// left holding it.
std::string DecipherPasswordBlock(const std::string& block, const CipherKeyInUse& key) {
  try {
    return DecipherPassword(block, key);
  } catch (const std::exception&) {
    return "";
  }
}

// Authenticates the task's account right after the console is open, before
// anything is done on the task's behalf. The result is reported when the
// step would start. The password block is zeroed on every path.
void LogOn(RunState& state, PasswordBlock* password_block) {
  std::string block(reinterpret_cast<const char*>(password_block->bytes().data()),
                    password_block->bytes().size());
  password_block->Wipe();
  const std::string domain = TrimField(state.record.domain);
  if (domain.empty()) {
    WipeString(&block);
    // Without a domain the step would run as the runner, which must never be
    // root: that counts as a failed logon.
    state.logon_state = ::geteuid() == 0 ? LogonState::kFailed : LogonState::kNoLogon;
    return;
  }
  std::string password = DecipherPasswordBlock(block, state.keys->password);
  WipeString(&block);
  const bool ok = state.logon.Authenticate(TrimField(state.record.user_name), domain,
                                           std::move(password), state.console.SlaveName());
  WipeString(&password);  // a short value's bytes stay in the moved-from buffer
  state.logon_state = ok ? LogonState::kAuthenticated : LogonState::kFailed;
}

// The maximum RC, the console and the logon, the environment and the
// before-step file conditions. False when the run ended on the way.
bool PrepareRun(RunState& state, RunnerServices& services, PasswordBlock* password_block) {
  if (state.record.max_rc == 0) {
    state.run_mark = '-';
    state.before_step_message += "** ERROR - Maximum Return Code = 0 **";
    Final(state, kStatusMaxRcZero);
    return false;
  }
  state.run_mark = '+';
  state.console_title =
      TrimField(state.record.user_name) + "/" + TrimField(state.record.task_name) + "." +
      std::to_string(state.record.task_no) + "." + std::to_string(state.record.step_no);

  state.console_width =
      state.record.buff_width > 0 ? state.record.buff_width : kDefaultConsoleWidth;
  state.console_height =
      state.record.buff_height > 0 ? state.record.buff_height : kDefaultConsoleHeight;
  if (state.console.OpenConsole(state.console_title, state.console_width, state.console_height) !=
      1) {
    state.before_step_message += "** Unable to open console **";
    Final(state, kStatusNoConsole);
    return false;
  }
  // The step then gets the terminal as its controlling terminal in the
  // runner's session; failing that it makes a session of its own.
  state.console.TakeControllingTerminal();
  LogOn(state, password_block);

  const bool task_files = TaskFilesAllowed(state);
  StepEnvironment& environment = *services.environment;
  environment.SetStepEnvironment(state, task_files);
  state.expanded_file_rc =
      environment.ExpandVariables(state, state.record.file_rc_text, false, false);
  state.phase = RunnerPhase::kPrepared;
  if (task_files) state.before_step_message += services.file_conditions->Evaluate(state, 2);
  return true;
}

// The command line, the return-code rule, the empty command, the start and
// the priority. False when the step did not start.
bool StartStep(RunState& state, RunnerServices& services) {
  StepEnvironment& environment = *services.environment;
  // A KILL or "END " that a file check's poll took ends the run: the
  // server has let go of this step, so nothing of it is carried out.
  const bool checks_ended_run = state.killed_during_checks || state.end_taken_during_checks;
  const std::string block =
      services.command_block->BuildCommandLine(state, RightTrimBlanks(state.record.command_text),
                                               TaskFilesAllowed(state) && !checks_ended_run);
  state.command_line = environment.ExpandVariables(state, block, false, false);
  state.before_step_message = EvaluateAbendMode(state, state.before_step_message);

  if (state.command_line.empty()) {
    if (state.result_rc == 1) {
      state.result_rc = 2;
      state.console.SendText("***** No command to execute - current RC=1 new RC=2 *****\r\n");
    } else {
      state.console.SendText("***** No command to execute current RC=" +
                             std::to_string(state.result_rc) + " *****\r\n");
    }
    Final(state, kStatusNullCommand);
    return false;
  }
  // A server that went away meanwhile (during the file checks, or without
  // any command read since the start) gets no step started on its behalf:
  // nobody would supervise it.
  if (state.run_mark != '+' || ServerGone(state) || checks_ended_run) {
    Final(state, kStatusRuleSaysNo);
    return false;
  }

  environment.AddEnvironmentEntry(state, "VxRC", std::to_string(state.current_rc));
  int started = 0;
  if (state.logon_state == LogonState::kFailed) {
    state.reply.reply_text = std::string(kReplyLogonFailed);
    state.reply.reply_code = 0;
  } else {
    StepLaunch launch;
    launch.command_line = state.command_line;
    // Only the folder the step runs in sees enciphered values in the clear;
    // the report and VxW show them marked.
    launch.work_dir =
        environment.ExpandVariables(state, TrimField(state.record.work_dir), true, false);
    launch.environment = state.environment;
    launch.console = &state.console;
    launch.logon = state.logon_state == LogonState::kAuthenticated ? &state.logon : nullptr;
    launch.priority_code = state.record.cpu_priority;
    launch.env_key = &state.keys->env;
    launch.display = &state.display_access;
    // Until now the runner ran with the server's scheduling: a stronger one
    // would keep a server that shares its CPU from reading the start reply
    // while the runner opens its console and logs on.
    services.priority->RaiseRunner();
    services.job->WatchForStep();
    started = StartStepProcess(launch, &state.reply, &state.step);
  }
  if (started != 1) {
    const std::string reply_text = TrimField(state.reply.reply_text);
    const std::string line = reply_text == kReplyLogonFailed
                                 ? std::string("***** INVALID LOGON  RC=99 *****\r\n")
                                 : "***** Error - Command  \"" + state.command_line + "\"  " +
                                       Padded8(state.reply.reply_text) +
                                       " RC=" + std::to_string(state.reply.reply_code) +
                                       " *****\r\n";
    state.console.SendText(line);
    state.before_step_message += "\r\n" + line + "\r\n";
    if (state.result_rc > 0) state.result_rc = 99;
    Final(state, reply_text);
    return false;
  }
  state.step_started = state.clock->Now();
  services.job->Attach(state.step.pid);

  state.command.arg = state.record.cpu_priority;
  services.priority->SetPriority(state.step.pid, state.command.arg);
  state.phase = RunnerPhase::kStepRunning;
  return true;
}

// The command loop, the end of the step, its report, the console file and
// the after-step conditions and rule.
void SuperviseStep(RunState& state, RunnerServices& services) {
  for (;;) {
    state.last_wait_result = PollStepEnded(state);
    if (state.last_wait_result != kWaitTimeout) break;
    state.step_waited = false;
    state.status.message.clear();
    ReadPipeCommand(state);
    if (HandleStepCommand(state, services) == LoopAction::kLeave) break;
  }

  state.final_stage = true;
  state.step_waited = true;
  WaitForStepEnd(state, *services.job);
  // Waiting on one's own child cannot fail, so the outcome is always "ended".
  state.last_wait_result = 0;
  state.status.wait_code = 0;
  state.status.status_text = std::string(kStatusStepOk);
  // The last bytes the step wrote reach the terminal a moment after it ended.
  state.console.DrainUntilQuiet(50, 1000);
  ReportStepStatus(state, services);
  state.phase = RunnerPhase::kStepEnded;
  if (state.step_killed) {
    services.job->Terminate();
  } else {
    SaveConsoleOutput(state);
    if (TaskFilesAllowed(state)) {
      state.after_step_message = services.file_conditions->Evaluate(state, 3);
    }
  }
  state.after_step_message = EvaluateAbendMode(state, state.after_step_message);
}

// Every path meets here: the final record and message.
void CompleteRun(RunState& state) {
  state.final_stage = true;
  state.status.message = state.before_step_message + state.after_step_message;
  SettleReturnCode(state);
  state.status.end_time = protocol::LocalTimeToFileTime(state.clock->Now());
  state.phase = RunnerPhase::kFinished;
}

// The cleanup after the last answer: nothing of the step outlives the run.
void CleanUp(RunState& state, RunnerServices& services) {
  services.capture->CaptureFinalPictures(state, true);
  if (state.step.pid > 0) {
    EndStepNow(state, *services.job);
    ReapChildren(state);
  }
  CloseFd(&state.step.pidfd);
  state.step = StepProcess{};
  // The server waits for the runner's exit once the answer pipe is closed.
  CloseFd(&state.answer_fd);
  SaveConsoleOutput(state);
  state.console.CloseConsole();
  if (state.logon_state == LogonState::kAuthenticated) {
    state.logon.CloseProfile();
    MountUserProfile("", false);
  }
  CloseFd(&state.command_fd);
  CloseFd(&state.signal_fd);
}

}  // namespace

void RunJob(int command_fd, int answer_fd, RunnerServices& services, const RunnerKeys& keys) {
  RunState state;
  state.keys = &keys;
  state.job = services.job;
  state.clock = services.clock;
  state.command_fd = command_fd;
  state.answer_fd = answer_fd;
  state.signal_fd = OpenRunnerSignals();
  state.sigpipe_ignored = SigpipeIgnored();
  state.status.start_time = protocol::LocalTimeToFileTime(state.clock->Now());
  state.status.status_text = std::string(kStatusWait);
  state.status.started = 1;

  PasswordBlock password_block;  // zeroed by the logon, and on every other path below
  if (!ReadStartRecord(state, &password_block)) {
    // Without the whole start there is nothing to run and nobody to answer.
    CloseFd(&state.command_fd);
    CloseFd(&state.answer_fd);
    CloseFd(&state.signal_fd);
    return;
  }
  state.capture_interval = state.record.cs_time_delay;
  SendStartReply(state);
  const AbendEntry abend = EnterAbendMode(state.record.job_rc, state.record.max_rc);
  state.abend_mode = abend.abend_mode;
  state.current_rc = abend.current_rc;
  state.before_step_message = abend.warning;
  SetFileCheckLimits(state);

  const bool prepared = PrepareRun(state, services, &password_block);
  password_block.Wipe();  // the runs that ended before the logon
  if (prepared && StartStep(state, services)) SuperviseStep(state, services);
  CompleteRun(state);
  // An "END " that a file check's poll took was answered there; the server
  // waits for no second answer, only for the runner's exit.
  if (state.end_taken_during_checks) {
    state.phase = RunnerPhase::kEnding;
  } else {
    AnswerUntilEnd(state);
  }
  CleanUp(state, services);
}

StandardServices::StandardServices(const Clock& clock) {
  services_.clock = &clock;
  services_.environment = &environment_;
  services_.file_conditions = &file_conditions_;
  services_.command_block = &command_block_;
  services_.usage = &usage_;
  services_.capture = &capture_;
  services_.job = &job_;
  services_.priority = &priority_;
}

}  // namespace vx::runner
