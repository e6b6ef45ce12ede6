#include "pdf/render.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/job_memory.h"
#include "log/log.h"
#include "pdf/debug_images.h"
#include "pdf/environment.h"
#include "pdf/library_loader.h"
#include "pdf/log_target.h"
#include "pdf/number_text.h"
#include "pdf/pdfium_library.h"

namespace zembrit::pdf {
namespace {

// FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER | FPDF_PRINTING: the page comes out in R, G, B, A order,
// the order page images hold, and images in the document keep their own RGB order on the way.
constexpr int kRenderFlags = 0x811;
// FPDF_RENDER_NO_SMOOTHTEXT | FPDF_RENDER_NO_SMOOTHPATH: hard edges.
constexpr int kHardEdgeFlags = 0x5000;
// FPDFBitmap_CreateEx formats: 32 bits with alpha; 24 bits.
constexpr int kBitmapBgra = 4;
constexpr int kBitmapBgr = 2;

using InitLibraryFn = void (*)();
using DestroyLibraryFn = void (*)();
using LoadMemDocumentFn = void* (*)(const void*, int, const char*);
using CloseDocumentFn = void (*)(void*);
using GetPageCountFn = int (*)(void*);
using LoadPageFn = void* (*)(void*, int);
using ClosePageFn = void (*)(void*);
using GetPageSizeFn = double (*)(void*);
using BitmapCreateExFn = void* (*)(int, int, int, void*, int);
using BitmapDestroyFn = void (*)(void*);
using BitmapFillRectFn = int (*)(void*, int, int, int, int, unsigned long);
using RenderPageBitmapFn = void (*)(void*, void*, int, int, int, int, int, int);
using GetPageBandEndFn = int (*)(void*, int, int, int, int, int, int);

// The 13 functions, in the order they are looked up.
constexpr std::array<const char*, 13> kFunctionNames = {
    "FPDF_InitLibrary",  "FPDF_DestroyLibrary", "FPDF_LoadMemDocument", "FPDF_CloseDocument",
    "FPDF_GetPageCount", "FPDF_LoadPage",       "FPDF_ClosePage",       "FPDF_GetPageWidth",
    "FPDF_GetPageHeight", "FPDFBitmap_CreateEx", "FPDFBitmap_Destroy",  "FPDFBitmap_FillRect",
    "FPDF_RenderPageBitmap"};

struct Functions {
  InitLibraryFn init_library;
  DestroyLibraryFn destroy_library;
  LoadMemDocumentFn load_mem_document;
  CloseDocumentFn close_document;
  GetPageCountFn get_page_count;
  LoadPageFn load_page;
  ClosePageFn close_page;
  GetPageSizeFn get_page_width;
  GetPageSizeFn get_page_height;
  BitmapCreateExFn bitmap_create_ex;
  BitmapDestroyFn bitmap_destroy;
  BitmapFillRectFn bitmap_fill_rect;
  RenderPageBitmapFn render_page_bitmap;
};

template <class Fn>
Fn as(void* address) {
  return reinterpret_cast<Fn>(address);
}

Result<Functions> look_up_functions(const LoadedLibrary& library) {
  std::array<void*, kFunctionNames.size()> found{};
  for (std::size_t i = 0; i < kFunctionNames.size(); ++i) {
    auto address = library.symbol(kFunctionNames[i]);
    if (!address) return failf("Failed to load {}: {}", kFunctionNames[i], address.error().message);
    found[i] = *address;
  }
  return Functions{as<InitLibraryFn>(found[0]),       as<DestroyLibraryFn>(found[1]),
                   as<LoadMemDocumentFn>(found[2]),   as<CloseDocumentFn>(found[3]),
                   as<GetPageCountFn>(found[4]),      as<LoadPageFn>(found[5]),
                   as<ClosePageFn>(found[6]),         as<GetPageSizeFn>(found[7]),
                   as<GetPageSizeFn>(found[8]),       as<BitmapCreateExFn>(found[9]),
                   as<BitmapDestroyFn>(found[10]),    as<BitmapFillRectFn>(found[11]),
                   as<RenderPageBitmapFn>(found[12])};
}

// Truncation toward zero into 32 bits, saturating; not-a-number gives 0.
template <class F>
std::int32_t to_i32(F value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<F>(INT32_MAX)) return INT32_MAX;
  if (value <= static_cast<F>(INT32_MIN)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// Sizes `pixels` to `bytes`, leaving new bytes unset (the page is filled white right after): new
// storage is taken without copying the old page into it. Large storage comes in huge pages from
// the blocks kept for the next job (see PixelAllocator). Storage far larger than needed (a band
// after a band that had to be large) goes back for a block of the size needed: a job's bands
// keep to blocks of their usual size, which stay touched between jobs.
void resize_pixels(Pixels& pixels, std::size_t bytes) {
  if (bytes > pixels.capacity() || bytes < pixels.capacity() / 2) {
    pixels.clear();
    pixels.shrink_to_fit();
    pixels.reserve(bytes);
  }
  pixels.resize(bytes);
}

// Runs `release` when the scope ends.
template <class F>
struct Finally {
  F release;
  ~Finally() { release(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

struct PageRenderer::Impl {
  LoadedLibrary library;
  Functions fn;
  void* document = nullptr;
  int page_count = 0;
  float dpi = 0;
  float target_width_mm = 0;
  float target_height_mm = 0;
  PixelLayout layout = PixelLayout::rgba;
  int flags = kRenderFlags;
  DrawSize draw_size;
  bool debug = false;
  void (*release_with_document)() = nullptr;
  // Beyond PDFium, in our library: where bands of a page may meet. Without it a page is one band.
  GetPageBandEndFn page_band_end = nullptr;

  // A loaded page at its size as drawn.
  struct Opened {
    void* page = nullptr;
    int number = 0;
    std::int32_t width = 0, height = 0;
    std::uint32_t full_width = 0, full_height = 0;
    bool placed = true;  // drawn at the size draw_size asks for (or none was asked)
  };
  // The page being drawn band by band, and its next row.
  Opened banded;
  std::int32_t next_row = 0;
  bool bitmap_made = false;

  Impl(LoadedLibrary lib, Functions functions) : library(std::move(lib)), fn(functions) {
    fn.init_library();
  }
  ~Impl() {
    end_banded();
    if (document) {
      log::debug(kTarget, "Closing PDF document");
      fn.close_document(document);
    }
    log::debug(kTarget, "Cleaning up PDFium library");
    fn.destroy_library();
    if (release_with_document) release_with_document();
    // `library` is freed after this body.
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Result<void> render(int index, PageImage& image);
  // Loads the page and works out its size, logging both; on failure the page is closed.
  Result<Opened> open_page(int index);
  void close_page(void* page) {
    log::debug(kTarget, "Closing PDF page");
    fn.close_page(page);
  }
  // Draws rows [top, top + rows) of the opened page, drawn whole `page.height` rows high, into
  // `image`, on opaque white.
  Result<void> draw_rows(const Opened& page, std::int32_t top, std::int32_t rows, PageImage& image);
  void end_banded();

  // A loaded page's size in points and its image's size at the resolution, stretched to the
  // paper's aspect ratio when the two differ.
  struct Sized {
    double width_pt, height_pt;
    std::int32_t pixel_width, pixel_height;
    std::int32_t final_width, final_height;
    bool adjusted;
    float target_aspect, page_aspect;
  };
  Sized size_of(void* page) const;
  static bool too_large(const Sized& s) {
    const std::int64_t bytes = std::int64_t{s.final_width} * s.final_height * 4;
    return s.final_width > kMaxPageSide || s.final_height > kMaxPageSide || bytes > kMaxPageBytes;
  }
};

PageRenderer::Impl::Sized PageRenderer::Impl::size_of(void* page) const {
  Sized s{};
  s.width_pt = fn.get_page_width(page);
  s.height_pt = fn.get_page_height(page);
  const double scale = static_cast<double>(dpi / 72.0f);
  s.pixel_width = to_i32(s.width_pt * scale);
  s.pixel_height = to_i32(s.height_pt * scale);
  s.final_width = s.pixel_width;
  s.final_height = s.pixel_height;
  s.target_aspect = target_height_mm / target_width_mm;
  s.page_aspect = static_cast<float>(s.height_pt) / static_cast<float>(s.width_pt);
  s.adjusted = std::fabs(s.target_aspect - s.page_aspect) > 0.01f;
  if (s.adjusted) s.final_height = to_i32(static_cast<float>(s.pixel_width) * s.target_aspect);
  return s;
}

PageRenderer::PageRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageRenderer::PageRenderer(PageRenderer&&) noexcept = default;
PageRenderer& PageRenderer::operator=(PageRenderer&&) noexcept = default;
PageRenderer::~PageRenderer() = default;

int PageRenderer::page_count() const { return impl_->page_count; }

Result<PageRenderer> PageRenderer::open(std::string_view pdf_data, float dpi,
                                        float target_width_mm, float target_height_mm,
                                        PixelLayout layout, Edges edges) {
  return open(std::span(reinterpret_cast<const std::uint8_t*>(pdf_data.data()), pdf_data.size()),
              dpi, target_width_mm, target_height_mm, layout, edges);
}

Result<PageRenderer> PageRenderer::open(std::span<const std::uint8_t> pdf_data, float dpi,
                                        float target_width_mm, float target_height_mm,
                                        PixelLayout layout, Edges edges) {
  log::debug(kTarget, "Converting PDF to images at {} DPI", plain_number(dpi));
  const bool debug = unicode_env("ZEMBRIT_DEBUG_PDF").has_value();
  if (debug) log::debug(kTarget, "PDF debug mode enabled - will save images to disk");

  const auto path = ZEMBRIT_TRY(find_pdfium_library());
  auto library = LoadedLibrary::load(path);
  if (!library) return failf("Failed to load PDFium library: {}", library.error().message);
  const auto functions = ZEMBRIT_TRY(look_up_functions(*library));
  // Our library keeps page-sized blocks for the next job; they go back with the job's own memory.
  // The library stays mapped once loaded, so the function stays valid.
  // When job memory takes no further holder, the blocks go back with the document instead.
  void (*release_with_document)() = nullptr;
  if (auto release = library->symbol("FPDF_ReleaseKeptMemory")) {
    if (auto added = job_memory::on_release(as<void (*)()>(*release)); !added) {
      log::warn(kTarget, "The PDF library's blocks are not kept for the next job: {}", added.error().message);
      release_with_document = as<void (*)()>(*release);
    }
  }

  GetPageBandEndFn page_band_end = nullptr;
  if (auto found = library->symbol("FPDF_GetPageBandEnd")) page_band_end = as<GetPageBandEndFn>(*found);

  auto impl = std::make_unique<Impl>(std::move(*library), functions);
  impl->release_with_document = release_with_document;
  impl->page_band_end = page_band_end;
  impl->dpi = dpi;
  impl->target_width_mm = target_width_mm;
  impl->target_height_mm = target_height_mm;
  impl->layout = layout;
  impl->flags = edges == Edges::hard ? kRenderFlags | kHardEdgeFlags : kRenderFlags;
  impl->debug = debug;

  // PDFium takes the length as an int.
  if (pdf_data.size() > static_cast<std::size_t>(INT_MAX)) {
    return failf("Failed to load PDF document: {} bytes is more than PDFium can read",
                 pdf_data.size());
  }
  impl->document = impl->fn.load_mem_document(pdf_data.data(), static_cast<int>(pdf_data.size()),
                                              nullptr);
  if (!impl->document) return fail("Failed to load PDF document");

  impl->page_count = impl->fn.get_page_count(impl->document);
  log::debug(kTarget, "PDF document has {} pages", impl->page_count);
  if (impl->page_count < 1) return fail("PDF document has no pages");
  return PageRenderer(std::move(impl));
}

Result<PageImage> PageRenderer::render_page(int index) {
  PageImage image;
  ZEMBRIT_TRY(render_page_into(index, image));
  return image;
}

Result<void> PageRenderer::render_page_into(int index, PageImage& image) {
  auto rendered = impl_->render(index, image);
  if (!rendered) {
    image.width = 0;
    image.height = 0;
    image.full_width = 0;
    image.full_height = 0;
    image.top = 0;
    image.page_rows = 0;
    image.pixels.clear();  // keeps the memory for the next page
  }
  return rendered;
}

std::optional<PageSize> PageRenderer::page_size(int index) {
  void* page = impl_->fn.load_page(impl_->document, index);
  if (!page) return std::nullopt;
  const Impl::Sized sized = impl_->size_of(page);
  impl_->fn.close_page(page);
  if (Impl::too_large(sized) || sized.final_width <= 0 || sized.final_height <= 0) return std::nullopt;
  return PageSize{sized.final_width, sized.final_height};
}

void PageRenderer::draw_pages_at(DrawSize size) { impl_->draw_size = std::move(size); }

Result<PageRenderer::Impl::Opened> PageRenderer::Impl::open_page(int index) {
  const int number = index + 1;
  log::debug(kTarget, "Processing page {} of {}", number, page_count);

  void* page = fn.load_page(document, index);
  if (!page) {
    log::error(kTarget, "Failed to load page {}", number);
    return failf("Failed to load page {}", number);
  }
  bool keep = false;
  Finally close_unless_kept{[&] {
    if (!keep) close_page(page);
  }};

  const Sized sized = size_of(page);
  if (sized.adjusted) {
    log::debug(kTarget, "Adjusting image to match target aspect ratio: {} (target) vs {} (current)",
               plain_number(sized.target_aspect), plain_number(sized.page_aspect));
  }
  log::debug(kTarget, "Page size: {}x{} points, scaled to {}x{} pixels (final: {}x{})",
             plain_number(sized.width_pt), plain_number(sized.height_pt), sized.pixel_width,
             sized.pixel_height, sized.final_width, sized.final_height);

  // Never trust the document: a page may claim any size.
  if (too_large(sized)) {
    log::error(kTarget, "Page {} is too large to render: {}x{} pixels", number, sized.final_width,
               sized.final_height);
    return failf("Page {} is too large to render: {}x{} pixels", number, sized.final_width,
                 sized.final_height);
  }
  Opened opened{page, number, sized.final_width, sized.final_height, 0, 0, true};
  if (draw_size) {
    const PageSize drawn = draw_size(PageSize{opened.width, opened.height});
    if (drawn.width > 0 && drawn.height > 0 && drawn.width <= opened.width && drawn.height <= opened.height &&
        !(drawn == PageSize{opened.width, opened.height})) {
      log::debug(kTarget, "Drawing page {} at the size it is printed at: {}x{} pixels", number, drawn.width,
                 drawn.height);
      opened.full_width = static_cast<std::uint32_t>(opened.width);
      opened.full_height = static_cast<std::uint32_t>(opened.height);
      opened.width = drawn.width;
      opened.height = drawn.height;
    } else {
      opened.placed = drawn == PageSize{opened.width, opened.height};
    }
  }
  keep = true;
  return opened;
}

Result<void> PageRenderer::Impl::draw_rows(const Opened& page, std::int32_t top, std::int32_t rows, PageImage& image) {
  // The rows are drawn straight into the image's memory, on opaque white.
  const bool rgb = layout == PixelLayout::rgb;
  image.width = static_cast<std::uint32_t>(page.width);
  image.height = static_cast<std::uint32_t>(rows);
  image.channels = rgb ? 3 : 4;
  image.full_width = page.full_width;
  image.full_height = page.full_height;
  image.top = static_cast<std::uint32_t>(top);
  image.page_rows = rows == page.height ? 0 : static_cast<std::uint32_t>(page.height);
  const std::size_t stride = image.stride();
  resize_pixels(image.pixels, stride * static_cast<std::size_t>(rows));
  void* bitmap = fn.bitmap_create_ex(page.width, rows, rgb ? kBitmapBgr : kBitmapBgra, image.pixels.data(),
                                     static_cast<int>(stride));
  if (!bitmap) {
    log::error(kTarget, "Failed to create bitmap for page {}", page.number);
    return failf("Failed to create bitmap for page {}", page.number);
  }
  fn.bitmap_fill_rect(bitmap, 0, 0, page.width, rows, 0xFFFFFFFFul);
  fn.render_page_bitmap(bitmap, page.page, 0, -top, page.width, page.height, 0, flags);
  fn.bitmap_destroy(bitmap);
  // The padding at the end of each row, which neither fill nor drawing reaches, holds zeros.
  const std::size_t row_bytes = static_cast<std::size_t>(page.width) * image.channels;
  if (row_bytes < stride) {
    for (std::size_t y = 0; y < image.height; ++y) std::memset(image.pixels.data() + y * stride + row_bytes, 0, stride - row_bytes);
  }
  return {};
}

Result<void> PageRenderer::Impl::render(int index, PageImage& image) {
  const Opened page = ZEMBRIT_TRY(open_page(index));
  Finally close{[&] { close_page(page.page); }};
  auto drawn = draw_rows(page, 0, page.height, image);
  if (!drawn) return drawn;
  if (debug) write_debug_images(image, page.number);
  log::debug(kTarget, "Destroying bitmap");
  return {};
}

void PageRenderer::Impl::end_banded() {
  if (!banded.page) return;
  if (bitmap_made) log::debug(kTarget, "Destroying bitmap");
  close_page(banded.page);
  banded = Opened{};
  bitmap_made = false;
}

Result<PageImage> PageRenderer::begin_page(int index) {
  impl_->end_banded();
  impl_->banded = ZEMBRIT_TRY(impl_->open_page(index));
  impl_->next_row = 0;
  const Impl::Opened& page = impl_->banded;
  PageImage shape;
  shape.width = static_cast<std::uint32_t>(page.width);
  shape.height = static_cast<std::uint32_t>(page.height);
  shape.channels = impl_->layout == PixelLayout::rgb ? 3 : 4;
  shape.full_width = page.full_width;
  shape.full_height = page.full_height;
  return shape;
}

bool PageRenderer::page_done() const { return !impl_->banded.page || impl_->next_row >= impl_->banded.height; }

Result<void> PageRenderer::next_band(std::uint32_t rows, PageImage& band) {
  Impl& impl = *impl_;
  const Impl::Opened& page = impl.banded;
  if (page_done()) return fail("No band of a page is left to draw");
  const std::int32_t top = impl.next_row;
  std::int32_t end = page.height;
  if (impl.page_band_end && page.placed && !impl.debug) {
    const int asked = static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(rows, 1), INT32_MAX));
    end = impl.page_band_end(page.page, page.width, page.height, 0, impl.flags, top, asked);
    if (end <= top || end > page.height) end = page.height;
  }
  auto drawn = impl.draw_rows(page, top, end - top, band);
  if (!drawn) {
    band.pixels.clear();
    return drawn;
  }
  impl.bitmap_made = true;
  impl.next_row = end;
  if (impl.debug && band.whole()) write_debug_images(band, page.number);
  return {};
}

void PageRenderer::end_page() { impl_->end_banded(); }

Result<std::vector<PageImage>> render_pdf_to_images(std::span<const std::uint8_t> pdf_data,
                                                    float dpi, float target_width_mm,
                                                    float target_height_mm) {
  auto renderer = ZEMBRIT_TRY(PageRenderer::open(pdf_data, dpi, target_width_mm, target_height_mm));
  std::vector<PageImage> images;
  for (int i = 0; i < renderer.page_count(); ++i) {
    auto image = renderer.render_page(i);
    if (image) images.push_back(std::move(*image));
  }
  return images;
}

Result<std::vector<PageImage>> render_pdf_to_images(std::string_view pdf_data, float dpi,
                                                    float target_width_mm,
                                                    float target_height_mm) {
  return render_pdf_to_images(
      std::span(reinterpret_cast<const std::uint8_t*>(pdf_data.data()), pdf_data.size()), dpi,
      target_width_mm, target_height_mm);
}

}  // namespace zembrit::pdf
