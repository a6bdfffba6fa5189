// What one queue server keeps for its whole run besides its task tables:
// built once by the program's main (or by a test) and handed to the queue
// server and to whoever needs a part of it, so that no part of it is
// process-wide.
#pragma once

#include "store/resource_classes.h"

namespace vx::engine {

struct ServerState {
  // The resource classes and weights: the defaults until the start-up loads
  // Classes.dat; the options dialog changes them.
  ResourceClasses classes = DefaultResourceClasses();
};

}  // namespace vx::engine
