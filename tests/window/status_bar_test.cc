/*
 * Pins the texts of the status panels and the source of their numbers. The first test turns fixed
 * counts into texts, zero included; the second fills the tables and views by hand and has
 * CountTasks count them.
 */
#include "window/status_bar.h"
#include "support/temp_settings_store.h"

#include <gtest/gtest.h>

namespace vx::window {
namespace {

TEST(StatusBarTest, PanelTextsCarryCountsAndQueueState) {
  struct Case {
    StatusCounts counts;
    bool running;
    StatusPanelTexts texts;
  };
  const Case cases[] = {
      {{0, 0, 0}, false, {"All Tasks: 0", "Visible Tasks: 0", "Task's Steps: 0", "Queue: Stopped"}},
      {{1234, 56, 7},
       true,
       {"All Tasks: 1234", "Visible Tasks: 56", "Task's Steps: 7", "Queue: Running"}},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusBarTexts(c.counts, c.running), c.texts);
}

TEST(StatusBarTest, CountsComeFromTaskTableTaskViewAndStepView) {
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables{settings_store_.settings()};
  QueueViews views(tables);
  tables.TaskTable().AddColumn({"JobName", "Task Name", "1"});
  views.TaskView().AddColumn({"JobName", "Task Name", "1"});
  views.StepView().AddColumn({"Step", "Step", "1"});
  // Three tasks, one visible and two steps give three different counts, so a number taken from the
  // wrong table or view would show.
  for (const char* key : {"a", "b", "c"}) tables.TaskTable().AddRow(key, key);
  views.TaskView().AddRow("a", "a");
  views.StepView().AddRow("a1", "1");
  views.StepView().AddRow("a2", "2");
  const StatusCounts counts = CountTasks(tables, views);
  EXPECT_EQ(counts.all_tasks, 3);
  EXPECT_EQ(counts.visible_tasks, 1);
  EXPECT_EQ(counts.task_steps, 2);
}

}  // namespace
}  // namespace vx::window
