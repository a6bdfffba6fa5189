// ASCII-only case folding. Text is bytes; bytes outside A-Z and a-z are never
// changed, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// Upper-cases a-z; every other byte stays as it is.
std::string AsciiUpper(std::string_view text);
// Lower-cases A-Z; every other byte stays as it is.
std::string AsciiLower(std::string_view text);
// True when the texts are equal ignoring ASCII case.
bool AsciiEqualsNoCase(std::string_view a, std::string_view b);

}  // namespace vx
