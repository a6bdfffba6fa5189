// A process runner for tests: records every run and start and answers with
// the result the test set.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "window/process_runner.h"

namespace vx::testing {

class FakeProcessRunner final : public window::ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds limit{0};
  };

  window::ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds limit) override {
    runs.push_back({program, arguments, limit});
    return result;
  }
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     std::string* error) override {
    starts.push_back({program, arguments, {}});
    if (!start_succeeds) *error = program + ": Permission denied";
    return start_succeeds;
  }

  window::ProcessResult result{true, true, 0, "", ""};  // what every run gives
  bool start_succeeds = true;                           // what every start gives
  std::vector<Call> runs;
  std::vector<Call> starts;
};

}  // namespace vx::testing
