// VxServ: the queue server. It admits itself as the one queue server of the
// machine, loads the queue and then runs the engine's ticks in its event
// loop until it is told to end. With a display it shows its window; without
// one it runs unattended.
#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "engine/queue_server.h"
#include "engine/runner_process.h"
#include "engine/server_start.h"
#include "platform/instance_lock.h"
#include "store/cipher_key.h"
#include "store/server_log.h"
#include "store/settings.h"
#include "window/display_check.h"
#include "window/qt_host.h"
#include "window/queue_views.h"
#include "window/server_task_bus.h"
#include "window/server_window.h"

namespace {

using vx::MessageAnswer;
using vx::MessageButtons;
using vx::MessageIcon;

constexpr int kExitRefused = 1;

void Box(vx::MessageService& messages, std::string_view text, MessageIcon icon) {
  (void)messages.Show(text, MessageButtons::kOk, icon, MessageAnswer::kOk);
}

// SIGTERM, SIGINT and SIGHUP arrive as readable data on a descriptor the
// event loop watches, so the server ends between two ticks, never inside
// one, and saves its queue.
int BlockEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// What to do when ServPath names no folder: the setting, the store it is
// read from and the command that sets it.
std::string NoQueueFolderText() {
  const char* root = std::getenv("VX_REGISTRY_ROOT");
  const std::string store = root != nullptr && *root != '\0'
                                ? "the settings store under VX_REGISTRY_ROOT=" + std::string(root)
                                : std::string("the machine's settings store");
  return "VxServ: no usable queue folder. Set the setting ServPath of section " +
         std::string(vx::kSectionServerSettings) + " in " + store +
         " to an existing folder, e.g.\n  vxreg set '" + std::string(vx::kServerKeyPath) + "\\" +
         std::string(vx::kSectionServerSettings) + "' ServPath /var/spool/velmora/\n";
}

// Clients encipher passwords with the same key; while it is the public
// default, anyone can decipher the passwords in task files.
void WarnOfDefaultCipherKey(const vx::CipherKeyInUse& key, const vx::ServerLogWriter& log) {
  try {
    if (!vx::IsDefaultCipherKey(key.Current())) return;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "VxServ: the cipher key cannot be used: %s\n", error.what());
    return;
  }
  const std::string text =
      "The cipher key is the built-in default: passwords in task files can be deciphered by "
      "anyone. Set CipherKey of section ClientSettings on the server and every client.";
  (void)log.Write(text);
  std::fprintf(stderr, "VxServ: %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Standard descriptors first: a lock file opened while fd 2 is closed
  // would otherwise receive the server's error texts.
  if (!vx::engine::PrepareServerProcess()) {
    std::perror("VxServ: preparing the server process");
    return kExitRefused;
  }
  const std::string arguments =
      vx::engine::ArgumentText(argc, const_cast<const char* const*>(argv));
  if (vx::engine::AsksRegistration(arguments)) return 0;

  // Blocked before Qt starts threads of its own (the display connection's
  // reader among them), which would otherwise take the signal and die of it.
  const int end_signals = BlockEndSignals();
  if (end_signals < 0) {
    std::perror("VxServ: watching for SIGTERM, SIGINT and SIGHUP");
    return kExitRefused;
  }
  const bool has_display = vx::window::HasDisplay();
  const std::unique_ptr<QCoreApplication> app =
      has_display ? std::make_unique<QApplication>(argc, argv)
                  : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication::setApplicationName(QString::fromUtf8(vx::engine::kApplicationTitle.data(),
                                                         vx::engine::kApplicationTitle.size()));
  // The server's clock, randomness and state, handed to every part that
  // needs them.
  const vx::SystemClock clock;
  vx::SystemRandom random;
  // The one settings store of the process; everything below reads and
  // writes the settings through it.
  vx::SettingsStore settings_store(vx::HiveDirsFromEnvironment());
  const vx::ServerSettings settings(settings_store);
  vx::engine::ServerState state(clock, random, settings);
  vx::window::QtEngineHost host(state.clock, state.log, vx::window::TickIntervalOverride());
  vx::MessageService& messages = host.messages();

  const std::uint8_t os_kind = vx::engine::GetOSKind();
  if (!vx::engine::IsWinNT()) {
    Box(messages, vx::engine::VersionCaption() + " Cannot Work On This Operating System!",
        MessageIcon::kCritical);
    return kExitRefused;
  }

  std::string runtime_error;
  const std::string runtime_folder = vx::InstanceRuntimeFolder(&runtime_error);
  if (runtime_folder.empty()) {
    std::fprintf(stderr, "VxServ: %s\n", runtime_error.c_str());
    return kExitRefused;
  }
  vx::InstanceLock lock;
  const vx::LockResult locked = lock.Acquire(runtime_folder);
  if (locked.outcome != vx::LockOutcome::kAcquired) {
    if (locked.outcome == vx::LockOutcome::kFailed) {
      std::fprintf(stderr, "VxServ: %s\n", locked.message.c_str());
    }
    if (vx::ActivatePrevInstance(runtime_folder) == 0) {
      Box(messages, vx::engine::kAnotherInstanceText, MessageIcon::kExclamation);
    } else {
      // The answer does not say whether the running server has a window:
      // started without a display it has none, and nothing comes forward.
      std::fprintf(stderr,
                   "VxServ: another instance is already running: it was asked to show its window "
                   "(if it has one), and this start ends.\n");
    }
    return kExitRefused;
  }

  if (!vx::engine::TestRegistryWrite(settings, messages)) return kExitRefused;
  vx::engine::ApplyAutoLogonSetting(settings);
  const int autostart = vx::engine::ApplyAutoStartSetting(settings);
  if (vx::engine::IsLogonStart(arguments) && autostart != 1) return 0;

  vx::engine::QueueServerOptions options;
  options.os_kind = os_kind;
  options.reap_orphans = true;
  options.runtime_folder = runtime_folder;
  vx::engine::QueueServer server(host, state, options);
  // The lists the window shows live without a window too: their column
  // widths are kept with every save of the queue either way.
  vx::QueueViews views(server.tables());
  views.BuildColumns();
  host.KeepViews(&views);
  // The window closes only when the operator's close question allows it.
  std::unique_ptr<vx::window::ServerWindow> window;
  if (has_display) {
    window = std::make_unique<vx::window::ServerWindow>(server, views, host, [&server] {
      if (!server.QueryUnload(vx::engine::UnloadMode::kOperator)) return false;
      QCoreApplication::quit();
      return true;
    });
    window->ShowSplash();
  }
  switch (server.StartUp()) {
    case vx::engine::StartUpResult::kReady:
      break;
    case vx::engine::StartUpResult::kNoQueueFolder:
      std::fprintf(stderr, "%s", NoQueueFolderText().c_str());
      return kExitRefused;
    case vx::engine::StartUpResult::kQueueNotLocked:
      std::fprintf(stderr, "VxServ: %s\n", server.lock_refusal().c_str());
      if (has_display) Box(messages, server.lock_refusal(), MessageIcon::kCritical);
      return kExitRefused;
    case vx::engine::StartUpResult::kFolderCheckFailed:
      std::fprintf(stderr,
                   "VxServ: the queue folders could not be made (the reason is in the "
                   "server log %s, or above when it could not be written)\n",
                   state.log.path().c_str());
      return kExitRefused;
  }
  if (window) window->FinishSplash();
  host.Attach(&server);
  // Client programs call the loaded server through ServerTask; without a
  // bus the server runs on, reached through request files only.
  const std::unique_ptr<vx::window::ServerTaskBus> server_task =
      vx::window::OfferServerTask(server.server_task(), state.log);

  // Only a server that has loaded its queue answers a second start; one
  // that is still loading gets the "another desktop" box instead.
  vx::ActivationListener listener;
  if (const int error = listener.StartListening(lock); error != 0) {
    std::fprintf(stderr, "VxServ: a second start cannot reach this server: %s\n",
                 vx::engine::GetApiErrorText(error).c_str());
  }
  // A second start brings the window to the front; without a window the
  // answer alone tells it to give up quietly.
  std::unique_ptr<QSocketNotifier> activation;
  if (listener.fd() >= 0) {
    activation = std::make_unique<QSocketNotifier>(listener.fd(), QSocketNotifier::Read);
    QObject::connect(activation.get(), &QSocketNotifier::activated, app.get(),
                     [&listener, &window] {
                       (void)listener.ServeOne([&window] {
                         if (window) window->BringToFront();
                       });
                     });
  }
  QSocketNotifier ending(end_signals, QSocketNotifier::Read);
  // Ctrl-C is the operator's close; SIGTERM and SIGHUP come from the system,
  // whose shutdown must not wait for an answer.
  QObject::connect(&ending, &QSocketNotifier::activated, app.get(), [&server, end_signals] {
    signalfd_siginfo info;
    auto mode = vx::engine::UnloadMode::kOperator;
    while (::read(end_signals, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo != SIGINT) mode = vx::engine::UnloadMode::kSystem;
    }
    if (server.QueryUnload(mode)) QCoreApplication::quit();
  });

  WarnOfDefaultCipherKey(state.cipher_key, state.log);
  std::fprintf(stderr, "VxServ: %s serving the queue in %s\n", vx::engine::VersionCaption().c_str(),
               state.paths.root.c_str());
  const int status = QCoreApplication::exec();
  if (window) window->SavePlacement();
  // Steps run in process groups of their own, out of reach of a signal to
  // the runners' groups: the runners end them when their input closes.
  server.EndRunners();
  (void)vx::engine::ReapOrphans({});
  return status;
}
