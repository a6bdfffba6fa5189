// The folder where the server and its runners keep what lives only while the
// system runs: the single-instance lock and socket, the runner records, the
// runners' capture lock and their display-holder lists. The server and its
// runners find it by one rule, so that a test server's runners never touch
// the system server's files.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// Root's runtime folder (0755); the service unit has it made at start.
inline constexpr std::string_view kRootRuntimeFolder = "/run/velmora";

// The folder's name under a user's $XDG_RUNTIME_DIR.
inline constexpr std::string_view kUserRuntimeFolderName = "velmora";

// The runtime folder's path: $VX_RUNTIME_DIR when set (tests); for root
// kRootRuntimeFolder; for anyone else "$XDG_RUNTIME_DIR/velmora" when that
// names an absolute folder. Empty, with the reason in *error, when there is
// none. Nothing is made or checked here.
std::string RuntimeFolderPath(std::string* error = nullptr);

}  // namespace vx
