#include "store/window_services.h"

namespace vx {

bool HeadlessWindowServices::NodeExists(std::string_view) { return false; }

}  // namespace vx
