// Walks through one text held in memory, line by line, with a settable line
// delimiter, and can step back over the line it has just read. The task file
// reader and the queue database loader read whole files through it.
#pragma once

#include <cstddef>
#include <string>

namespace vx {

class VxStringReader {
 public:
  // An empty text with the delimiter CR LF; set the text before reading.
  VxStringReader() = default;

  // The next line without its delimiter; "" (and no change) at the end.
  std::string ReadNextLine();
  // Moves back to the start of the line last read (see the note in the .cc).
  void SkipOneBack();
  // Passes over one line without returning it.
  void SkipOneForward();
  // True when every character has been read.
  bool IsEOF() const;

  // The whole text.
  const std::string& toString() const { return text_; }
  // Replaces the text and starts reading again at its first character.
  void toString(std::string vNewValue);
  // Starts reading again at the first character.
  void ResetPosition() { position_ = 1; }

  // The line delimiter, never empty.
  const std::string& Delimiter() const { return delimiter_; }
  // Sets the delimiter; an empty value is ignored; the position is kept.
  void Delimiter(std::string vNewValue);

 private:
  // Finds the end of the line that starts at position_ and moves past it.
  // Returns the line's length in characters.
  std::size_t AdvanceOneLine();

  std::string text_;
  std::string delimiter_ = "\r\n";
  // 1-based position of the next unread character; past the end when it
  // exceeds the text's length. Held as size_t so no text length can overflow it.
  std::size_t position_ = 1;
};

}  // namespace vx
