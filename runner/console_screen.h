// The console's screen buffer: the characters that the terminal's state
// machine (libvterm's VTermState) draws into rows x columns cells, kept as
// libvterm's own screen keeps them but without colours or damage reports.
// The rows form a ring, so that a scroll of the whole buffer (a line feed on
// its last row, what a step writing lines does all the time) moves no cells
// however tall the buffer is; libvterm's screen moves every row instead.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace vx::runner {

class ConsoleScreen {
 public:
  // A buffer of blank cells (rows and cols at least 1); null when the
  // memory for its cells cannot be had.
  static std::unique_ptr<ConsoleScreen> Create(int rows, int cols);
  ConsoleScreen(const ConsoleScreen&) = delete;
  ConsoleScreen& operator=(const ConsoleScreen&) = delete;

  // The callbacks to give the state machine (vterm_state_set_callbacks),
  // with the screen as their user data.
  static const VTermStateCallbacks* Callbacks();

  // The row's text (UTF-8) without trailing blanks: a wide character counts
  // once, an empty cell is a blank.
  std::string RowText(int row) const;

 private:
  struct Cell {
    uint32_t chars[VTERM_MAX_CHARS_PER_CELL];  // ends at the first 0; 0 first: empty
    bool protected_cell;                       // spared by a selective erase
  };
  struct Free {
    void operator()(Cell* cells) const { std::free(cells); }
  };

  ConsoleScreen(int rows, int cols, std::unique_ptr<Cell[], Free> cells);

  // The cell at row and col of the buffer; null outside it.
  Cell* At(int row, int col) const;
  // Empties the cells of rect (a selective erase spares protected ones).
  void Erase(VTermRect rect, bool selective);

  static int PutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user);
  static int ScrollRect(VTermRect rect, int downward, int rightward, void* user);
  static int MoveRect(VTermRect dest, VTermRect src, void* user);
  static int EraseRect(VTermRect rect, int selective, void* user);
  static int SetTermProp(VTermProp prop, VTermValue* value, void* user);
  static int SetLineInfo(int row, const VTermLineInfo* new_info, const VTermLineInfo* old_info,
                         void* user);

  int rows_;
  int cols_;
  int top_ = 0;  // the stored row that holds the buffer's first row
  // Zero bytes are blank cells, so the cells come from calloc: a tall
  // buffer costs memory only for the rows a step reaches.
  std::unique_ptr<Cell[], Free> cells_;
};

}  // namespace vx::runner
