#include "winprint/gdi_print.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "log/log.h"
#include "pdf/pdfium_library.h"
#include "pdf/render.h"
#include "platform/paper_table.h"
#include "platform/wide_string.h"
#include "platform/win32_error.h"
#include "winprint/image.h"
#include "winprint/log_target.h"
#include "winprint/media_size.h"
#include "winprint/page_pipeline.h"

namespace zembrit::winprint {
namespace {

// Truncates toward zero, clamps to the int32 range; NaN gives 0.
int to_int(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

std::int16_t to_tenths(float mm) {
  const float v = mm * 10.0f;
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::trunc(v), -32768.0f, 32767.0f));
}

bool is_pdf(std::span<const std::uint8_t> data) {
  return data.size() >= 4 && std::memcmp(data.data(), "%PDF", 4) == 0;
}

// A band of a PDF page as it is printed: its rows fit a block of whole huge pages (2 MiB, less the
// block's header) that stays in the processor's cache from drawing to compressing, and the band
// images fit the memory that stays resident between jobs.
constexpr std::size_t kBandBytes = (std::size_t{2} << 20) - 64;

// The pages to print: one decoded picture (R, G, B, A), kept for every copy, or the pages of a PDF,
// drawn opaque (R, G, B) once the printer's page is known, each straight at the size it is
// printed at. The pages of a PDF are drawn band by band as the printer takes each band (so a page
// is never held whole, unless nothing on it can be cut: then it is one band). A PDF's only page
// that renders, sent again for each copy, is drawn once whole, on a thread of its own while the
// print job is started, and kept for every copy.
class PageSource {
 public:
  static Result<PageSource> open(std::span<const std::uint8_t> data, const PrintOptions& options);

  int count() const { return count_; }
  // Index of the first page that renders; pages before it failed and are not tried again.
  int first() const { return first_; }
  // Starts rendering: `copies` times the pages from first() on, in the order next() hands them
  // out, each drawn at the size `draw_size` gives for its image's size.
  void start(std::uint32_t copies, pdf::PageRenderer::DrawSize draw_size) {
    if (!renderer_ || copies == 0) return;
    renderer_->draw_pages_at(std::move(draw_size));
    std::vector<int> order;
    if (count_ - first_ == 1 && copies > 1) {
      // Drawn once for every copy.
      order.push_back(first_);
      pipeline_ = std::make_unique<PagePipeline>(
          [renderer = renderer_.get()](int index, pdf::PageImage& image) {
            return renderer->render_page_into(index, image);
          },
          std::move(order), std::nullopt, true);
      return;
    }
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
      for (int index = first_; index < count_; ++index) order.push_back(index);
    }
    // Each band is drawn in its turn on this thread rather than ahead on another: handing every
    // band from one processor's cache to the other's cost more than drawing ahead saved (on two
    // cores with the scheduler, a third less processor time for 10 to 100 pages, and the same or
    // less time for jobs of up to 30 pages).
    log::debug(kTarget, "Pages drawn in bands of {} bytes, each in its turn", kBandBytes);
    bands_ = std::make_unique<BandPipeline>(*renderer_, std::move(order), kBandBytes, 0);
  }

  // A page or a band of it: the page's first band starts it, its last ends it.
  struct Piece {
    const pdf::PageImage* image = nullptr;  // null: the page failed to render (the renderer logged why)
    bool first = true;
    bool last = true;
  };
  // The next page in print order (its first band), or the next band of the page being drawn.
  Piece next() {
    if (bands_) {
      const BandPipeline::Band band = bands_->next();
      return Piece{band.image, band.first, band.last};
    }
    if (pipeline_) {
      // The only page is taken once and stays the pipeline's held page for every copy.
      if (!drawn_) {
        drawn_ = true;
        only_ = pipeline_->next().image;
      }
      return Piece{only_};
    }
    if (renderer_ && !drawn_) {
      drawn_ = true;
      rendered_ = renderer_->render_page_into(first_, page_).has_value();
    }
    return Piece{renderer_ && !rendered_ ? nullptr : &page_};
  }
  // The piece next() handed out last has been drawn: its image is not read again. The only page,
  // kept for every copy, stays.
  void drawn() {
    if (bands_) bands_->release();
  }

