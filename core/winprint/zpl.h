#pragma once
// A PDF's first page as a ZPL label for Zebra printers: rendered at 203 dpi for a 4-inch-wide
// label, reduced to black and white, and wrapped as an ASCII-hex graphic field:
//   ^XA^MMT^PW812^LL1218^LS0^FO0,0^GFA,N,N,102,<hex>^FS^XZ

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pdf/page_image.h"
#include "types/print_options.h"

namespace zembrit::winprint {

inline constexpr std::uint32_t ZEBRA_DPI = 203;
inline constexpr float kLabelWidthInches = 4.0f;

// Label height in inches for a media name: "Custom.4x4in" 4, "Custom.4x8in" 8, anything else 6.
float label_height_inches(std::string_view media_size);
// Label sides in dots: inches x 203, truncated.
std::uint32_t label_dots(float inches);

// The ZPL label of one page image, resampled (Lanczos3) to exactly width x height dots when it
// has another size. A dot is black when its luma (2126 R + 7152 G + 722 B) / 10000 is below 128.
std::string image_to_zpl(const pdf::PageImage& image, std::uint32_t width, std::uint32_t height);

// Renders the first page of `pdf_data` that renders and returns its label. Of the options only
// `media_size` is read; `printer_name` only appears in a log line. Errors: those of the PDF
// renderer, or "Failed to convert PDF to image: no pages found".
Result<std::string> convert_pdf_to_zpl(std::string_view printer_name, std::span<const std::uint8_t> pdf_data,
                                       const PrintOptions& options);

}  // namespace zembrit::winprint
