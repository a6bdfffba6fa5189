// Server logs for engine tests: one that keeps its entries in a list the
// test reads, and one that hands each entry to a function of the test.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_services.h"

namespace vx::testing {

// Appends every entry to a list the test owns.
class RecordingLog final : public engine::ServerLog {
 public:
  explicit RecordingLog(std::vector<std::string>& entries) : entries_(entries) {}
  void Log(std::string_view message) override { entries_.emplace_back(message); }

 private:
  std::vector<std::string>& entries_;
};

// Hands every entry to the test's function.
class LogTo final : public engine::ServerLog {
 public:
  explicit LogTo(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void Log(std::string_view message) override { write_(message); }

 private:
  std::function<void(std::string_view)> write_;
};

}  // namespace vx::testing
