#pragma once
// Memory for the documents' MuPDF contexts.
//
// Drawing a page asks for page-sized blocks (transparency groups, masks, decoded images) and
// gives them back at the end of the page. Large blocks are mapped in huge pages and kept when
// freed, for the next page (and the next document) to reuse, until release() (see KeptBlocks).

#include <mupdf/fitz.h>

#include "base/kept_blocks.h"

namespace fpdf {

class BlockPool : public zembrit::KeptBlocks {
 public:
  // The blocks kept from page to page: a page's drawing uses a few at a time.
  static constexpr std::size_t kDrawingBlocks = 4;
  static constexpr std::size_t kDrawingBytes = std::size_t{128} << 20;

  BlockPool() : KeptBlocks(kDrawingBlocks, kDrawingBytes) {}

  // The allocator to give fz_new_context; the pool must outlive that context.
  fz_alloc_context allocator();
};

}  // namespace fpdf
