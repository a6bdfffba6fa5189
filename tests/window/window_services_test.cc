/*
 * Checks the headless window services, the placing of a window from stored settings, and the
 * mapping from queue changes to window calls. NotingWindow overrides the display methods and keeps
 * what it was asked for, so ShowWindow and ShowQueueChange can be tested without a display.
 */
#include "window/window_services.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/settings.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

TEST(WindowServicesTest, HeadlessWindowHasNoTreeAndNoDialog) {
  HeadlessWindowServices window;
  window.LoadTree();
  window.LoadListFromTree("Jobs", true);
  window.RefreshQueueView();
  window.RefBar();
  window.EnableStartStopQueue(true);
  // The headless window gives the same empty answer as a cancelled dialog.
  EXPECT_EQ(window.ShowQueueFolderDialog(), "");
  EXPECT_FALSE(window.HasTreeNode("Jobs"));
  EXPECT_FALSE(window.HasTreeNode(""));
}

// A window that notes what it is asked to show.
class NotingWindow final : public WindowServices {
 public:
  // The placement is kept apart from the call list, so tests compare it on its own.
  void PlaceWindow(const WindowPlacement& where) override { placement = where; }
  void SetMinimumTrackSize(std::int32_t width, std::int32_t height) override {
    calls.push_back("minimum " + std::to_string(width) + "x" + std::to_string(height));
  }
  void LoadTree() override { calls.emplace_back("tree"); }
  void LoadListFromTree(std::string_view, bool) override { calls.emplace_back("list"); }
  void RefreshQueueView() override { calls.emplace_back("refresh"); }
  void RefBar() override { calls.emplace_back("bar"); }
  void EnableStartStopQueue(bool started) override {
    // A started queue is one that can be stopped, hence the crossed wording.
    calls.emplace_back(started ? "stop enabled" : "start enabled");
  }
  std::string ShowQueueFolderDialog() override { return ""; }
  bool HasTreeNode(std::string_view) override { return false; }

  std::vector<std::string> calls;
  WindowPlacement placement;  // the last placement asked for
};

TEST(WindowServicesTest, WindowIsShownWhereItsSettingsPlaceIt) {
  vx::testing::TempSettingsStore settings;
  // A result of 0 means the value was stored; ASSERT ends the test otherwise, as the placement
  // below depends on it.
  ASSERT_EQ(settings.settings().SaveServerSetting(kSectionStartSet, "MainLeft", "200"), 0);
  ASSERT_EQ(settings.settings().SaveServerSetting(kSectionStartSet, "MainTop", "top"),
            0);  // not a number
  ASSERT_EQ(settings.settings().SaveServerSetting(kSectionStartSet, "WinState", "70000"),
            0);  // not 16 bits
  ASSERT_EQ(settings.settings().SaveServerSetting(kSectionStartSet, "MainHeight", "-5"), 0);
  NotingWindow window;
  window.ShowWindow(settings.settings());
  EXPECT_EQ(window.calls, std::vector<std::string>{"minimum 9500x7000"});
  // The left edge 200 comes from the store. The text "top" and the too large 70000 give way to the
  // defaults 1000 and 0, the width was never stored and becomes 10000, and -5 is a valid number
  // and passes through unchanged.
  EXPECT_EQ(window.placement, (WindowPlacement{200, 1000, 10000, -5, 0}));
}

TEST(WindowServicesTest, EachAnnouncedChangeIsShownAsBefore) {
  struct Case {
    engine::QueueChange what;
    bool queue_started;
    std::vector<std::string> calls;
  };
  // Only the queue state looks at the flag, and it updates the buttons before the status bar.
  const Case cases[] = {
      {engine::QueueChange::kTaskList, false, {"tree"}},
      {engine::QueueChange::kTaskRows, false, {"refresh"}},
      {engine::QueueChange::kQueueState, true, {"stop enabled", "bar"}},
      {engine::QueueChange::kQueueState, false, {"start enabled", "bar"}},
  };
  for (const Case& c : cases) {
    // A new window for each case keeps earlier calls out of the comparison.
    NotingWindow window;
    ShowQueueChange(window, c.what, c.queue_started);
    EXPECT_EQ(window.calls, c.calls) << static_cast<int>(c.what) << " " << c.queue_started;
  }
}

}  // namespace
}  // namespace vx
