/*
 * Checks the node key functions and the TaskTree container without opening a window. The key test
 * feeds names full of separator characters into UserNodeKey and DomainNodeKey and counts how many
 * different strings come out. The tree tests add nodes parent first, read back children, selection
 * and expansion, and expect a VxError when a key is missing or already there.
 */
#include "window/task_tree.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "store/vx_error.h"

namespace vx {
namespace {

// Domain and user names come from task files, so every triple must get its
// own key however the names use the separator characters.
TEST(NodeKeyTest, DistinctNamesNeverShareAKey) {
  const std::vector<std::tuple<std::string, std::string>> pairs = {
      {"A\\B", "C"}, {"A", "B\\C"}, {"A\\", "B"}, {"A", "\\B"},  {"A\\|B", ""},
      {"A", "|B"},   {"A|", "B"},   {"A", ""},    {"", "A"},     {"A\\\\", ""},
      {"A\\", "\\"}, {"A", "\\|"},  {"", ""},     {"A\\|", "B"}, {"A", "|\\B"},
  };
  std::set<std::string> keys;
  for (const auto& [domain, user] : pairs) {
    EXPECT_TRUE(keys.insert(UserNodeKey("Ready", domain, user)).second) << domain << " / " << user;
    // The result is not checked here because a domain such as A occurs in several pairs and gives
    // the same key again.
    keys.insert(DomainNodeKey("Ready", domain));
  }
  // Domain keys, user keys and the group keys are all distinct from each other.
  std::set<std::string> domains;
  for (const auto& [domain, user] : pairs) domains.insert(domain);
  // A domain key equal to a user key would shrink the set: 15 pairs with 8 different domains must
  // leave 23 keys.
  EXPECT_EQ(keys.size(), pairs.size() + domains.size());
  for (std::string_view group : kStatusGroups) EXPECT_FALSE(keys.contains(std::string(group)));
  EXPECT_NE(DomainNodeKey("Ready", "x"), DomainNodeKey("Waiting", "x"));
}

TEST(TaskTreeTest, AddsUnderExistingParentsOnly) {
  TaskTree tree;
  // The fifth field is the parent's key; an empty one makes a root, so Jobs can be added first.
  tree.Add({"Jobs", "Tasks", "Jobs", "Jobs", "", true});
  tree.Add({"Ready", "Ready", "Status", "Ready", "Jobs", true});
  tree.Add({"Waiting", "Waiting", "Status", "Waiting", "Jobs", true});
  EXPECT_EQ(tree.Children("Jobs"), (std::vector<std::string>{"Ready", "Waiting"}));
  EXPECT_TRUE(tree.Children("Ready").empty());

  try {
    tree.Add({"x", "x", "Domain", "Domain", "Nowhere", false});
    FAIL() << "a missing parent was accepted";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrElementNotFound);
  }
  try {
    tree.Add({"Ready", "Ready", "Status", "Ready", "Jobs", true});
    FAIL() << "a duplicate key was accepted";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrKeyNotUnique);
  }
  // Both refused additions must leave the tree as it was, with Jobs, Ready and Waiting.
  EXPECT_EQ(tree.NodeCount(), 3);
}

TEST(TaskTreeTest, SelectsAndExpandsExistingNodesOnly) {
  TaskTree tree;
  tree.Add({"Jobs", "Tasks", "Jobs", "Jobs", "", false});
  EXPECT_EQ(tree.SelectedKey(), "");
  tree.Select("Jobs");
  tree.SetExpanded("Jobs", true);
  EXPECT_TRUE(tree.IsSelected("Jobs"));
  EXPECT_TRUE(tree.Node("Jobs").expanded);
  EXPECT_THROW(tree.Select("Ready"), VxError);
  EXPECT_THROW(tree.SetExpanded("Ready", true), VxError);
  // The failed Select must not clear or move the earlier selection.
  EXPECT_EQ(tree.SelectedKey(), "Jobs");
}

}  // namespace
}  // namespace vx
