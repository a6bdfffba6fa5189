// The task user's own settings for the step. The step finds them in the
// user's home through the PAM session that the logon opens
// (runner/user_logon.h); there is no separate settings file to mount.
#pragma once

#include <string>
#include <string_view>

namespace vx::runner {

// Mounts (load) or unmounts the user's profile for the run; the report text
// starts with "1" when that succeeded and "0" otherwise. Callers go on
// either way.
std::string MountUserProfile(std::string_view account, bool load);

}  // namespace vx::runner
