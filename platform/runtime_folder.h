// The machine-wide folder where the server and its runners keep what lives
// only while the system runs: the single-instance lock and socket, the
// runners' capture lock and their display-holder lists.
#pragma once

#include <string_view>

namespace vx {

// Root's runtime folder (0755); the service unit has it made at start.
inline constexpr std::string_view kRootRuntimeFolder = "/run/velmora";

}  // namespace vx
