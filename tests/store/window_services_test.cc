/*
 * Calls the headless window's tree, list and queue methods, then checks that no folder is chosen
 * and no node exists, even for the key just loaded.
 */
#include "store/window_services.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(WindowServicesTest, HeadlessWindowHasNoTreeAndNoDialog) {
  HeadlessWindowServices window;
  window.LoadTree();
  window.LoadListFromTree("Jobs", true);
  window.RefreshQueueView();
  window.RefBar();
  window.EnableStartStopQueue(true);
  EXPECT_EQ(window.ShowQueueFolderDialog(), "");
  EXPECT_FALSE(window.HasTreeNode("Jobs"));
  EXPECT_FALSE(window.HasTreeNode(""));
}

}  // namespace
}  // namespace vx
