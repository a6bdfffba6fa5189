// The task tree's node model: the root "Jobs", the four status groups under
// it, and under each group a node per domain and under that a node per user
// name met in the task table. The tree only grows; a display mirrors it by
// taking the nodes from the count it already shows on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vx {

// Keys, texts and tags of the fixed nodes.
inline constexpr std::string_view kRootNodeKey = "Jobs";
inline constexpr std::string_view kRootNodeText = "Tasks";
inline constexpr std::string_view kTagRoot = "Jobs";
inline constexpr std::string_view kTagStatus = "Status";
inline constexpr std::string_view kTagDomain = "Domain";
inline constexpr std::string_view kTagUser = "User";
// The group nodes in the order they stand under the root.
inline constexpr std::string_view kStatusGroups[] = {"Running", "Ready", "Waiting", "Complete"};

// Key of the domain node under a group. Domain and user names come from task
// files and may hold "\", so each part is escaped ("\" -> "\\") and joined
// with "\|", which an escaped part never holds: distinct (group, domain, user)
// triples always give distinct keys.
std::string DomainNodeKey(std::string_view group, std::string_view domain);
// Key of the user node under that domain node.
std::string UserNodeKey(std::string_view group, std::string_view domain, std::string_view user);

struct TreeNode {
  std::string key;
  std::string text;
  std::string tag;     // kTagRoot, kTagStatus, kTagDomain or kTagUser
  std::string image;   // picture key, for the normal and the selected picture
  std::string parent;  // key of the parent node; "" for the root
  bool expanded = false;
};

class TaskTree {
 public:
  // True when a node has that key.
  bool Has(std::string_view key) const;
  // The node with that key; raises 35601 when there is none.
  const TreeNode& Node(std::string_view key) const;
  // Number of nodes.
  int NodeCount() const { return static_cast<int>(nodes_.size()); }
  // Node n (0-based) in the order the nodes were added; parents come first.
  const TreeNode& NodeAt(int n) const { return nodes_.at(static_cast<std::size_t>(n)); }
  // Keys of the children of a node, in the order they were added.
  std::vector<std::string> Children(std::string_view key) const;

  // Adds a node under parent ("" for the root); raises 35601 for a missing
  // parent and 35602 for a key the tree holds already.
  const TreeNode& Add(TreeNode node);
  // Expands or collapses a node; raises 35601 when there is none.
  void SetExpanded(std::string_view key, bool expanded);

  // The selected node's key; "" while none is selected.
  const std::string& SelectedKey() const { return selected_; }
  // True when that node is the selected one.
  bool IsSelected(std::string_view key) const { return !selected_.empty() && selected_ == key; }
  // Selects the node with that key; raises 35601 when there is none.
  void Select(std::string_view key);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  // Index of the node with that key in nodes_; raises 35601 when there is none.
  std::size_t IndexOf(std::string_view key) const;

  std::vector<TreeNode> nodes_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
  std::string selected_;
};

}  // namespace vx
