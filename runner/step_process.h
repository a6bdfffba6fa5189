// Starting the step program as the task's user on the console's terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/pipe_records.h"
#include "store/env_cipher_key.h"

namespace vx::runner {

class Console;
class DisplayAccess;
class UserLogon;

// What the step start needs of the run.
struct StepLaunch {
  std::string command_line;              // after the command block and expansion
  std::string work_dir;                  // expanded; empty: the account's home
  std::vector<std::string> environment;  // the step's own NAME=value entries
  Console* console = nullptr;            // the step's terminal
  UserLogon* logon = nullptr;            // authenticated account, or nullptr
  // The step's priority code, given to it before it runs; empty: the runner's.
  std::optional<std::int32_t> priority_code;
  // Gives the account access to the runner's display (DISPLAY) for the run;
  // nullptr: no access is given.
  DisplayAccess* display = nullptr;
  // The table the step's marked values are deciphered with; never null.
  const EnvCipherKeyInUse* env_key = nullptr;
};

// The start result words (the record encoder pads them to 8 bytes).
inline constexpr std::string_view kReplyStepStarted = "STEP OK";
inline constexpr std::string_view kReplyLogonFailed = "LOGON ?";
inline constexpr std::string_view kReplyProfileFailed = "PROFILE?";
inline constexpr std::string_view kReplyStartFailed = "STEP=?";

// The character in front of a value that is held enciphered.
inline constexpr char kEncipheredMark = '\xFF';

// The started step program.
struct StepProcess {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the process has ended
};

// Starts the step: 1 started; 0 not, with reply->reply_text "LOGON ?",
// "PROFILE?" or "STEP=?" and reply->reply_code the failure's code (2 missing
// program, 5 access denied, 267 bad working directory, 99 otherwise).
// Without a logon the step runs as the runner with the step's variables set
// in the runner's environment; a runner that is root refuses: "LOGON ?".
int StartStepProcess(const StepLaunch& launch, protocol::StepStartReply* reply,
                     StepProcess* process);

// StartStepProcess on a terminal descriptor the caller keeps (launch.console
// is not used).
int StartStepProcessOnTerminal(const StepLaunch& launch, int terminal_fd,
                               protocol::StepStartReply* reply, StepProcess* process);

// The step's environment after a logon: the profile's entries whose names the
// step does not set are appended (as far as 20000 bytes of a two-byte-per-
// character block hold them whole), among the step's own entries the last
// of each name wins (names compared case-insensitively; the profile's
// entries are kept as they are), the list is sorted by byte codes, entries
// with an empty value or the bare mark are left out and marked values
// deciphered.
std::vector<std::string> MergeProfileEnvironment(const std::vector<std::string>& step_entries,
                                                 const std::vector<std::string>& profile_entries,
                                                 const EnvCipherKeyInUse& key);

// Sets the step's entries in the runner's own environment, for a step that
// runs as the runner: an empty value or the bare mark removes the variable,
// a marked value longer than 5 is deciphered, a shorter one changes nothing.
void ApplyEnvironmentToSelf(const std::vector<std::string>& entries, const EnvCipherKeyInUse& key);

// The clear text of an enciphered value (the text after the mark); empty
// when the key's stored table was refused.
std::string DecipherMarkedValue(std::string_view enciphered, const EnvCipherKeyInUse& key);

}  // namespace vx::runner