 private:
  std::unique_ptr<pdf::PageRenderer> renderer_;
  int count_ = 0;
  int first_ = -1;
  // The decoded picture, or a PDF's only page once drawn.
  pdf::PageImage page_;
  bool drawn_ = false;
  bool rendered_ = false;
  const pdf::PageImage* only_ = nullptr;  // the only page, drawn by the pipeline
  // Declared after the renderer they use, so that they stop before the renderer goes.
  std::unique_ptr<PagePipeline> pipeline_;
  std::unique_ptr<BandPipeline> bands_;
};

Result<PageSource> PageSource::open(std::span<const std::uint8_t> data, const PrintOptions& options) {
  PageSource source;
  const bool pdf = is_pdf(data);
  log::debug(kTarget, "Document is PDF: {}", pdf);
  if (pdf) {
    log::debug(kTarget, "Processing PDF document with PDFium");
    if (!pdf::is_pdfium_available()) {
      log::error(kTarget, "PDFium library is not available, cannot process PDF");
      return fail(
          "PDFium library is not available, cannot process PDF. Please ensure pdfium.dll is available in the "
          "system or specify location with ZEMBRIT_PDFIUM_PATH environment variable.");
    }
    const float dpi = render_dpi(options.quality);
    log::debug(kTarget, "Converting PDF to images at {} DPI", dpi);
    const MediaSize paper = paper_size_mm(options.media_size);
    log::debug(kTarget, "Using paper size for PDF rendering: {}x{} mm", paper.width, paper.height);
    // Pages are drawn opaque, as R, G, B: the printer takes no alpha. Their edges are drawn hard,
    // as printers and CUPS' own filters draw at the printer's resolution: smoothed edges would
    // double the raster the queue is sent (runs of different greys along every edge of text) for
    // no sharper print.
    auto renderer =
        pdf::PageRenderer::open(data, dpi, paper.width, paper.height, pdf::PixelLayout::rgb, pdf::Edges::hard);
    if (!renderer) {
      log::error(kTarget, "Failed to convert PDF to images: {}", renderer.error().message);
      return std::unexpected(renderer.error());
    }
    source.count_ = renderer->page_count();
    log::debug(kTarget, "Rendering {} PDF page(s) one at a time", source.count_);
    // The first page that renders is found before the printer is set up; it is drawn once the
    // size it is printed at is known. Pages before it are rendered as they fail, for their log.
    for (int i = 0; i < source.count_; ++i) {
      if (renderer->page_size(i)) {
        source.first_ = i;
        break;
      }
      (void)renderer->render_page_into(i, source.page_);
    }
    if (source.first_ < 0) source.count_ = 0;
    source.renderer_ = std::make_unique<pdf::PageRenderer>(std::move(*renderer));
  } else {
    log::debug(kTarget, "Loading non-PDF document as image");
    auto image = decode_image(data);
    if (!image) {
      log::error(kTarget, "Failed to load image data: {}", image.error().message);
      return failf("Failed to load image data: {}", image.error().message);
    }
    source.page_ = std::move(*image);
    source.count_ = 1;
    source.first_ = 0;
  }
  return source;
}

}  // namespace

float render_dpi(std::string_view quality) {
  if (quality == "high") return 600.0f;
  if (quality == "draft") return 200.0f;
  return 300.0f;
}

std::int16_t print_quality(std::string_view quality) {
  if (quality == "high") return platform::kDmResHigh;
  if (quality == "draft") return platform::kDmResDraft;
  return platform::kDmResMedium;
}

PaperRequest paper_request(std::string_view media_size) {
  PaperRequest request;
  if (media_size == "na_letter_8.5x11in") {
    request.paper_size = platform::kDmPaperLetter;
    return request;
  }
  if (media_size.starts_with("Custom.")) {
    request.paper_size = platform::kDmPaperUser;
    // "Custom.4x6", as the window offers it, carries no unit to parse: its fixed size then.
    auto size = parse_paper_dimensions(media_size);
    if (!size) size = named_paper_size(media_size);
    if (size) {
      request.width = to_tenths(size->width);
      request.length = to_tenths(size->height);
      request.size_mm = *size;
    }
    return request;
  }
  // The paper the geometry is computed for, so that the printer gets what the page is laid out on.
  const MediaSize size = paper_size_mm(media_size);
  const std::int16_t width = to_tenths(size.width);
  const std::int16_t length = to_tenths(size.height);
  if (auto known = platform::dm_paper_by_size(width, length)) {
    request.paper_size = known->id;
  } else {
    request.paper_size = platform::kDmPaperUser;
    request.width = width;
    request.length = length;
    request.size_mm = size;
  }
  return request;
}

