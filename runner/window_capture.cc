#include "runner/window_capture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/ascii.h"
#include "platform/file_identity.h"
#include "platform/path.h"
#include "platform/x_connection.h"
#include "runner/step_process.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

using Clock = CaptureTools::Clock;

constexpr std::string_view kKilledLineEnd =
    " killed at end of job, final window(s) picture(s) may exist!";

// Runs the action when the scope ends, however it ends.
template <typename Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Action action_;
};

// True when the run wants no pictures: its delay is below 0, or the start
// record said so, which no internal command may undo.
bool PicturesOff(const RunState& state) {
  return state.capture_interval < 0 || state.record.cs_time_delay < 0;
}

// The value of the run's environment list's last entry of the name
// (compared without regard to case), deciphered with the run's table; none
// when the name is missing or its value empty.
std::optional<std::string> LastListValue(const RunState& state, std::string_view name) {
  const std::vector<std::string>& list = state.environment;
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
    const std::size_t equals = entry->find('=');
    if (equals == std::string::npos ||
        !AsciiEqualsNoCase(std::string_view(*entry).substr(0, equals), name)) {
      continue;
    }
    const std::string_view value = std::string_view(*entry).substr(equals + 1);
    if (value.empty()) return std::nullopt;
    if (value.front() == kEncipheredMark) {
      return DecipherMarkedValue(value.substr(1), state.keys->env);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// The runners' lock on the capture lock file; the kernel drops it when the
// holder dies, so a dead runner never leaves it taken.
class CaptureLock {
 public:
  // Opens (creates) the lock file with the runner's own rights; a lock
  // file that cannot be opened leaves captures unserialised.
  explicit CaptureLock(const std::string& path) {
    if (path.empty()) return;
    ::mkdir(FolderOf(path).c_str(), 0755);
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  ~CaptureLock() { Release(); }
  CaptureLock(const CaptureLock&) = delete;
  CaptureLock& operator=(const CaptureLock&) = delete;

  // Takes the lock, waiting for another runner a try every lock_poll at
  // most lock_tries times and never beyond until; then the capture goes
  // ahead without it. True when held.
  bool Take(const CaptureTools& tools, const std::function<void(std::chrono::milliseconds)>& sleep,
            Clock::time_point until) {
    if (!fd_) return false;
    for (int tries = 0;; ++tries) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return held_ = true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      const Clock::time_point now = tools.now();
      if (tries >= tools.lock_tries || now >= until) return false;
      sleep(std::min<std::chrono::milliseconds>(
          tools.lock_poll, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
    }
  }
  // Lets go of the lock when held.
  void Release() {
    if (held_) ::flock(fd_.get(), LOCK_UN);
    held_ = false;
  }

 private:
  OwnedFd fd_;
  bool held_ = false;
};

// The window's rectangle and what the screen shows there.
bool GrabWindow(WindowSystem& windows, WindowId window, RgbImage* image) {
  WindowRect rect;
  return windows.Rect(window, &rect) && windows.Grab(rect, image);
}

}  // namespace

// What one pass works with: the run folder, the lock, the window system
// and its windows.
struct WindowPictures::Pass {
  Pass(const CaptureTools& tools, const RunState& state)
      : state(state),
        tools(tools),
        folder(state),
        lock(tools.lock_path),
        window_deadline(tools.now() + tools.pass_budget),
        jpeg(AsciiEqualsNoCase(state.picture_type, "JPG")),
        delay(std::clamp(state.capture_interval, 0, kMaxPictureDelayMs)) {}

  // The display's windows, connected to at the first need; none without a
  // display, a run folder or pictures.
  WindowSystem* Windows() {
    if (!opened) {
      opened = true;
      if (!PicturesOff(state) && folder.ok()) {
        windows = tools.open_windows(StepDisplayAddress(state), window_deadline + tools.grace);
      }
    }
    return windows.get();
  }

  // The top-level windows, top first, with their owners; read once a pass.
  const std::vector<std::pair<WindowId, pid_t>>& Listing() {
    if (!listing) {
      listing.emplace();
      for (const WindowId window : windows->TopLevelWindowsTopFirst()) {
        listing->emplace_back(window, windows->PidOf(window));
      }
    }
    return *listing;
  }

  const RunState& state;
  const CaptureTools& tools;
  PictureFolder folder;
  CaptureLock lock;
  Clock::time_point window_deadline;  // no window is started after it
  bool jpeg;
  int delay;  // ms, capped
  bool opened = false;
  std::unique_ptr<WindowSystem> windows;
  std::optional<std::vector<std::pair<WindowId, pid_t>>> listing;
  std::vector<WindowId> captured;  // of the process under way, in order
};

// Opens a pass unless one is under way already, and ends the one it opened.
class WindowPictures::PassScope {
 public:
  PassScope(WindowPictures& owner, const RunState& state) : owner_(owner) {
    if (owner_.pass_ != nullptr) return;
    own_ = std::make_unique<Pass>(owner_.tools_, state);
    owner_.pass_ = own_.get();
  }
  ~PassScope() {
    if (own_) owner_.pass_ = nullptr;
  }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

  Pass& pass() { return *owner_.pass_; }

 private:
  WindowPictures& owner_;
  std::unique_ptr<Pass> own_;
};

std::string CaptureLockPath() {
  const std::string folder = RuntimeFolderPath();
  return folder.empty() ? std::string() : JoinPath(folder, kCaptureLockName);
}

std::string TitleToFileName(std::string_view title) {
  title = title.substr(0, title.find('\0'));
  std::size_t length = std::min(title.size(), kMaxTitlePart);
  // Never half a UTF-8 character: back off over continuation bytes to the
  // start of the character that the cut would split.
  if (length < title.size()) {
    std::size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(title[start]) & 0xC0) == 0x80) --start;
    length = start;
  }
  std::string part(title.substr(0, length));
  for (char& c : part) {
    if (c == '.' || c == ':' || c == '\\' || c == '/' || c == ',') c = '_';
  }
  return part;
}

std::string PictureBaseName(pid_t pid, int n, WindowId window, std::string_view title_part) {
  return "#" + std::to_string(pid) + "_" + std::to_string(n) + "#" + std::to_string(window) + "_" +
         std::string(title_part);
}

DisplayAddress StepDisplayAddress(const RunState& state) {
  DisplayAddress address;
  if (auto display = LastListValue(state, "DISPLAY")) {
    address.display = std::move(*display);
  } else if (const char* own = std::getenv("DISPLAY"); own != nullptr) {
    address.display = own;
  }
  if (auto authority = LastListValue(state, "XAUTHORITY")) {
    FileIdentity identity = TaskFileIdentity(state);
    ScopedFileIdentity as_task(identity.uid, identity.gid, std::move(identity.groups));
    address.authority = as_task.ok() ? ReadAuthorityFile(*authority) : "";
  }
  return address;
}

WindowPictures::WindowPictures(ProcessTreeJob& job, CaptureTools tools)
    : job_(job), tools_(std::move(tools)), trigger_(tools_.trigger) {}

WindowPictures::~WindowPictures() = default;

void WindowPictures::CaptureFinalPictures(RunState& state, bool final) {
  if (PicturesOff(state)) return;
  PassScope scope(*this, state);
  // Each pass replaces the pictures of earlier ones, earlier steps' too.
  scope.pass().folder.DeletePictures(state.picture_type);
  CaptureProcessWindows(state, final, 0);
}

void WindowPictures::TestTriggerFile(RunState& state) {
  // A trigger that cannot be deleted would start a pass after every command.
  if (!trigger_.Take(state, kTriggerFileName)) return;
  CaptureFinalPictures(state, false);
}

void WindowPictures::CaptureProcessWindows(RunState& state, bool log, pid_t id) {
  if (id < 1) {
    CaptureJobWindows(state, log);
    return;
  }
  PassScope scope(*this, state);
  EnumProcessWindows(scope.pass(), id, log);
  if (log) {
    state.console.SendText("\r\nProcess #" + std::to_string(id) + std::string(kKilledLineEnd));
  }
}

void WindowPictures::CaptureJobWindows(RunState& state, bool log) {
  const pid_t job_number = job_.step_pid();
  if (job_number <= 0) return;  // no step was started: no job
  std::vector<pid_t> processes;
  for (const ProcessStat& process : job_.AllMembers()) {
    if (process.state != 'Z') processes.push_back(process.pid);
  }
  if (processes.empty()) return;
  PassScope scope(*this, state);
  for (const pid_t id : processes) {
    EnumProcessWindows(scope.pass(), id, log);
    if (log) {
      state.console.SendText("\r\nProcess #" + std::to_string(id) + "  Job #" +
                             std::to_string(job_number) + std::string(kKilledLineEnd));
    }
  }
}

void WindowPictures::EnumProcessWindows(Pass& pass, pid_t id, bool log) {
  if (pass.Windows() == nullptr) return;
  pass.captured.clear();
  int count = 0;
  for (const auto& [window, owner] : pass.Listing()) {
    if (owner != id) continue;
    if (tools_.now() >= pass.window_deadline) break;  // the server is waiting
    std::string title = pass.windows->Title(window);
    title.resize(std::min(title.size(), title.find('\0')));
    if (title.empty()) continue;
    ++count;
    CaptureOneWindow(pass, window, id, count, TitleToFileName(title));
  }
  // The processes live on after a trigger: their windows come back, the
  // first captured ending on top, as they stood.
  if (!log) {
    for (auto window = pass.captured.rbegin(); window != pass.captured.rend(); ++window) {
      pass.windows->RestoreAndRaise(*window);
    }
  }
}

void WindowPictures::CaptureOneWindow(Pass& pass, WindowId window, pid_t id, int n,
                                      const std::string& title_part) {
  if (window == 0) return;
  pass.captured.push_back(window);
  WindowSystem& windows = *pass.windows;
  pass.lock.Take(
      tools_, [this](std::chrono::milliseconds pause) { Sleep(pause); }, pass.window_deadline);
  windows.RestoreAndRaise(window);
  const bool input_held = windows.GrabInput();
  windows.SetTopmost(window, true);
  // Whatever happens while the picture is taken, the window, the input and
  // the lock are given back, and the window goes out of the next one's way.
  const ScopeExit undo([&] {
    windows.SetTopmost(window, false);
    if (input_held) windows.UngrabInput();
    pass.lock.Release();
    windows.Hide(window);
  });
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(pass.window_deadline - tools_.now());
  const auto delay = std::min(std::chrono::milliseconds(pass.delay), left);
  if (delay.count() > 0) Sleep(delay);
  windows.RestoreAndRaise(window);
  SaveWindowPicture(pass, window, PictureBaseName(id, n, window, title_part));
}

void WindowPictures::SaveWindowPicture(Pass& pass, WindowId window, const std::string& name) {
  if (pass.jpeg) {
    RgbImage image;
    if (GrabWindow(*pass.windows, window, &image) &&
        tools_.write_jpeg(pass.folder, name + ".jpg", image)) {
      return;
    }
  }
  // The bitmap is the fallback of a JPEG that was not written, taken afresh.
  pass.folder.Delete(name + ".bmp");
  RgbImage image;
  if (GrabWindow(*pass.windows, window, &image)) WriteBmpFile(pass.folder, name + ".bmp", image);
}

void WindowPictures::Sleep(std::chrono::milliseconds delay) {
  if (tools_.sleep) {
    tools_.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace vx::runner
