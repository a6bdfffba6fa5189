// Collects strings as an ordered list of elements and joins them into one
// text on demand. Elements are kept exactly as given; joining adds nothing
// but the delimiter asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

class VxStringBuilder {
 public:
  // An empty builder with an empty default delimiter.
  VxStringBuilder() = default;

  // The delimiter that AppendElementWithDefDelim doubles.
  const std::string& DefaultDelimiter() const { return default_delimiter_; }
  // Sets the default delimiter; any text, the empty text included.
  void DefaultDelimiter(std::string value) { default_delimiter_ = std::move(value); }

  // Copies of the elements in order, index 0 first.
  std::vector<std::string> Items() const { return elements_; }
  // Adds newStr as the new last element.
  void AppendElement(std::string newStr);
  // Adds newStr with every DefaultDelimiter in it doubled.
  void AppendElementWithDefDelim(std::string_view newStr);
  // Replaces element elementId; False (and no change) when there is none.
  bool UpdateElement(std::int32_t elementId, std::string newElementStr);
  // Element elementId, or "" when there is none.
  std::string GetElement(std::int32_t elementId) const;
  // Removes the last element; False when the builder is empty.
  bool removeLastElement();
  // The number of elements.
  std::int32_t Elements() const { return static_cast<std::int32_t>(elements_.size()); }

  // All elements joined with nothing between them.
  std::string toString() const;
  // All elements joined with Delimiter between neighbours only.
  std::string toDelimitedString(std::string_view Delimiter) const;
  // Removes all elements; the default delimiter keeps its value.
  void Reset() { elements_.clear(); }

 private:
  // True when elementId names an existing element.
  bool HasElement(std::int32_t elementId) const;

  std::string default_delimiter_;
  std::vector<std::string> elements_;
};

}  // namespace vx
