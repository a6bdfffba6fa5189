#include "window/qt_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/message_service.h"
#include "store/queue_tables.h"
#include "store/settings.h"
#include "support/temp_settings_store.h"
#include "window/qt_test_app.h"

namespace vx::window {
namespace {

// Notes the calls that reach it.
class NotingWindow final : public WindowServices {
 public:
  void LoadTree() override { calls.push_back("tree"); }
  void LoadListFromTree(std::string_view, bool) override { calls.push_back("list"); }
  void RefreshQueueView() override { calls.push_back("refresh"); }
  void RefBar() override { calls.push_back("bar"); }
  void EnableStartStopQueue(bool started) override {
    calls.push_back(started ? "stop enabled" : "start enabled");
  }
  std::string ShowQueueFolderDialog() override { return "/chosen/"; }
  bool HasTreeNode(std::string_view) override { return true; }
  std::vector<std::string> calls;
};

class YesService final : public MessageService {
 public:
  MessageAnswer Show(std::string_view, MessageButtons, MessageIcon, MessageAnswer) override {
    return MessageAnswer::kYes;
  }
};

// The engine takes its references to the window and the boxes when the
// server is built, before the program shows its window: they must follow.
TEST(QtEngineHostTest, ReferencesTakenBeforeTheWindowReachIt) {
  const SystemClock clock;
  const ServerLogWriter log(clock);
  QtEngineHost host(clock, log);
  WindowServices& window = host.window();
  MessageService& messages = host.messages();
  EXPECT_FALSE(window.HasTreeNode("Jobs"));  // unattended: no tree

  NotingWindow shown;
  YesService boxes;
  std::string splash;
  host.UseDisplay(&shown, &boxes, [&](std::string_view text) { splash = text; });
  window.RefreshQueueView();
  window.RefBar();
  EXPECT_EQ(shown.calls, (std::vector<std::string>{"refresh", "bar"}));
  EXPECT_TRUE(window.HasTreeNode("Jobs"));
  EXPECT_EQ(window.ShowQueueFolderDialog(), "/chosen/");
  EXPECT_EQ(messages.Show("?", MessageButtons::kYesNo, MessageIcon::kQuestion, MessageAnswer::kNo),
            MessageAnswer::kYes);
  EXPECT_TRUE(host.SetSplashText("Loading Tree..."));
  EXPECT_EQ(splash, "Loading Tree...");
}

// The window learns whether the queue runs from the dispatch timer the
// engine has just switched.
TEST(QtEngineHostTest, AnnouncedChangesReachTheWindowShownLast) {
  vx::testing::QtTestApp();
  const SystemClock clock;
  const ServerLogWriter log(clock);
  QtEngineHost host(clock, log);
  NotingWindow shown;
  YesService boxes;
  host.QueueChanged(engine::QueueChange::kTaskList);    // unattended: nothing to show
  EXPECT_FALSE(host.SetSplashText("Loading Tree..."));  // and no splash to show it on
  host.UseDisplay(&shown, &boxes, {});
  host.SetTimerEnabled(engine::EngineTimer::kDispatch, true);
  host.QueueChanged(engine::QueueChange::kQueueState);
  host.QueueChanged(engine::QueueChange::kTaskList);
  host.SetTimerEnabled(engine::EngineTimer::kDispatch, false);
  host.QueueChanged(engine::QueueChange::kQueueState);
  host.QueueChanged(engine::QueueChange::kTaskRows);
  EXPECT_EQ(shown.calls, (std::vector<std::string>{"stop enabled", "bar", "tree", "start enabled",
                                                   "bar", "refresh"}));
}

// The views follow the engine's loads and saves whether or not a window
// shows them: their widths are kept with every save either way.
TEST(QtEngineHostTest, KeptViewsAreEmptiedByALoadAndStoredByASave) {
  vx::testing::TempSettingsStore settings;
  QueueTables tables{settings.settings()};
  tables.DefineColumns();
  QueueViews views(tables);
  views.BuildColumns();
  const SystemClock clock;
  const ServerLogWriter log(clock);
  QtEngineHost host(clock, log);
  host.QueueSaving();  // no views kept yet: nothing stored
  EXPECT_EQ(settings.settings().ReadServerSetting(kSectionSettings, "JobName", "<none>"), "<none>");

  host.KeepViews(&views);
  views.TaskView().ColumnAt(1).width = 2000;
  views.TaskView().AddRow("000001-A", "A");
  views.StepView().AddRow("000001-A-Step1", "Step 0001");
  host.QueueSaving();
  EXPECT_EQ(settings.settings().ReadServerSetting(kSectionSettings, "JobName", "<none>"), "2000");
  EXPECT_EQ(settings.settings().ReadServerSetting(kSectionSettings, "Steps", "<none>"), "1440");
  EXPECT_EQ(views.TaskView().RowCount(), 1);
  host.TablesEmptied();
  EXPECT_EQ(views.TaskView().RowCount(), 0);
  EXPECT_EQ(views.StepView().RowCount(), 0);
}

}  // namespace
}  // namespace vx::window
