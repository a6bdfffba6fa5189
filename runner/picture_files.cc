#include "runner/picture_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ascii.h"
#include "platform/fd_write.h"
#include "platform/jpeg_library.h"
#include "runner/global_parameters.h"
#include "runner/task_files.h"

namespace vx::runner {
namespace {

// libjpeg's largest side.
constexpr std::int32_t kMaxJpegSide = 65500;

// libjpeg reports a fatal error by calling error_exit, which must not
// return; this one jumps back to the encoder.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void JumpBack(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// The encoder proper. Nothing between setjmp and a longjmp owns memory of
// its own, so the jump skips no destructor; rows is sized by the caller.
bool CompressRows(const JpegCalls& jpeg, const RgbImage& image, int quality, std::uint8_t* rgb_row,
                  unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg.jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpBack;
  if (setjmp(error.jump) != 0) {
    jpeg.jpeg_destroy_compress(&info);
    return false;
  }
  // What jpeg_create_compress stands for.
  jpeg.jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof(info));
  jpeg.jpeg_mem_dest(&info, buffer, size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg.jpeg_set_defaults(&info);  // YCbCr with 2x2 subsampling of the colour
  jpeg.jpeg_set_quality(&info, quality, TRUE);
  jpeg.jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // The picture keeps its rows from the bottom up; a JPEG starts at the top.
    const std::int32_t row = image.height - 1 - static_cast<std::int32_t>(info.next_scanline);
    const std::uint8_t* bgr = image.Row(row);
    for (std::int32_t x = 0; x < image.width; ++x) {
      rgb_row[3 * x] = bgr[3 * x + 2];
      rgb_row[3 * x + 1] = bgr[3 * x + 1];
      rgb_row[3 * x + 2] = bgr[3 * x];
    }
    JSAMPROW rows[1] = {rgb_row};
    jpeg.jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg.jpeg_finish_compress(&info);
  jpeg.jpeg_destroy_compress(&info);
  return true;
}

void PutLittleEndian(std::string* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

bool EncodeJpeg(const RgbImage& image, int quality, std::string* jpeg) {
  if (image.width <= 0 || image.height <= 0 || image.width > kMaxJpegSide ||
      image.height > kMaxJpegSide ||
      image.bgr.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return false;
  }
  // Without libjpeg no picture can be encoded, as for an image it refuses.
  const JpegCalls* library = JpegLibrary();
  if (library == nullptr) return false;
  std::vector<std::uint8_t> rgb_row(static_cast<std::size_t>(image.width) * 3);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool encoded = CompressRows(*library, image, quality, rgb_row.data(), &buffer, &size);
  if (encoded) jpeg->assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return encoded;
}

std::string EncodeBmp(const RgbImage& image) {
  constexpr std::uint32_t kHeaderBytes = 14 + 40;
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixel_bytes = stride * height;
  std::string bmp = "BM";
  bmp.reserve(kHeaderBytes + pixel_bytes);
  PutLittleEndian(&bmp, kHeaderBytes + pixel_bytes, 4);  // file size
  PutLittleEndian(&bmp, 0, 4);                           // two reserved words
  PutLittleEndian(&bmp, kHeaderBytes, 4);                // offset of the pixels
  PutLittleEndian(&bmp, 40, 4);                          // info header size
  PutLittleEndian(&bmp, width, 4);
  PutLittleEndian(&bmp, height, 4);  // positive: bottom row first
  PutLittleEndian(&bmp, 1, 2);       // planes
  PutLittleEndian(&bmp, 24, 2);      // bits a pixel
  PutLittleEndian(&bmp, 0, 4);       // BI_RGB
  PutLittleEndian(&bmp, pixel_bytes, 4);
  PutLittleEndian(&bmp, 0, 4);  // horizontal resolution: not known
  PutLittleEndian(&bmp, 0, 4);  // vertical resolution
  PutLittleEndian(&bmp, 0, 4);  // colours used
  PutLittleEndian(&bmp, 0, 4);  // important colours
  for (std::int32_t row = 0; row < image.height; ++row) {
    bmp.append(reinterpret_cast<const char*>(image.Row(row)), width * 3);
    bmp.append(stride - width * 3, '\0');
  }
  return bmp;
}

PictureFolder::PictureFolder(const RunState& state) : identity_(TaskFileIdentity(state)) {
  ScopedFileIdentity as_task(identity_.uid, identity_.gid, identity_.groups);
  if (as_task.ok()) folder_.reset(OpenRunFolder(state));
}

void PictureFolder::DeletePictures(std::string_view type) {
  if (!ok()) return;
  ScopedFileIdentity as_task(identity_.uid, identity_.gid, identity_.groups);
  if (!as_task.ok()) return;
  const int listing = ::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  const std::string suffix = "." + std::string(type);
  std::vector<std::string> pictures;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() >= 1 + suffix.size() && name.front() == '#' &&
        AsciiEqualsNoCase(name.substr(name.size() - suffix.size()), suffix)) {
      pictures.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : pictures) ::unlinkat(folder_.get(), name.c_str(), 0);
}

bool PictureFolder::WriteFile(const std::string& name, std::string_view bytes) {
  if (!ok() || !IsPlainFileName(name)) return false;
  ScopedFileIdentity as_task(identity_.uid, identity_.gid, identity_.groups);
  if (!as_task.ok()) return false;
  // A leading "." and the other ending keep the temporary file out of the
  // picture patterns.
  const std::string temporary = ".vxpicture-" + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(folder_.get(), temporary.c_str(), 0);  // left over by a crashed runner of this pid
  OwnedFd fd(::openat(folder_.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool written =
      WriteAllToFd(fd.get(), bytes) == 0 && ::close(fd.release()) == 0 &&
      ::renameat(folder_.get(), temporary.c_str(), folder_.get(), name.c_str()) == 0;
  if (!written) ::unlinkat(folder_.get(), temporary.c_str(), 0);
  return written;
}

bool PictureFolder::Delete(const std::string& name) {
  if (!ok() || !IsPlainFileName(name)) return false;
  ScopedFileIdentity as_task(identity_.uid, identity_.gid, identity_.groups);
  return as_task.ok() && ::unlinkat(folder_.get(), name.c_str(), 0) == 0;
}

bool WriteJpegFile(PictureFolder& folder, const std::string& name, const RgbImage& image) {
  std::string jpeg;
  return EncodeJpeg(image, kJpegQuality, &jpeg) && folder.WriteFile(name, jpeg);
}

bool WriteBmpFile(PictureFolder& folder, const std::string& name, const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0) return false;
  return folder.WriteFile(name, EncodeBmp(image));
}

}  // namespace vx::runner
