// How the engine's tests start the stand-in runner (tests/engine/fake_vxjob.cc),
// whose behaviour a mode in its environment chooses.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runner_process.h"

namespace vx::testing {

// The stand-in runner: FAKE_VXJOB when set, else the one built with the tests.
inline std::string FakeRunnerPath() {
  const char* path = std::getenv("FAKE_VXJOB");
  return path != nullptr ? path : FAKE_VXJOB_PATH;
}

// A launch of the stand-in runner in mode, with extra environment entries.
inline engine::RunnerLaunch FakeLaunch(std::string_view mode, std::vector<std::string> extra = {}) {
  engine::RunnerLaunch launch{FakeRunnerPath(), engine::RunnerEnvironment()};
  launch.environment.push_back("FAKE_VXJOB_MODE=" + std::string(mode));
  for (std::string& entry : extra) launch.environment.push_back(std::move(entry));
  return launch;
}

}  // namespace vx::testing
