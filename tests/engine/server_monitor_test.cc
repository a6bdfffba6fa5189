// The monitor as the server binds it: the diagnostics request goes to the
// task's runner through the runner links, and its failures are logged.
#include "engine/server_monitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/value_formats.h"
#include "support/engine_log.h"
#include "support/sample_queue.h"
#include "support/temp_settings_store.h"

namespace vx::engine {
namespace {

constexpr ListSelector kTasks = ListSelector::kTaskTable;

// Runner links that note each command and answer with a chosen failure or
// a running step.
class NotedLinks final : public RunnerLinks {
 public:
  LinkResult<Answer> Exchange(int slot, const protocol::PipeCommand& command) override {
    sent.push_back(std::to_string(slot) + ":" + command.cmd);
    if (failure) return *failure;
    return Answer{};
  }
  std::vector<LinkResult<Answer>> ExchangeAll(std::span<const SlotCommand> commands) override {
    std::vector<LinkResult<Answer>> results;
    for (const SlotCommand& command : commands) {
      results.push_back(Exchange(command.slot, command.command));
    }
    return results;
  }
  std::optional<LinkError> HowLost(int) override { return std::nullopt; }

  std::vector<std::string> sent;
  std::optional<LinkError> failure;
};

class ServerMonitorTest : public ::testing::Test {
 protected:
  ServerMonitorTest() {
    tables_.DefineColumns();
    vx::testing::AddSampleTask(tables_, 7, "Nightly", 1);
  }

  // Asks for the diagnostics of the sample task with that JobIndex cell.
  void RequestDiagnostics(const std::string& job_index) {
    tables_.SetListValue(kTasks, key_, "JobIndex", job_index);
    monitor_.context().services.watch->RequestDiagnostics(key_);
  }

  vx::testing::TempSettingsStore store_;
  QueueTables tables_{store_.settings()};
  RunnerSlots slots_;
  ResourceClasses classes_ = DefaultResourceClasses();
  FakeClock clock_{ParseDate("2026-12-17 10:00:00")};
  NotedLinks links_;
  std::vector<std::string> logged_;
  vx::testing::RecordingLog log_{logged_};
  ServerMonitor monitor_{{.tables = tables_,
                          .slots = slots_,
                          .classes = classes_,
                          .clock = clock_,
                          .settings = store_.settings(),
                          .run_end = {},
                          .links = &links_,
                          .log = &log_}};
  const std::string key_ = vx::testing::SampleTaskKey(7, "Nightly");
};

TEST_F(ServerMonitorTest, DiagnosticsGoToTheTasksRunner) {
  RequestDiagnostics("3");
  EXPECT_EQ(links_.sent, std::vector<std::string>{"3:DIAG"});
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ServerMonitorTest, DiagnosticsOfATaskWithoutRunnerSendNothing) {
  RequestDiagnostics("");
  EXPECT_TRUE(links_.sent.empty());
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ServerMonitorTest, FailedDiagnosticsAreLogged) {
  struct Case {
    std::string job_index;
    std::optional<LinkError> failure;
    std::string logged;
  };
  const Case cases[] = {
      {"3", LinkError::kBroken, "Runner of slot 3: the runner has ended"},
      {"4", LinkError::kTimeout, "Runner of slot 4: no answer in time"},
      {"x", std::nullopt, "Type mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_index);
    logged_.clear();
    links_.failure = c.failure;
    RequestDiagnostics(c.job_index);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], "Error occurred while running diagnostic!\n" + c.logged);
  }
}

}  // namespace
}  // namespace vx::engine
