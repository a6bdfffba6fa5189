#include "runner/user_profile.h"

namespace vx::runner {

std::string MountUserProfile(std::string_view /*account*/, bool /*load*/) {
  // Linux has no per-user settings hive: the profile is the PAM session and
  // the home, which the logon already provides.
  return "1 Load = 0\r\n\r\n\r\n";
}

}  // namespace vx::runner
