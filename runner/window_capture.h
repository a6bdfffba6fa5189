// Pictures of the step's windows. Nobody watches the server's display, so
// when the server kills the step, at the end of the run and whenever the
// task drops the trigger file _VxC_ into its run folder, each titled
// top-level window of the step's processes is brought to the top, given a
// moment to repaint, copied from the screen and saved in the run folder as
// "#<pid>_<n>#<window id>_<title part>.jpg" (or ".bmp").
//
// The server waits for the runner's answer meanwhile, so a whole pass keeps
// within its answer deadline: the delay before each picture is capped, no
// window is started once the pass's time is used up, and the X connection
// gives up at a deadline of its own. Runners that capture on one display at
// once take turns through an exclusive lock on a shared lock file, which the
// kernel releases when a runner dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/path.h"
#include "platform/runtime_folder.h"
#include "platform/window_system.h"
#include "runner/picture_files.h"
#include "runner/process_tree_job.h"
#include "runner/run_state.h"
#include "runner/runner_hooks.h"
#include "runner/trigger_file.h"

namespace vx::runner {

// The trigger file of the run folder.
inline constexpr char kTriggerFileName[] = "_VxC_";
// The file of the runtime folder whose lock the runners take turns on.
inline constexpr std::string_view kCaptureLockName = "Capture.lock";
// The capture lock in the server's runtime folder; empty (no lock) when
// there is no runtime folder.
std::string CaptureLockPath();
// The longest delay before one window's picture, whatever the run asks for.
inline constexpr int kMaxPictureDelayMs = 5000;
// The time after which a pass starts no further window (delays and waits
// for the lock included); what a started window still needs is bounded by
// kCaptureGrace, so a pass ends well inside the server's 10-second answer
// deadline.
inline constexpr std::chrono::milliseconds kCapturePassBudget{7000};
inline constexpr std::chrono::milliseconds kCaptureGrace{1500};
// The longest title part of a picture's name, in bytes.
inline constexpr std::size_t kMaxTitlePart = 100;

// The title part of a picture's name: the title cut at its first NUL, at
// most kMaxTitlePart bytes (never cutting a UTF-8 character in two), each
// of ". : \ / ," replaced by "_".
std::string TitleToFileName(std::string_view title);

// "#<pid>_<n>#<window id>_<title part>", the picture's name without its
// extension.
std::string PictureBaseName(pid_t pid, int n, WindowId window, std::string_view title_part);

// The display of the step: DISPLAY from the step's environment list (its
// last entry), else the runner's own environment. The authority file is
// the list's XAUTHORITY, read with the task's file identity, when the list
// names one (an unreadable one gives no cookie, never the runner's); else
// the runner's own.
DisplayAddress StepDisplayAddress(const RunState& state);

// What a pass works with; tests replace parts of it.
struct CaptureTools {
  using Clock = std::chrono::steady_clock;
  // Opens the window system of the step's display; null when there is none.
  std::function<std::unique_ptr<WindowSystem>(const DisplayAddress&, Clock::time_point)>
      open_windows = OpenX11WindowSystem;
  // Writes a JPEG picture; false sends the picture to a bitmap file instead.
  std::function<bool(PictureFolder&, const std::string&, const RgbImage&)> write_jpeg =
      WriteJpegFile;
  // The steady clock and a pause of it.
  std::function<Clock::time_point()> now = Clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  // The lock file ("" for none), and how a runner waits for it: a try every
  // lock_poll, at most lock_tries times (and never beyond the pass's time);
  // then it goes ahead without the lock.
  std::string lock_path = CaptureLockPath();
  std::chrono::milliseconds lock_poll{200};
  int lock_tries = 200;
  std::chrono::milliseconds pass_budget = kCapturePassBudget;
  std::chrono::milliseconds grace = kCaptureGrace;
  // How the trigger file is looked for.
  TriggerTools trigger;
};

class WindowPictures final : public PictureCapture {
 public:
  // Pictures of the windows of the job's processes.
  explicit WindowPictures(ProcessTreeJob& job, CaptureTools tools = {});
  ~WindowPictures() override;

  // A pass over every process of the job: nothing while the run's picture
  // delay is below 0 or the start record switched pictures off; else the
  // run folder's older pictures of the current type are deleted and the
  // windows captured. final (KILL, end of run) leaves the captured windows
  // hidden and writes a console line per process, window or not; else they
  // are shown again afterwards, the last captured first.
  void CaptureFinalPictures(RunState& state, bool final) override;
  // When the run folder holds the trigger file as a regular file, deletes it
  // and, once deleted, takes a pass with final clear.
  void TestTriggerFile(RunState& state) override;
  // The windows of one process (id < 1: of every process of the job); with
  // log set the console line "Process #<id> killed at end of job, ...".
  void CaptureProcessWindows(RunState& state, bool log, pid_t id);
  // The windows of every live process of the job, in the job's order; with
  // log set a console line per process that names the job as well.
  void CaptureJobWindows(RunState& state, bool log);

 private:
  struct Pass;
  class PassScope;

  // The titled windows of one process, numbered from 1.
  void EnumProcessWindows(Pass& pass, pid_t id, bool log);
  // Brings one window to the top and saves its picture.
  void CaptureOneWindow(Pass& pass, WindowId window, pid_t id, int n,
                        const std::string& title_part);
  // Writes the picture of the window as name (without extension): JPEG when
  // the pass asks for it and it can be written, else a bitmap.
  void SaveWindowPicture(Pass& pass, WindowId window, const std::string& name);
  void Sleep(std::chrono::milliseconds delay);

  ProcessTreeJob& job_;
  CaptureTools tools_;
  TriggerFile trigger_;
  Pass* pass_ = nullptr;  // the pass under way, while one is
};

}  // namespace vx::runner
