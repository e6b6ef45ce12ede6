#pragma once
// libvips, opened the first time a picture is decoded or written (dlopen). The program does not
// link it: a start that handles no picture maps neither libvips nor the image libraries it
// pulls in. The declarations come from libvips' own header.

#include <vips/vips.h>

#include "base/error.h"

namespace zembrit::pdf {

// The libvips and GLib functions the program calls, with their declared types.
#define ZEMBRIT_VIPS_FUNCTIONS(X)                                                           \
  X(vips_init) X(vips_error_buffer) X(vips_error_clear) X(vips_error) X(g_object_unref) \
  X(g_free) X(vips_image_new_from_memory) X(vips_image_write_to_memory)                 \
  X(vips_image_write_to_buffer) X(vips_image_get_width) X(vips_image_get_height)        \
  X(vips_image_get_bands) X(vips_image_get_format) X(vips_image_guess_interpretation)   \
  X(vips_pngload_buffer) X(vips_jpegload_buffer) X(vips_gifload_buffer)                 \
  X(vips_tiffload_buffer) X(vips_magickload_buffer) X(vips_magicksave_buffer)           \
  X(vips_pngsave) X(vips_linear1) X(vips_cast_uchar) X(vips_colourspace)                \
  X(vips_bandjoin_const1) X(vips_extract_band)

struct VipsLibrary {
#define ZEMBRIT_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  ZEMBRIT_VIPS_FUNCTIONS(ZEMBRIT_VIPS_MEMBER)
#undef ZEMBRIT_VIPS_MEMBER
};

// The library, loaded and initialised once per process on the first call (thread-safe). Error:
// "Failed to load the image library {file}: {cause}" when it or one of its functions is missing
// or it fails to start; every later call returns the same error.
Result<const VipsLibrary*> vips_library();

}  // namespace zembrit::pdf
