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

// The tick sends DIAG with its other commands; the monitor logs what failed.
TEST_F(ServerMonitorTest, FailedDiagnosticsAreLoggedWithTheirSlot) {
  struct Case {
    int slot;
    LinkResult<Answer> answer;
    std::string logged;  // "" for nothing
  };
  const Case cases[] = {
      {3, Answer{}, ""},
      {3, LinkError::kBroken, "Runner of slot 3: the runner has ended"},
      {4, LinkError::kTimeout, "Runner of slot 4: no answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    logged_.clear();
    monitor_.context().services.watch->RequestDiagnostics(key_, c.slot, c.answer);
    if (c.logged.empty()) {
      EXPECT_TRUE(logged_.empty());
      continue;
    }
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], "Error occurred while running diagnostic!\n" + c.logged);
  }
  EXPECT_TRUE(links_.sent.empty()) << "the monitor itself sends nothing";
}

}  // namespace
}  // namespace vx::engine