platform::DevMode gdi_devmode(const PrintOptions& options) {
  return gdi_devmode(options, paper_request(options.media_size));
}

platform::DevMode gdi_devmode(const PrintOptions& options, const PaperRequest& paper) {
  platform::DevMode mode;
  mode.dmSize = platform::kDevModeSize;
  mode.dmFields = platform::kDmPaperSize | platform::kDmCopies | platform::kDmPrintQuality | platform::kDmColor |
                  platform::kDmDuplex;
  mode.dmPaperSize = paper.paper_size;
  if (paper.width && paper.length) {
    mode.dmPaperWidth = *paper.width;
    mode.dmPaperLength = *paper.length;
    mode.dmFields |= platform::kDmPaperWidth | platform::kDmPaperLength;
  }
  mode.dmCopies = 1;
  mode.dmColor = options.color ? platform::kDmColorColor : platform::kDmColorMonochrome;
  mode.dmDuplex = options.duplex ? platform::kDmDupVertical : platform::kDmDupSimplex;
  mode.dmPrintQuality = print_quality(options.quality);
  return mode;
}

Placement fit_to_page(std::uint32_t image_width, std::uint32_t image_height, int page_width, int page_height) {
  const float w = static_cast<float>(image_width);
  const float h = static_cast<float>(image_height);
  const float page_w = static_cast<float>(page_width);
  const float page_h = static_cast<float>(page_height);
  const float image_aspect = w / h;
  const float page_aspect = page_w / page_h;
  float fit_w, fit_h;
  if (image_aspect > page_aspect) {
    fit_w = page_w;
    fit_h = static_cast<float>(to_int(page_w / image_aspect));
  } else {
    fit_h = page_h;
    fit_w = static_cast<float>(to_int(page_h * image_aspect));
  }
  Placement p;
  p.width = std::min(page_width, to_int(fit_w * 0.99f));
  p.height = std::min(page_height, to_int(fit_h * 0.99f));
  p.x = (page_width - p.width) / 2;
  p.y = (page_height - p.height) / 2;
  return p;
}

DeviceContextGuard::~DeviceContextGuard() {
  log::debug(kTarget, "Cleaning up device context");
  gdi_.delete_dc(dc_);
}

