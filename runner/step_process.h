// Starting the step program as the task's user on the console's terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "protocol/pipe_records.h"

namespace vx::runner {

class Console;
class UserLogon;

// What the step start needs of the run.
struct StepLaunch {
  std::string command_line;               // after the command block and expansion
  std::string work_dir;                   // expanded; empty: the account's home
  std::vector<std::string> environment;   // the step's own NAME=value entries
  Console* console = nullptr;             // the step's terminal
  UserLogon* logon = nullptr;             // authenticated account, or nullptr
};

// The started step program.
struct StepProcess {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the process has ended
};

// Starts the step: 1 started; 0 not, with reply->reply_text "LOGON ?",
// "PROFILE?" or "STEP=?" and reply->reply_code the failure's code (2 missing
// program, 5 access denied, 267 bad working directory, 99 otherwise).
int StartStepProcess(const StepLaunch& launch, protocol::StepStartReply* reply,
                     StepProcess* process);

}  // namespace vx::runner
