// The picture files of the step's windows, in the run folder: JPEG through
// libjpeg at quality 75, or a Windows bitmap written by our own writer. The
// run folder is the task's, so every file of it is reached with the task
// user's file-system identity (runner/task_files.h) and never through a
// link, and a picture replaces an older one by a rename.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/owned_fd.h"
#include "platform/window_system.h"
#include "runner/run_state.h"

namespace vx::runner {

// The quality of every JPEG picture.
inline constexpr int kJpegQuality = 75;

// The JPEG encoding of the image (YCbCr, 2x2 subsampling); false when the
// image is empty, the encoder refused it or libjpeg cannot be loaded (it is
// loaded on the first picture encoded).
bool EncodeJpeg(const RgbImage& image, int quality, std::string* jpeg);

// The bitmap file of the image: "BM", a 54-byte header (info header of 40
// bytes), 24 bits a pixel without compression, a positive height (rows from
// the bottom up), each row padded to a multiple of 4 bytes.
std::string EncodeBmp(const RgbImage& image);

// The run folder of a run, opened for its pictures and trigger file.
class PictureFolder {
 public:
  // Opens the run folder with the task's identity, without following a
  // link; ok() is false when it cannot be.
  explicit PictureFolder(const RunState& state);

  // True when the folder is open.
  bool ok() const { return folder_.get() >= 0; }
  // Deletes every entry named "#" ... "." type (the type compared without
  // regard to case); errors are ignored.
  void DeletePictures(std::string_view type);
  // Writes bytes as the file name (a plain name, no "/") through a
  // temporary file and a rename; false when it is not written.
  bool WriteFile(const std::string& name, std::string_view bytes);
  // Deletes the file name; false when it could not be deleted.
  bool Delete(const std::string& name);

 private:
  FileIdentity identity_;
  OwnedFd folder_;
};

// The image as a JPEG file of quality kJpegQuality: true when written.
bool WriteJpegFile(PictureFolder& folder, const std::string& name, const RgbImage& image);

// The image as a bitmap file: true when written.
bool WriteBmpFile(PictureFolder& folder, const std::string& name, const RgbImage& image);

}  // namespace vx::runner
