// Texts between the system's bytes and the strings Qt shows and takes.
#pragma once

#include <QString>

class QLabel;
class QWidget;

#include <string>
#include <string_view>

namespace vx::window {

// The program's own texts and names, which are UTF-8.
QString QtText(std::string_view utf8);

// Text of the queue's bytes for the screen: UTF-8 when they are valid
// UTF-8, otherwise Latin-1 (task files may hold 8-bit text of any code page).
QString ScreenText(std::string_view bytes);

// ScreenText of a file's CR LF lines for a plain-text view, every CR LF as
// the one line break the view draws (a bare LF is already one).
QString ScreenLines(std::string_view bytes);

// What the operator or a caller typed, as UTF-8 bytes.
std::string Bytes(const QString& text);

// A label of parent showing text as it is: a name or path must never be
// taken as markup.
QLabel* PlainLabel(std::string_view text, QWidget* parent);

}  // namespace vx::window
