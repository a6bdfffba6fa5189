// Starting other programs from the window: a program named by its path or
// found on PATH, given its arguments one by one and never through a shell,
// so that a typed folder name cannot change what runs. Tests fake it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vx::window {

// How one run of a program went.
struct ProcessResult {
  bool started = false;   // false: the program could not be started (error says why)
  bool finished = false;  // false: still running at the limit, so it was killed
  int exit_code = -1;     // the exit status; 128 + the signal for a program ended by one
  std::string output;     // what it wrote to its standard output and error, cut at 64 KiB
  std::string error;      // why it could not be started
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs program with arguments (argv[1] on) and waits for it to end, at
  // most limit; a program still running then is killed.
  virtual ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds limit) = 0;
  // Starts program with arguments in a session of its own and does not wait
  // for it; false with *error set when it could not be started.
  virtual bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                             std::string* error) = 0;
};

// Runs the programs for real (posix_spawnp, standard input /dev/null).
class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit) override;
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     std::string* error) override;
};

}  // namespace vx::window
