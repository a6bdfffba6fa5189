// The JPEG encoder's library (libjpeg), loaded when a run first writes a
// JPEG picture rather than at every start.
#pragma once

// libjpeg's header needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <string>

#include "platform/shared_library.h"

namespace vx {

// The library's file name; the headers compiled against describe this ABI
// (their JPEG_LIB_VERSION is the soname's number).
inline constexpr char kJpegLibrary[] = "libjpeg.so.62";
static_assert(JPEG_LIB_VERSION == 62, "kJpegLibrary names another ABI than jpeglib.h");

// The functions of libjpeg the picture encoder calls (jpeg_create_compress
// is a macro over jpeg_CreateCompress).
struct JpegCalls {
  decltype(&::jpeg_std_error) jpeg_std_error = nullptr;
  decltype(&::jpeg_CreateCompress) jpeg_CreateCompress = nullptr;
  decltype(&::jpeg_destroy_compress) jpeg_destroy_compress = nullptr;
  decltype(&::jpeg_mem_dest) jpeg_mem_dest = nullptr;
  decltype(&::jpeg_set_defaults) jpeg_set_defaults = nullptr;
  decltype(&::jpeg_set_quality) jpeg_set_quality = nullptr;
  decltype(&::jpeg_start_compress) jpeg_start_compress = nullptr;
  decltype(&::jpeg_write_scanlines) jpeg_write_scanlines = nullptr;
  decltype(&::jpeg_finish_compress) jpeg_finish_compress = nullptr;
};

// The table filled through the loader, or why it could not be.
BoundLibrary<JpegCalls> BindJpeg(LibraryLoader& loader);

// The process's table, bound on the first call through the system loader;
// null when libjpeg or one of its functions is missing (*error, when given,
// then says which).
const JpegCalls* JpegLibrary(std::string* error = nullptr);

}  // namespace vx
