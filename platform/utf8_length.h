// The length of UTF-8 text as a reader counts it: in characters, not bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace vx {

// The characters of text: every byte but the continuation bytes of UTF-8
// (10xxxxxx), so that a malformed byte still counts as one character.
std::size_t CharacterCount(std::string_view text);

}  // namespace vx
