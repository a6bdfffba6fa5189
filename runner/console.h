// The runner's console: a pseudo-terminal of the start record's buffer size.
// The step's standard input, output and error are its slave side; what the
// step writes, and the runner's own lines, feed a screen model of that size,
// whose text is what the console and diagnostic files keep.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vx::runner {

class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Opens the console: 1 open; 2 no pseudo-terminal could be allocated;
  // 0 the screen could not be set up. Width and height are the buffer size.
  int OpenConsole(std::string_view title, int width, int height);
  // Closes the pseudo-terminal and frees the screen; safe to call twice.
  void CloseConsole();
  // Writes text and CR LF to the console after what the step wrote so far;
  // the number of bytes taken, or -1 when the console is closed.
  int SendText(std::string_view text);

  // The master side of the terminal, for poll(); -1 when closed.
  int MasterFd() const;
  // The slave's device path (the step's terminal and PAM's tty).
  const std::string& SlaveName() const;
  // A new descriptor on the slave for the step (close-on-exec); -1 on failure.
  int OpenSlave() const;
  // Moves everything the terminal holds now into the screen; never blocks.
  void Drain();
  // Drains until the terminal was quiet for quiet_ms, at most max_ms.
  void DrainUntilQuiet(int quiet_ms, int max_ms);

  // The console text: rows first_row..cursor row, each without trailing
  // blanks and followed by CR LF.
  std::string ConsoleText(int first_row = 0) const;
  // Writes ConsoleText into path without following links, through a
  // temporary name and a rename: 1 written, -1 the file could not be
  // written, 0 the cursor row is below 0.
  int DumpConsoleText(int first_row, const std::string& path) const;

  // The title given to OpenConsole.
  const std::string& title() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::runner
