#pragma once
// Printing PDF and image documents as raster pages on a printer device context: every page
// scaled to fit the paper (with a 1 % margin) and centred, all pages in one spooler document,
// sent again for each copy.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/devmode.h"
#include "platform/gdi.h"
#include "types/print_options.h"
#include "winprint/media_size.h"

namespace zembrit::winprint {

// PDF render resolution and DEVMODE print quality for a quality text: "high" 600 / DMRES_HIGH,
// "draft" 200 / DMRES_DRAFT, anything else 300 / DMRES_MEDIUM.
float render_dpi(std::string_view quality);
std::int16_t print_quality(std::string_view quality);

// The paper requested by a media name, as DEVMODE terms. Letter and A4 by their identifiers,
// "Custom." names as a user-defined size (with its dimensions when the name carries them), and
// every other name as the Windows paper of the size it names, or a user-defined paper of that
// size when no identifier has it.
struct PaperRequest {
  std::int16_t paper_size = platform::kDmPaperA4;
  // Tenths of a millimetre; set only for a user-defined size with known dimensions.
  std::optional<std::int16_t> width;
  std::optional<std::int16_t> length;
  // The size in millimetres that width and length were taken from.
  std::optional<MediaSize> size_mm;
};
PaperRequest paper_request(std::string_view media_size);

// The DEVMODEW applied to the device context for these options (and their paper request).
platform::DevMode gdi_devmode(const PrintOptions& options, const PaperRequest& paper);
platform::DevMode gdi_devmode(const PrintOptions& options);

// Where a w x h picture is drawn on a W x H page: fitted keeping its aspect ratio, shrunk by
// 0.99 and centred (an odd spare pixel on the right / bottom).
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Placement&) const = default;
};
Placement fit_to_page(std::uint32_t image_width, std::uint32_t image_height, int page_width, int page_height);

// Owns a printer device context; releasing it deletes the context.
class DeviceContextGuard {
 public:
  DeviceContextGuard(platform::Gdi& gdi, platform::DeviceContext dc) : gdi_(gdi), dc_(dc) {}
  ~DeviceContextGuard();
  DeviceContextGuard(const DeviceContextGuard&) = delete;
  DeviceContextGuard& operator=(const DeviceContextGuard&) = delete;
  platform::DeviceContext get() const { return dc_; }

 private:
  platform::Gdi& gdi_;
  platform::DeviceContext dc_;
};

// Prints `data` (a PDF when it starts with "%PDF", else an image file) on `printer_name` as
// one document named `job_name`, `options.copies` times: made by the queue from pages sent once
// when it makes that many (collated as `options.collate` asks, where it collates), else the pages
// sent again for each copy, collated. PDF pages are rendered band by band while they are sent,
// so a page is held whole only where nothing on it can be cut into bands.
Result<void> print_gdi(std::string_view printer_name, std::span<const std::uint8_t> data, std::string_view job_name,
                       const PrintOptions& options);
Result<void> print_gdi(platform::Gdi& gdi, std::string_view printer_name, std::span<const std::uint8_t> data,
                       std::string_view job_name, const PrintOptions& options);

}  // namespace zembrit::winprint
