// UTF-8 text: its length as a reader counts it, in characters rather than
// bytes, and characters written out in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// The characters of text: every byte but the continuation bytes of UTF-8
// (10xxxxxx), so that a malformed byte still counts as one character.
std::size_t CharacterCount(std::string_view text);

// Appends the character code_point to *out in UTF-8 (one to four bytes).
void AppendUtf8(std::uint32_t code_point, std::string* out);

}  // namespace vx
