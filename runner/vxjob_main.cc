// VxJob: the job runner. The server starts it once per step with a pipe on
// its standard input (the start record and commands) and one on its standard
// output (the answers); it takes no arguments and sets no exit code.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/clock.h"
#include "runner/console.h"
#include "runner/display_access.h"
#include "runner/run_job.h"
#include "store/settings.h"

namespace {

// Puts /dev/null on fds 0 and 1 (the pipe ends have moved away), and on fd 2
// when it is closed, so that nothing the step or a library opens later can
// land on a standard descriptor.
void ParkStandardDescriptors() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  if (::fcntl(2, F_GETFD) == -1) ::dup2(null_fd, 2);
  if (null_fd > 2) ::close(null_fd);
}

}  // namespace

int main() {
  // No standard input: no server to serve.
  if (::fcntl(0, F_GETFD) == -1) return 0;
  vx::runner::IgnoreConsoleSignals();
  // The server's death ends the run as the end of its pipe does.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Orphans of the step stay below the runner, which collects them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A session of its own, so the console can become its terminal; a runner
  // the server started as a session leader already has one.
  ::setsid();

  // The step must never inherit the server's pipe ends: they move off the
  // standard descriptors and close on exec.
  const int command_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int answer_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ParkStandardDescriptors();
  if (command_fd < 0) return 0;

  // A runner that died kept its step's account on the display; whoever
  // starts next takes that access back.
  vx::runner::WithdrawAbandonedDisplayAccess();

  // The keys are read once, from the settings store the server's
  // environment names (VX_REGISTRY_ROOT is passed on to the runner).
  vx::SettingsStore settings_store(vx::HiveDirsFromEnvironment());
  const vx::runner::RunnerKeys keys{vx::ServerSettings(settings_store)};
  const vx::SystemClock clock;
  vx::runner::StandardServices services(clock);
  vx::runner::RunJob(command_fd, answer_fd, services.services(), keys);
  return 0;
}
