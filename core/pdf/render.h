#pragma once
// Rendering the pages of a PDF document through the PDFium library, loaded at run time.
//
// Each page is drawn at `dpi` onto opaque white. When the page's aspect ratio differs from the
// target paper's (target_height_mm / target_width_mm) by more than 0.01, the page is stretched to
// the paper's aspect ratio, keeping its pixel width. Setting ZEMBRIT_DEBUG_PDF (any UTF-8 value, also empty) writes
// every rendered page as PNG files into "pdf_debug" in the working folder.
//
// A page image is the largest thing in memory while printing; PageRenderer renders one page at a
// time so that a caller can print page by page:
//
//   auto pages = pdf::PageRenderer::open(bytes, 300.0f, 210.0f, 297.0f);
//   if (!pages) return std::unexpected(pages.error());
//   pdf::PageImage image;                  // reused from page to page
//   for (int i = 0; i < pages->page_count(); ++i) {
//     if (pages->render_page_into(i, image)) print(image);   // failed pages are logged
//   }

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pdf/page_image.h"

namespace zembrit::pdf {

// Pages whose image would be larger than this (either side, or in bytes) are refused.
inline constexpr std::int64_t kMaxPageSide = 65535;
inline constexpr std::int64_t kMaxPageBytes = std::int64_t{1} << 31;

struct PageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PageSize&) const = default;
};

// How pages are drawn: R, G, B, A (as the page images of render_pdf_to_images are), or opaque
// R, G, B (3 bytes a pixel, rows padded to 4 bytes: see PageImage), which is how MuPDF draws a page
// without an alpha channel to keep, a quarter less memory and faster. The pixels' colours are the
// same either way.
enum class PixelLayout { rgba, rgb };

// How the edges of text and shapes are drawn: smoothed (antialiased), or hard, each pixel inside
// a shape or not (FPDF_RENDER_NO_SMOOTHTEXT and FPDF_RENDER_NO_SMOOTHPATH), as printers and CUPS'
// own filters draw pages at the printer's resolution. Pictures in the page are smoothed either way.
// A page with hard edges is about half the bytes in the raster a printer is sent, which
// compresses runs of equal pixels: smoothed edges are runs of different greys.
enum class Edges { smooth, hard };

class PageRenderer {
 public:
  // Finds and loads the library and opens the document. `pdf_data` must stay valid and unchanged
  // while the renderer exists. Errors: those of find_pdfium_library, "Failed to load PDFium
  // library: {}", "Failed to load FPDF_...: {}", "Failed to load PDF document", "PDF document
  // has no pages".
  static Result<PageRenderer> open(std::span<const std::uint8_t> pdf_data, float dpi,
                                   float target_width_mm, float target_height_mm,
                                   PixelLayout layout = PixelLayout::rgba, Edges edges = Edges::smooth);
  static Result<PageRenderer> open(std::string_view pdf_data, float dpi, float target_width_mm,
                                   float target_height_mm, PixelLayout layout = PixelLayout::rgba,
                                   Edges edges = Edges::smooth);

  PageRenderer(PageRenderer&&) noexcept;
  PageRenderer& operator=(PageRenderer&&) noexcept;
  ~PageRenderer();  // closes the document and unloads the library

  int page_count() const;

  // Renders the page with zero-based `index`. A page that cannot be loaded, is too large, or
  // whose bitmap fails is logged at ERROR and returned as an error ("Failed to load page {}",
  // "Failed to create bitmap for page {}", "Failed to get bitmap buffer for page {}", "Page {} is
  // too large to render: {}x{} pixels"), with page numbers counted from 1.
  Result<PageImage> render_page(int index);
  // The same into `image`, reusing its memory; on failure `image` holds no page.
  Result<void> render_page_into(int index, PageImage& image);

  // Drawing a page band by band, rows top to bottom, so that only a band is in memory at a time;
  // each band has the pixels of its rows of the page drawn whole:
  //
  //   auto page = pages->begin_page(i);           // logged and checked as render_page does
  //   while (page && !pages->page_done()) {
  //     if (!pages->next_band(280, band)) break;   // about 280 rows: more where nothing may be cut
  //     print(band);                               // band.top: its first row of the page
  //   }
  //   pages->end_page();
  //
  // begin_page gives the page's size as drawn (width, drawn_height(), channels, full_width and
  // full_height as render_page sets them, no pixels); its errors are render_page's. A page not
  // drawn at the size draw_pages_at asks for, or one drawn for debug images, is one band. The page
  // stays open until end_page(), or the next begin_page().
  Result<PageImage> begin_page(int index);
  Result<void> next_band(std::uint32_t rows, PageImage& band);
  bool page_done() const;
  void end_page();

  // Whether the page with `index` renders (it loads and its image is not too large), without
  // drawing or logging it: the size of its image, or nothing.
  std::optional<PageSize> page_size(int index);

  // The size at which the pages rendered from now on are drawn, given the size of their image:
  // a size no larger in either direction (the size the page is printed at) is drawn straight,
  // which is sharper than the larger image shrunk to it; the image then keeps the size it stands
  // for in `full_width` and `full_height`. Any other answer draws the page at its image's size.
  using DrawSize = std::function<PageSize(PageSize image)>;
  void draw_pages_at(DrawSize size);

  struct Impl;

 private:
  explicit PageRenderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Renders every page; pages that fail are left out (and logged), so the list may be empty.
Result<std::vector<PageImage>> render_pdf_to_images(std::span<const std::uint8_t> pdf_data,
                                                    float dpi, float target_width_mm,
                                                    float target_height_mm);
Result<std::vector<PageImage>> render_pdf_to_images(std::string_view pdf_data, float dpi,
                                                    float target_width_mm,
                                                    float target_height_mm);

}  // namespace zembrit::pdf
