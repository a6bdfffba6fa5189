#include "runner/console_screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/utf8_length.h"

namespace vx::runner {
namespace {

// What the second cell of a wide character holds.
constexpr uint32_t kWideContinuation = static_cast<uint32_t>(-1);

}  // namespace

std::unique_ptr<ConsoleScreen> ConsoleScreen::Create(int rows, int cols) {
  std::unique_ptr<Cell[], Free> cells(static_cast<Cell*>(
      std::calloc(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), sizeof(Cell))));
  if (cells == nullptr) return nullptr;
  return std::unique_ptr<ConsoleScreen>(new ConsoleScreen(rows, cols, std::move(cells)));
}

ConsoleScreen::ConsoleScreen(int rows, int cols, std::unique_ptr<Cell[], Free> cells)
    : rows_(rows), cols_(cols), cells_(std::move(cells)) {}

const VTermStateCallbacks* ConsoleScreen::Callbacks() {
  // The rest (the cursor, pens, bell, resizes) changes no character.
  static const VTermStateCallbacks callbacks = [] {
    VTermStateCallbacks c{};
    c.putglyph = &PutGlyph;
    c.scrollrect = &ScrollRect;
    c.moverect = &MoveRect;
    c.erase = &EraseRect;
    c.settermprop = &SetTermProp;
    c.setlineinfo = &SetLineInfo;
    return c;
  }();
  return &callbacks;
}

std::string ConsoleScreen::RowText(int row) const {
  std::string line;
  for (int col = 0; col < cols_; ++col) {
    const Cell* cell = At(row, col);
    if (cell == nullptr || cell->chars[0] == 0) {
      line.push_back(' ');
      continue;
    }
    if (cell->chars[0] == kWideContinuation) continue;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell->chars[i] != 0; ++i) {
      AppendUtf8(cell->chars[i], &line);
    }
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

ConsoleScreen::Cell* ConsoleScreen::At(int row, int col) const {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return nullptr;
  int stored = top_ + row;
  if (stored >= rows_) stored -= rows_;
  return &cells_[static_cast<std::size_t>(stored) * static_cast<std::size_t>(cols_) +
                 static_cast<std::size_t>(col)];
}

void ConsoleScreen::Erase(VTermRect rect, bool selective) {
  const int first_col = std::max(rect.start_col, 0);
  const int end_col = std::min(rect.end_col, cols_);
  for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, rows_); ++row) {
    Cell* cell = At(row, first_col);  // a row's cells lie side by side
    for (int col = first_col; col < end_col; ++col, ++cell) {
      if (selective && cell->protected_cell) continue;
      cell->chars[0] = 0;
      cell->protected_cell = false;
    }
  }
}

int ConsoleScreen::PutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  auto& screen = *static_cast<ConsoleScreen*>(user);
  Cell* cell = screen.At(pos.row, pos.col);
  if (cell == nullptr) return 0;
  int i = 0;
  for (; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) cell->chars[i] = info->chars[i];
  if (i < VTERM_MAX_CHARS_PER_CELL) cell->chars[i] = 0;
  for (int col = 1; col < info->width; ++col) {
    if (Cell* right = screen.At(pos.row, pos.col + col)) right->chars[0] = kWideContinuation;
  }
  cell->protected_cell = info->protected_cell;
  return 1;
}

int ConsoleScreen::ScrollRect(VTermRect rect, int downward, int rightward, void* user) {
  auto& screen = *static_cast<ConsoleScreen*>(user);
  const int rows = screen.rows_;
  // Anything but a vertical scroll of the whole buffer moves cells, through
  // MoveRect and EraseRect, as libvterm's screen does.
  if (rightward != 0 || downward == 0 || rect.start_row != 0 || rect.end_row != rows ||
      rect.start_col != 0 || rect.end_col != screen.cols_) {
    return 0;
  }
  if (downward >= rows || downward <= -rows) {
    screen.Erase(rect, false);
    return 1;
  }
  // The ring turns: the rows that leave at one edge come back empty at the
  // other.
  screen.top_ = (screen.top_ + downward + rows) % rows;
  if (downward > 0) {
    rect.start_row = rows - downward;
  } else {
    rect.end_row = -downward;
  }
  screen.Erase(rect, false);
  return 1;
}

int ConsoleScreen::MoveRect(VTermRect dest, VTermRect src, void* user) {
  auto& screen = *static_cast<ConsoleScreen*>(user);
  const int cols =
      std::min(src.end_col - src.start_col, screen.cols_ - std::max(dest.start_col, src.start_col));
  const int downward = src.start_row - dest.start_row;
  // Row by row in the order that reads each source row before it is
  // overwritten.
  for (int i = 0; i < dest.end_row - dest.start_row && cols > 0; ++i) {
    const int row = downward < 0 ? dest.end_row - 1 - i : dest.start_row + i;
    Cell* to = screen.At(row, dest.start_col);
    const Cell* from = screen.At(row + downward, src.start_col);
    if (to != nullptr && from != nullptr) {
      std::memmove(to, from, static_cast<std::size_t>(cols) * sizeof(Cell));
    }
  }
  return 1;
}

int ConsoleScreen::EraseRect(VTermRect rect, int selective, void* user) {
  static_cast<ConsoleScreen*>(user)->Erase(rect, selective != 0);
  return 1;
}

int ConsoleScreen::SetTermProp(VTermProp prop, VTermValue* value, void*) {
  // One buffer, as a console has: a full-screen program's switch to an
  // alternate one is refused, and it draws into this one.
  return prop == VTERM_PROP_ALTSCREEN && value->boolean ? 0 : 1;
}

int ConsoleScreen::SetLineInfo(int row, const VTermLineInfo* new_info,
                               const VTermLineInfo* old_info, void* user) {
  auto& screen = *static_cast<ConsoleScreen*>(user);
  // A row made double-width (or double-width with another height) shows
  // its left half only; its right half is emptied.
  const bool changed = new_info->doublewidth != old_info->doublewidth ||
                       new_info->doubleheight != old_info->doubleheight;
  if (changed && new_info->doublewidth) {
    screen.Erase(VTermRect{row, row + 1, screen.cols_ / 2, screen.cols_}, false);
  }
  return 1;
}

}  // namespace vx::runner
