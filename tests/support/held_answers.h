// The release file of the fake runner's held answers (its modes "late" and
// "slow"): a test decides when a held answer goes, instead of hoping that a
// lag outlasts a deadline on a busy machine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace vx::testing {

class HeldAnswers {
 public:
  explicit HeldAnswers(std::string_view name)
      : path_(::testing::TempDir() + "fake_vxjob_release_" + std::to_string(::getpid()) + "_" +
              std::string(name)) {
    std::filesystem::remove(path_);
  }
  ~HeldAnswers() { std::filesystem::remove(path_); }
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;

  // The runner's environment entry that names the release file.
  std::string Environment() const { return "FAKE_VXJOB_RELEASE=" + path_; }
  // Another runner's environment entry by which its first command lets the
  // held answer go (FAKE_VXJOB_ON_COMMAND).
  std::string ReleasedByCommand() const { return "FAKE_VXJOB_ON_COMMAND=" + path_; }
  // Lets the runner's held answer go.
  void Release() const { std::ofstream(path_) << "go"; }
  // Waits until the released answer is written (the runner then deletes the
  // file); false when that did not happen within a generous bound.
  bool AwaitWritten() const {
    for (int tries = 0; tries < 20000 && std::filesystem::exists(path_); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !std::filesystem::exists(path_);
  }

 private:
  std::string path_;
};

}  // namespace vx::testing
