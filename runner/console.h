// The runner's console: a pseudo-terminal of the start record's buffer size.
// The step's standard input, output and error are its slave side; what the
// step writes, and the runner's own lines, feed a screen model of that size,
// whose text is what the console and diagnostic files keep.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_library.h"

namespace vx {
struct VtermCalls;  // platform/vterm_library.h
}  // namespace vx

namespace vx::runner {

class Console {
 public:
  // The largest screen that OpenConsole sets up: cells in all, and columns
  // or rows (a console buffer's own limit).
  static constexpr long kMaxCells = 1L << 23;
  static constexpr int kMaxSide = 32766;
  // The most bytes that one Drain moves.
  static constexpr std::size_t kDrainLimit = 1 << 20;

  // The screen model's functions come from the process's libvterm, loaded
  // at the first OpenConsole.
  Console();
  // The same with the functions from library (a test's); without them
  // OpenConsole sets up no screen.
  explicit Console(LibrarySource<VtermCalls> library);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Opens the console: 1 open; 2 no pseudo-terminal could be allocated;
  // 0 the screen could not be set up (a size beyond the limits, or no
  // screen model's library). Width and
  // height are the buffer size; one below 1 takes the default 80 x 300.
  int OpenConsole(std::string_view title, int width, int height);
  // Closes the pseudo-terminal and frees the screen; safe to call twice.
  void CloseConsole();
  // Writes text and CR LF to the console after what the step wrote so far;
  // the number of bytes taken, or -1 when the console is closed. The text is
  // shown literally: a lone LF starts a new line as CR LF does, and control
  // characters other than BS, TAB and BEL (escape sequences among them) show
  // as "?" instead of acting on the screen.
  int SendText(std::string_view text);

  // The master side of the terminal, for poll(); -1 when closed.
  int MasterFd() const;
  // The slave's device path (the step's terminal and PAM's tty).
  const std::string& SlaveName() const;
  // A new descriptor on the slave for the step (close-on-exec); -1 on failure.
  int OpenSlave() const;
  // Makes the terminal the controlling terminal of the calling process, which
  // must lead a session without one (after setsid()); false on failure.
  bool TakeControllingTerminal();
  // Moves what the terminal holds now (at most kDrainLimit bytes, so that a
  // step that never stops writing cannot hold the runner) into the screen;
  // never blocks.
  void Drain();
  // Drains until the terminal was quiet for quiet_ms, at most max_ms.
  void DrainUntilQuiet(int quiet_ms, int max_ms);

  // The console text (UTF-8): rows first_row..cursor row, each without
  // trailing blanks and followed by CR LF; a wide character counts once,
  // an empty cell is a blank.
  std::string ConsoleText(int first_row = 0) const;
  // Writes ConsoleText into path without following links, through a
  // temporary name and a rename: 1 written, -1 the file could not be
  // written (path is a link or not a plain file, its folder is missing, a
  // write failed). A closed console writes an empty file.
  int DumpConsoleText(int first_row, const std::string& path) const;

  // The title given to OpenConsole.
  const std::string& title() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes the runner deaf to the terminal's and the pipe's signals (interrupt,
// quit, hang-up, the job-control stops and SIGPIPE), so that nothing typed or
// closed ends it; the step resets them for itself.
void IgnoreConsoleSignals();

}  // namespace vx::runner
