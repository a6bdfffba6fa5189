// What one queue server keeps for its whole run besides its task tables:
// built once by the program's main (or by a test) and handed to the queue
// server and to whoever needs a part of it, so that no part of it is
// process-wide.
#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/random_source.h"

#include "store/cipher_key.h"
#include "store/non_working_days.h"
#include "store/resource_classes.h"
#include "store/server_log.h"
#include "store/settings.h"

namespace vx::engine {

// Where the served queue lies, and the account groups' names once read.
struct QueuePaths {
  std::string root;          // the queue folder with a trailing "/"; "" until it is set
  std::string input_folder;  // root & "$InQ/", where clients drop task and request files
  std::string data_folder;   // root & "$Data/", the server log's and Classes.dat's; "" unset
  std::string admin_group;   // the administrators group once read; "" reads it again
  std::string users_group;   // the users group once read; "" reads it again
};

struct ServerState {
  // clock and random serve the whole server and must outlive the state;
  // settings: the server's settings, in the store main built.
  ServerState(const Clock& clock, RandomSource& random, ServerSettings settings)
      : clock(clock),
        random(random),
        settings(settings),
        cipher_key(settings),
        log(clock),
        calendar(clock, log) {}

  // The server's clock: every time stamp, the calendar's looks at its file.
  const Clock& clock;
  // What the server draws its salts and fillers from.
  RandomSource& random;
  // The server's settings; read afresh at every use.
  ServerSettings settings;
  // The password key, loaded from the settings when the state is built.
  CipherKeyInUse cipher_key;

  // The resource classes and weights: the defaults until the start-up loads
  // Classes.dat; the options dialog changes them.
  ResourceClasses classes = DefaultResourceClasses();
  QueuePaths paths;
  // The server log, in the data folder once it is known.
  ServerLogWriter log;
  // The non-working days of the served queue (its $JobQ/NonWork.dat), read
  // through the queue root that QueueFolders holds open.
  NonWorkingDayCache calendar;
};

// Sets the queue root (a trailing "/" added) and what follows from it: the
// input folder, the data folder and the server log. "" clears them all. The
// calendar follows the root QueueFolders opens, not this path.
void SetQueueRoot(ServerState& state, std::string root);

}  // namespace vx::engine
