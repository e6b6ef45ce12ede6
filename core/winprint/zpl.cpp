/*
 * Turns a PDF into a ZPL label for a Zebra printer. convert_pdf_to_zpl derives the label height
 * from the media name, renders the first page that renders at ZEBRA_DPI, and hands it to
 * image_to_zpl. image_to_zpl resizes the image to the label's dots when the sizes differ. It then
 * thresholds each pixel to one bit and writes the rows as hex inside a single ^GFA graphic field,
 * framed by ^XA ... ^XZ.
 */
#include "winprint/zpl.h"

#include <fmt/format.h>

#include "log/log.h"
#include "pdf/render.h"
#include "winprint/image.h"
#include "winprint/log_target.h"

namespace zembrit::winprint {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// Only the two custom media names change the height. Any other name, including empty, gives 6
// inches.
float label_height_inches(std::string_view media_size) {
  if (media_size == "Custom.4x4in") return 4.0f;
  if (media_size == "Custom.4x8in") return 8.0f;
  return 6.0f;
}

std::uint32_t label_dots(float inches) {
  // The float-to-integer cast truncates any fraction of a dot.
  return static_cast<std::uint32_t>(inches * static_cast<float>(ZEBRA_DPI));
}

std::string image_to_zpl(const pdf::PageImage& image, std::uint32_t width, std::uint32_t height) {
  log::debug(kTarget, "Converting image to ZPL: {}x{} pixels", image.width, image.height);
  pdf::PageImage resized;
  const pdf::PageImage* label = &image;
  if (image.width != width || image.height != height) {
    resized = resize_lanczos3(image, width, height);
    label = &resized;
  }

  // Rows are padded to whole bytes, e.g. a width of 812 dots gives (812 + 7) / 8 = 102 bytes. The
  // padding bits stay 0.
  const size_t bytes_per_row = (static_cast<size_t>(width) + 7) / 8;
  const size_t total = bytes_per_row * height;
  // The graphic field gives the total byte count twice and then the bytes per row, so the printer
  // can split the hex back into rows.
  const std::string head = fmt::format("^XA^MMT^PW{}^LL{}^LS0^FO0,0^GFA,{},{},{},", width, height, total, total,
                                       bytes_per_row);
  std::string zpl;
  // Room for the head, two hex digits per byte, and the 6-character trailer.
  zpl.reserve(head.size() + total * 2 + 6);
  zpl += head;
  std::vector<std::uint8_t> row(bytes_per_row);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Bits are only OR-ed in, so the row buffer must be zeroed before each row.
    std::fill(row.begin(), row.end(), 0);
    const std::uint8_t* px = label->pixels.data() + static_cast<size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, px += 4) {
      // A weighted sum of the first three bytes of each 4-byte pixel, in ten-thousandths. White
      // (255, 255, 255) gives 10000 × 255 / 10000 = 255, and pure red gives 2126 × 255 / 10000 =
      // 54, which is dark.
      const std::uint32_t luma = (2126u * px[0] + 7152u * px[1] + 722u * px[2]) / 10000u;
      // Dark pixels set a bit, most significant first, so x = 9 sets 0x40 in row byte 1.
      if (luma < 128) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
    for (std::uint8_t b : row) {
      zpl += kHex[b >> 4];
      zpl += kHex[b & 0x0F];
    }
  }
  zpl += "^FS^XZ";
  return zpl;
}

Result<std::string> convert_pdf_to_zpl(std::string_view printer_name, std::span<const std::uint8_t> pdf_data,
                                       const PrintOptions& options) {
  log::debug(kTarget, "Converting PDF to ZPL for Zebra printer: {}", printer_name);
  const float height_in = label_height_inches(options.media_size);
  // The millimetre sizes tell the renderer the page area to fit at ZEBRA_DPI; 25.4 converts inches
  // to millimetres.
  const float width_mm = kLabelWidthInches * 25.4f;
  const float height_mm = height_in * 25.4f;
  log::debug(kTarget, "Converting PDF to image: {}x{} inches ({:.1f}x{:.1f} mm) at {} DPI", kLabelWidthInches,
             height_in, width_mm, height_mm, ZEBRA_DPI);

  // Only the first page that renders is used, so later pages are never rendered.
  auto renderer = ZEMBRIT_TRY(pdf::PageRenderer::open(pdf_data, static_cast<float>(ZEBRA_DPI), width_mm, height_mm));
  std::optional<pdf::PageImage> page;
  for (int i = 0; i < renderer.page_count() && !page; ++i) {
    if (auto image = renderer.render_page(i)) page = std::move(*image);
  }
  // Reached when the PDF has no pages or none of them renders.
  if (!page) return fail("Failed to convert PDF to image: no pages found");
  log::debug(kTarget, "Converted PDF to image: {}x{} pixels", page->width, page->height);

  std::string zpl = image_to_zpl(*page, label_dots(kLabelWidthInches), label_dots(height_in));
  log::debug(kTarget, "Converted image to ZPL: {} bytes", zpl.size());
  return zpl;
}

}  // namespace zembrit::winprint
