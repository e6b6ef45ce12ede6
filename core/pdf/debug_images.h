#pragma once
// Debug copies of rendered pages: "pdf_debug/page_{n}_original.png" as rendered and
// "pdf_debug/page_{n}_opaque.png" with every alpha set to 255. Problems are logged at WARN.

#include "pdf/page_image.h"

namespace zembrit::pdf {

void write_debug_images(const PageImage& image, int page_number);

}  // namespace zembrit::pdf
