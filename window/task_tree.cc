/*
 * Keeps the tree as one flat vector in the order nodes were added, with a map from key to position
 * for lookup. Nodes name their parent by key and are never removed, so a stored position stays
 * right. Reading, expanding and selecting a node, and the parent check in Add, all go through
 * IndexOf, which raises for an unknown key.
 */
#include "window/task_tree.h"

#include <utility>

#include "store/vx_error.h"

namespace vx {
namespace {

void AppendEscaped(std::string& key, std::string_view part) {
  for (char c : part) {
    if (c == '\\') key += '\\';
    key += c;
  }
}

constexpr std::string_view kKeySeparator = "\\|";

}  // namespace

// Domain A\B under Ready gives Ready\|A\\B. The group goes in unescaped, so it must hold no
// backslash.
std::string DomainNodeKey(std::string_view group, std::string_view domain) {
  std::string key(group);
  key += kKeySeparator;
  AppendEscaped(key, domain);
  return key;
}

std::string UserNodeKey(std::string_view group, std::string_view domain, std::string_view user) {
  std::string key = DomainNodeKey(group, domain);
  key += kKeySeparator;
  AppendEscaped(key, user);
  return key;
}

bool TaskTree::Has(std::string_view key) const { return index_.find(key) != index_.end(); }

std::size_t TaskTree::IndexOf(std::string_view key) const {
  auto found = index_.find(key);
  if (found == index_.end()) {
    throw VxError(kErrElementNotFound, "TaskTree", "Element not found");
  }
  return found->second;
}

const TreeNode& TaskTree::Node(std::string_view key) const { return nodes_[IndexOf(key)]; }

// Scans all nodes; an unknown key gives an empty list instead of raising.
std::vector<std::string> TaskTree::Children(std::string_view key) const {
  std::vector<std::string> keys;
  for (const TreeNode& node : nodes_) {
    if (!node.parent.empty() && node.parent == key) keys.push_back(node.key);
  }
  return keys;
}

// Both checks come before any change, so a refused node leaves the tree as it was. The reference
// returned holds only until the next Add, which may move the vector's storage.
const TreeNode& TaskTree::Add(TreeNode node) {
  if (!node.parent.empty()) IndexOf(node.parent);
  if (Has(node.key)) throw VxError(kErrKeyNotUnique, "TaskTree", "Key is not unique in collection");
  index_.emplace(node.key, nodes_.size());
  nodes_.push_back(std::move(node));
  return nodes_.back();
}

void TaskTree::SetExpanded(std::string_view key, bool expanded) {
  nodes_[IndexOf(key)].expanded = expanded;
}

void TaskTree::Select(std::string_view key) { selected_ = nodes_[IndexOf(key)].key; }

}  // namespace vx
