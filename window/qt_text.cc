/*
 * Turns byte strings into QString and back through UTF-8, with Latin-1 as the fallback for bytes
 * that fail to decode.
 */
#include "window/qt_text.h"

#include <QByteArrayView>
#include <QLabel>
#include <QStringDecoder>

namespace vx::window {

QString QtText(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString ScreenText(std::string_view bytes) {
  // Stateless makes a sequence cut off at the end count as an error instead of being held back for
  // more input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text;
  // Latin-1 gives every byte a character: a lone E9 shows as é.
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString ScreenLines(std::string_view bytes) {
  return ScreenText(bytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

std::string Bytes(const QString& text) { return text.toUtf8().toStdString(); }

QLabel* PlainLabel(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(QtText(text), parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace vx::window
