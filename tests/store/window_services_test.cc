#include "store/window_services.h"

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace vx {
namespace {

// A window whose tree holds the given node keys and fails on the key "bad".
class TreeWindow final : public WindowServices {
 public:
  explicit TreeWindow(std::set<std::string, std::less<>> nodes) : nodes_(std::move(nodes)) {}
  void LoadTree() override {}
  void LoadListFromTree(std::string_view, bool) override {}
  void RefreshQueueView() override {}
  void RefBar() override {}
  void EnableStartStopQueue(bool) override {}
  std::string ShowQueueFolderDialog() override { return "/srv/queue/"; }
  bool HasTreeNode(std::string_view key) override {
    if (key == "bad") throw std::runtime_error("tree not ready");
    return nodes_.contains(key);
  }

 private:
  std::set<std::string, std::less<>> nodes_;
};

TEST(WindowServicesTest, NodeExistsAsksTheTreeAndTurnsErrorsIntoFalse) {
  TreeWindow window({"Jobs", "Running"});
  EXPECT_TRUE(NodeExists(window, "Jobs"));
  EXPECT_TRUE(NodeExists(window, "Running"));
  EXPECT_FALSE(NodeExists(window, "Ready"));
  EXPECT_FALSE(NodeExists(window, "bad"));
}

TEST(WindowServicesTest, HeadlessWindowHasNoTreeAndNoDialog) {
  HeadlessWindowServices window;
  window.LoadTree();
  window.LoadListFromTree("Jobs", true);
  window.RefreshQueueView();
  window.RefBar();
  window.EnableStartStopQueue(true);
  EXPECT_EQ(window.ShowQueueFolderDialog(), "");
  EXPECT_FALSE(NodeExists(window, "Jobs"));
  EXPECT_FALSE(NodeExists(window, ""));
}

}  // namespace
}  // namespace vx
