// A text file opened either for reading line by line or for writing whole.
// Reading loads the file at once; lines end at CR LF, and also at a lone LF
// or a lone CR, so that a file edited with a Linux editor reads the same.
// Writing goes to a temporary file beside the target that Commit() moves over
// it atomically, so a crash leaves either the old file or the new one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

class TextFile {
 public:
  enum class Mode { kInput, kOutput };

  // Opens path; raises 53 when it (or its folder) does not exist, 75 on any
  // other failure. For kOutput the target is untouched until Commit().
  TextFile(std::string path, Mode mode);
  // Reads bytes already in memory line by line, for a file that was read
  // through the queue's file layer.
  static TextFile ForReading(std::string bytes);
  // Collects the written lines in memory (written()), for a file that is
  // stored through the queue's file layer; Commit() does nothing.
  static TextFile ForWriting();
  // Without Commit() an output file's temporary file is removed.
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // The next line without its line end; raises 62 past the end of the file.
  std::string ReadLine();
  // True when every line has been read.
  bool IsEOF() const;

  // Writes text and CR LF.
  void WriteLine(std::string_view text);
  // Makes the written text durable and puts it in place of the target file.
  void Commit();
  // The lines written so far by a file made by ForWriting, each with CR LF.
  const std::string& written() const { return data_; }

 private:
  // A file in memory holding data.
  TextFile(Mode mode, std::string data);
  // Raises 54 when the file is not open in the given mode, 52 once closed.
  void RequireMode(Mode mode) const;
  // Writes the pending output to the temporary file.
  void Flush();
  // Closes the temporary file and removes it unless it was committed.
  void Discard();

  std::string path_;
  Mode mode_;
  std::string data_;          // input: the whole file; output: text not yet written
  std::size_t position_ = 0;  // input: offset of the next unread byte
  std::string temp_path_;     // output: the temporary file beside the target
  int fd_ = -1;               // output: open on temp_path_ until Commit()
  bool in_memory_ = false;    // made by ForReading or ForWriting: no file at all
};

}  // namespace vx
