// Decoding the JPEG pictures the runner writes, for tests that check what
// a picture shows.
#pragma once

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::testing {

// The decoded pixels (top row first, RGB) of a JPEG, with its size.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<std::uint8_t> rgb;

  // The pixel at column x, row y (top row 0).
  const std::uint8_t* At(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  }
};

namespace internal {
struct JpegDecodeError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
}  // namespace internal

// Decodes jpeg into *out; false when it is no JPEG.
inline bool DecodeJpeg(const std::string& jpeg, DecodedJpeg* out) {
  jpeg_decompress_struct info;
  internal::JpegDecodeError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<internal::JpegDecodeError*>(common->err)->jump, 1);
  };
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->components = info.output_components;
  out->rgb.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row =
        out->rgb.data() + static_cast<std::size_t>(info.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace vx::testing
