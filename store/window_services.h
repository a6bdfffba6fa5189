// What the engine asks of the server window. The window implements it; a
// server without a display uses the headless implementation.
#pragma once

#include <string_view>

namespace vx {

class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // True when the window's task tree has a node with that key; False when it
  // has none, and on any error (an implementation must not raise).
  virtual bool NodeExists(std::string_view key) = 0;
};

// The services of a server without a window: there is no task tree.
class HeadlessWindowServices final : public WindowServices {
 public:
  bool NodeExists(std::string_view key) override;
};

}  // namespace vx
