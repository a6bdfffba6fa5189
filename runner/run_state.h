// Everything one run of the job runner knows about its step, from the start
// record to the cleanup. One RunState lives for the whole run and is passed by
// reference to every phase, so no phase keeps state of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "protocol/pipe_records.h"
#include "runner/console.h"
#include "runner/display_access.h"
#include "runner/step_process.h"
#include "runner/user_logon.h"
#include "store/cipher_key.h"
#include "store/env_cipher_key.h"

namespace vx::runner {

class StepJob;

// The result of a step wait that found the step still running.
inline constexpr int kWaitTimeout = 258;

// Status words of the answers (blank-padded to 8 bytes on the wire); the
// words of a failed start are the start reply's (runner/step_process.h).
inline constexpr std::string_view kStatusWait = "WAIT";
inline constexpr std::string_view kStatusStepOk = "STEP OK";
inline constexpr std::string_view kStatusFileFailed = "FILE ?";
inline constexpr std::string_view kStatusMaxRcZero = "RC = 0";
inline constexpr std::string_view kStatusNoConsole = "CONSOLE?";
inline constexpr std::string_view kStatusNullCommand = "Null CMD";
inline constexpr std::string_view kStatusRuleSaysNo = "RC <>";

// How the task's account stands after the logon right behind the console.
enum class LogonState {
  kNotTried,       // the run ended before the console was open
  kNoLogon,        // empty domain, runner not root: the step runs as the runner
  kAuthenticated,  // PAM accepted the account and its password
  kFailed,         // PAM refused, or an empty domain for a root runner
};

// The installation's keys a run deciphers with, loaded once by the runner's
// main from the settings.
struct RunnerKeys {
  explicit RunnerKeys(const ServerSettings& settings) : password(settings), env(settings) {}

  CipherKeyInUse password;  // the account's password block
  EnvCipherKeyInUse env;    // the step's marked environment values
};

struct RunState {
  // The keys of the run; set before the start record is read, never null after.
  const RunnerKeys* keys = nullptr;

  // --- The link to the server.
  int command_fd = -1;           // commands arrive here
  int answer_fd = -1;            // answers go here
  int signal_fd = -1;            // SIGTERM arrives here (the backstop for a dead server)
  bool link_lost = false;        // EOF, a broken pipe or SIGTERM: the server is gone
  bool sigpipe_ignored = false;  // a write to a gone server fails instead of ending the runner
  bool lost_kill_given = false;  // the KILL that stands for the lost server was handed out

  // --- The link's records (each read overwrites the whole command).
  protocol::StepStartRecord record;
  protocol::StepStartReply reply;
  protocol::PipeCommand command;
  protocol::PipeStatus status;  // kept between answers; see SendStatusRecord
  std::int64_t io_count = 0;    // plain count; scaled into status.io_count when sent
  protocol::RunnerPhase phase = protocol::RunnerPhase::kStarted;

  // --- Return-code state.
  std::int32_t current_rc = 0;
  bool abend_mode = false;
  std::int32_t result_rc = 0;
  char run_mark = '+';

  // --- Progress of the run.
  bool final_stage = false;
  bool step_waited = false;
  bool step_killed = false;
  std::int32_t command_code = 0;
  std::int32_t last_wait_result = kWaitTimeout;
  std::int32_t diag_number = 0;
  std::string before_step_message;
  std::string after_step_message;
  std::string console_title;
  std::string expanded_file_rc;
  std::string command_line;

  // --- Limits of the runner's own file checks.
  std::int32_t chunk_size = 4096;
  std::int32_t poll_every_chunks = 32;
  std::int32_t mls = 256;
  std::int32_t msfs = 0;
  std::int64_t file_check_kb = 0;
  std::int64_t chunk_count = 0;  // never reset during the run
  // A KILL taken by a file check's poll (phase 1 or 3): the pass stops and
  // the step never starts.
  bool killed_during_checks = false;
  // An "END " taken and answered by a file check's poll: the run must not
  // wait for another in phase 4.
  bool end_taken_during_checks = false;

  // --- Usage and pictures.
  std::int32_t process_count = 1;
  std::int32_t capture_interval = 200;
  std::string picture_type = "JPG";
  char entry_delimiter = ';';

  // --- The console, sized from the record (clamped when the record gives none).
  Console console;
  int console_width = 80;
  int console_height = 300;

  // --- The task's account.
  UserLogon logon;
  LogonState logon_state = LogonState::kNotTried;
  bool profile_open = false;
  // The account's access to the runner's display; let go when the run ends.
  DisplayAccess display_access;

  // --- The step's environment and its run folder (the value of VxS).
  std::vector<std::string> environment;
  std::string run_folder;

  // --- The step program.
  StepProcess step;
  StepJob* job = nullptr;        // told of every child the runner reaps
  const Clock* clock = nullptr;  // the runner's clock: the step's times, date patterns
  bool step_reaped = false;      // its end was collected
  int step_wait_status = 0;      // waitpid status of its end
  DateTime step_started{};
  DateTime step_ended{};
};

// The text field without its padding: trailing blanks and NULs removed.
inline std::string TrimField(std::string_view field) {
  std::size_t end = field.size();
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
  return std::string(field.substr(0, end));
}

}  // namespace vx::runner
