/*
 * Keeps the elements in a vector whose index is the element id, so removing the last one frees its
 * id for the next append, while joining leaves the elements in place.
 */
#include "store/vx_string_builder.h"

#include <utility>

namespace vx {

void VxStringBuilder::AppendElement(std::string newStr) { elements_.push_back(std::move(newStr)); }

void VxStringBuilder::AppendElementWithDefDelim(std::string_view newStr) {
  // An empty delimiter matches without moving from forward, so the loop below would never end.
  if (default_delimiter_.empty()) {
    elements_.emplace_back(newStr);
    return;
  }
  std::string doubled;
  doubled.reserve(newStr.size());
  std::size_t from = 0;
  // The search resumes behind each match, so overlaps count once: delimiter ";;" turns ";;;" into
  // ";;;;;".
  for (std::size_t at = newStr.find(default_delimiter_); at != std::string_view::npos;
       at = newStr.find(default_delimiter_, from)) {
    doubled.append(newStr.substr(from, at - from));
    doubled.append(default_delimiter_).append(default_delimiter_);
    from = at + default_delimiter_.size();
  }
  doubled.append(newStr.substr(from));
  elements_.push_back(std::move(doubled));
}

bool VxStringBuilder::HasElement(std::int32_t elementId) const {
  return elementId >= 0 && static_cast<std::size_t>(elementId) < elements_.size();
}

bool VxStringBuilder::UpdateElement(std::int32_t elementId, std::string newElementStr) {
  if (!HasElement(elementId)) return false;
  elements_[static_cast<std::size_t>(elementId)] = std::move(newElementStr);
  return true;
}

std::string VxStringBuilder::GetElement(std::int32_t elementId) const {
  // An existing empty element reads the same; comparing the id with Elements() tells them apart.
  if (!HasElement(elementId)) return "";
  return elements_[static_cast<std::size_t>(elementId)];
}

bool VxStringBuilder::removeLastElement() {
  if (elements_.empty()) return false;
  elements_.pop_back();
  return true;
}

std::string VxStringBuilder::toString() const { return toDelimitedString(""); }

std::string VxStringBuilder::toDelimitedString(std::string_view Delimiter) const {
  std::string joined;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    // Empty elements keep their delimiters: "a", "", "b" joined with "," give "a,,b".
    if (i > 0) joined.append(Delimiter);
    joined.append(elements_[i]);
  }
  return joined;
}

}  // namespace vx
