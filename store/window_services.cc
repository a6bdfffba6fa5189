/*
 * Asks the window for a tree node; any exception counts as absent.
 */
#include "store/window_services.h"

namespace vx {

bool NodeExists(WindowServices& window, std::string_view key) {
  try {
    return window.HasTreeNode(key);
  } catch (...) {
    return false;
  }
}

}  // namespace vx
