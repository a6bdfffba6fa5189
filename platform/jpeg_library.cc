/*
 * Resolves the libjpeg compression functions by name into a table, with the binder's error beside
 * it.
 */
#include "platform/jpeg_library.h"

namespace vx {

BoundLibrary<JpegCalls> BindJpeg(LibraryLoader& loader) {
  BoundLibrary<JpegCalls> bound;
  JpegCalls& c = bound.calls;
  SymbolBinder jpeg(loader, kJpegLibrary);
  jpeg.Bind(&c.jpeg_std_error, "jpeg_std_error");
  // The jpeg_create_compress macro passes this function JPEG_LIB_VERSION and the struct size,
  // which libjpeg checks against its own.
  jpeg.Bind(&c.jpeg_CreateCompress, "jpeg_CreateCompress");
  jpeg.Bind(&c.jpeg_destroy_compress, "jpeg_destroy_compress");
  jpeg.Bind(&c.jpeg_mem_dest, "jpeg_mem_dest");
  jpeg.Bind(&c.jpeg_set_defaults, "jpeg_set_defaults");
  jpeg.Bind(&c.jpeg_set_quality, "jpeg_set_quality");
  jpeg.Bind(&c.jpeg_start_compress, "jpeg_start_compress");
  jpeg.Bind(&c.jpeg_write_scanlines, "jpeg_write_scanlines");
  jpeg.Bind(&c.jpeg_finish_compress, "jpeg_finish_compress");
  // Read last, so that it covers every Bind above.
  bound.error = jpeg.error();
  return bound;
}

const JpegCalls* JpegLibrary(std::string* error) { return BoundOnce<JpegCalls, BindJpeg>(error); }

}  // namespace vx