Result<void> print_gdi(platform::Gdi& gdi, std::string_view printer_name, std::span<const std::uint8_t> data,
                       std::string_view job_name, const PrintOptions& options) {
  log::debug(kTarget, "Starting GDI print job to printer: {}", printer_name);
  log::debug(kTarget, "Print options: copies={}, color={}, duplex={}, media={}, quality={}", options.copies,
             options.color, options.duplex, options.media_size, options.quality);

  auto source = ZEMBRIT_TRY(PageSource::open(data, options));
  log::debug(kTarget, "Processing {} image(s) for printing", source.count());
  if (source.count() == 0) {
    log::error(kTarget, "No images to print");
    return fail("No images to print");
  }
  if (printer_name.find('\0') != std::string_view::npos) {
    log::error(kTarget, "Printer name contains a NUL character");
    return fail("Failed to create printer device context: the printer name contains a NUL character");
  }
  log::debug(kTarget, "Creating printer device context");
  const std::u16string wide_printer = platform::to_utf16(printer_name);
  const platform::DeviceContext dc = gdi.create_dc(std::nullopt, wide_printer, std::nullopt, nullptr);
  if (dc == 0 || dc == -1) {
    log::error(kTarget, "Failed to create printer device context");
    return fail("Failed to create printer device context");
  }
  DeviceContextGuard guard(gdi, dc);

  log::debug(kTarget, "Configuring printer settings");
  const bool custom = options.media_size.starts_with("Custom.");
  if (custom) log::debug(kTarget, "Using custom paper size for: {}", options.media_size);
  const PaperRequest request = paper_request(options.media_size);
  if (custom) {
    if (request.size_mm) {
      log::debug(kTarget, "Custom paper dimensions: {}x{} mm", request.size_mm->width, request.size_mm->height);
    } else {
      log::debug(kTarget, "Could not extract dimensions from custom media name, using default size");
    }
  } else if (request.paper_size == platform::kDmPaperUser) {
    log::debug(kTarget, "No Windows paper has the size of {}, using a user-defined size of {}x{} mm",
               options.media_size, request.size_mm->width, request.size_mm->height);
  }
  platform::DevMode mode = gdi_devmode(options, request);
  // Copies are the queue's to make when it makes that many of the document from one drawing,
  // collated as the job asks (the copies of a single page need no collating): every page is then
  // drawn and sent once. Otherwise the pages are sent again for each copy, collated.
  const std::uint32_t copies = options.copies;
  const bool single_page = source.count() - source.first() == 1;
  const bool by_printer =
      copies > 1 && copies <= 32767 &&
      gdi.device_capabilities(dc, platform::kDcCopies) >= static_cast<int>(copies) &&
      (single_page || !options.collate || gdi.device_capabilities(dc, platform::kDcCollate) == 1);
  if (by_printer) {
    mode.dmCopies = static_cast<std::int16_t>(copies);
    mode.dmCollate = options.collate && !single_page ? platform::kDmCollateTrue : platform::kDmCollateFalse;
    mode.dmFields |= platform::kDmCollate;
    log::debug(kTarget, "The printer makes the {} copies ({}), each page is sent once", copies,
               mode.dmCollate == platform::kDmCollateTrue ? "collated" : "uncollated");
  }
  const std::uint32_t passes = by_printer ? 1 : copies;
  log::debug(kTarget, "Using paper size: {}", mode.dmPaperSize);
  log::debug(kTarget, "Print options: copies={}, color={}, duplex={}, quality={}", options.copies, options.color,
             options.duplex, options.quality);

  log::debug(kTarget, "Applying device settings using ResetDCW");
  const platform::DeviceContext reset = gdi.reset_dc(dc, mode);
  if (reset == 0 || reset == -1) {
    const auto error = platform::SystemError::last();
    log::error(kTarget, "ResetDCW failed: {}", error.debug());
    return failf("Failed to set device context properties: {}", error.debug());
  }
  log::debug(kTarget, "Successfully applied device settings");

  const int dpi_x = gdi.get_device_caps(dc, platform::kLogPixelsX);
  const int dpi_y = gdi.get_device_caps(dc, platform::kLogPixelsY);
  const int printable_w = gdi.get_device_caps(dc, platform::kHorzRes);
  const int printable_h = gdi.get_device_caps(dc, platform::kVertRes);
  const int physical_w = gdi.get_device_caps(dc, platform::kPhysicalWidth);
  const int physical_h = gdi.get_device_caps(dc, platform::kPhysicalHeight);
  const int offset_x = gdi.get_device_caps(dc, platform::kPhysicalOffsetX);
  const int offset_y = gdi.get_device_caps(dc, platform::kPhysicalOffsetY);
  log::debug(kTarget, "Printer resolution: {}x{} DPI", dpi_x, dpi_y);
  log::debug(kTarget, "Physical page size: {}x{} device units", physical_w, physical_h);
  log::debug(kTarget, "Physical offsets: {}x{} device units", offset_x, offset_y);
  log::debug(kTarget, "Device reported printable area: {}x{} pixels", printable_w, printable_h);

  const MediaSize paper = paper_size_mm(options.media_size);
  const int page_w = to_int(static_cast<float>(dpi_x) * paper.width / 25.4f);
  const int page_h = to_int(static_cast<float>(dpi_y) * paper.height / 25.4f);
  log::debug(kTarget, "Using actual paper dimensions: {}x{} mm = {}x{} pixels", paper.width, paper.height, page_w,
             page_h);
  // PDF pages are drawn at the size they are placed at on this page.
  source.start(passes, [page_w, page_h](pdf::PageSize image) {
    const Placement at = fit_to_page(static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
                                     page_w, page_h);
    return pdf::PageSize{at.width, at.height};
  });

  platform::DocInfo doc;
  doc.cbSize = 40;
  doc.lpszDocName = platform::to_utf16(job_name);
  log::debug(kTarget, "Starting print job");
  const int job = gdi.start_doc(dc, doc);
  if (job <= 0) {
    log::error(kTarget, "StartDocW failed: {}", job);
    return fail("Failed to start print job");
  }

  const int n = source.count();
  for (std::uint32_t copy = 1; copy <= passes; ++copy) {
    if (copy > 1) log::debug(kTarget, "Starting copy {} of {}", copy, options.copies);
    for (int index = source.first(); index < n; ++index) {
      const int p = index + 1;
      PageSource::Piece piece = source.next();
      if (!piece.image) continue;  // a page that does not render is left out, as on the first pass
      const pdf::PageImage* image = piece.image;
      log::debug(kTarget, "Processing page {} of {}", p, n);
      log::debug(kTarget, "Starting page {}", p);
      const int started = gdi.start_page(dc);
      if (started <= 0) {
        log::error(kTarget, "StartPage failed: {}", started);
        gdi.end_doc(dc);
        return fail("Failed to start page");
      }
      // The page image as rendered at the resolution, which a PDF page drawn straight at its
      // placed size stands for.
      const std::uint32_t image_w = image->page_width(), image_h = image->page_height();
      log::debug(kTarget, "Page {} image dimensions: {}x{} pixels", p, image_w, image_h);

      platform::BitmapInfo info;
      info.bmiHeader.biSize = 40;
      info.bmiHeader.biWidth = static_cast<std::int32_t>(image->width);
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = image->channels == 3 ? 24 : 32;
      // The page's own R, G, B(, A) order, given by colour masks: no conversion pass before the
      // printer takes it.
      info.bmiHeader.biCompression = platform::kBiBitfields;
      info.bmiColors[0] = 0x000000FFu;
      info.bmiColors[1] = 0x0000FF00u;
      info.bmiColors[2] = 0x00FF0000u;
      log::debug(kTarget, "Page dimensions: {}x{} pixels", page_w, page_h);
      log::debug(kTarget, "Image dimensions: {}x{} pixels", image_w, image_h);

      const Placement at = fit_to_page(image_w, image_h, page_w, page_h);
      log::debug(kTarget, "Scaling image to: {}x{} pixels, position: ({}, {})", at.width, at.height, at.x, at.y);
      // The page, or its bands in turn, each drawn at its rows of the placed page.
      for (;;) {
        const pdf::PageImage& band = *piece.image;
        const std::int64_t drawn_h = band.drawn_height();
        const int top = static_cast<int>(at.y + band.top * std::int64_t{at.height} / drawn_h);
        const int bottom = static_cast<int>(at.y + (band.top + band.height) * std::int64_t{at.height} / drawn_h);
        info.bmiHeader.biHeight = -static_cast<std::int32_t>(band.height);
        const int lines = bottom > top ? gdi.stretch_dib_bits(dc, at.x, top, at.width, bottom - top, 0, 0,
                                                               static_cast<int>(band.width), static_cast<int>(band.height),
                                                               band.pixels, info, platform::kDibRgbColors,
                                                               platform::kSrcCopy)
                                       : static_cast<int>(band.height);
        source.drawn();  // the device holds what it drew; `band` is not used from here on
        if (lines == 0) {
          log::error(kTarget, "StretchDIBits failed for page {}", p);
          gdi.end_page(dc);
          gdi.end_doc(dc);
          return failf("Failed to draw image for page {}", p);
        }
        if (piece.last) break;
        piece = source.next();
        if (!piece.image) {
          // A band after the first failed to render (the renderer logged why): the page is not
          // printed part drawn.
          gdi.end_page(dc);
          gdi.end_doc(dc);
          return failf("Failed to draw image for page {}", p);
        }
      }
      log::debug(kTarget, "Ending page {}", p);
      gdi.end_page(dc);
    }
  }

  log::debug(kTarget, "Ending print job");
  // The job was made at StartDoc and each page went to the queue while the next was drawn;
  // ending the document waits for the last page to be written and completes the job. A page that
  // did not go out fails it, and the job is then cancelled: nothing of it prints, so that failure
  // must not be reported as success.
  const int ended = gdi.end_doc(dc);
  if (ended <= 0) {
    log::error(kTarget, "EndDoc failed: {}", ended);
    return fail("Failed to finish print job");
  }
  log::debug(kTarget, "Print job submitted successfully");
  return {};
}

Result<void> print_gdi(std::string_view printer_name, std::span<const std::uint8_t> data, std::string_view job_name,
                       const PrintOptions& options) {
  return print_gdi(platform::default_gdi(), printer_name, data, job_name, options);
}

}  // namespace zembrit::winprint
