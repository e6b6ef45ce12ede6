#pragma once
// What a print queue can do, in DEVMODE terms, and the driver logic both spooler
// implementations share: the default DEVMODE, merging a caller's DEVMODE onto it
// (DocumentPropertiesW with DM_IN_BUFFER, ResetDCW) and the page a device context draws on.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/devmode.h"

namespace zembrit::platform {

struct QueueCapabilities {
  // The DMPAPER identifiers the queue prints on, ascending.
  std::vector<int16_t> paper_ids = {kDmPaperLetter, kDmPaperA4};
  // User-defined sizes the queue accepts, tenths of a millimetre; none when unset.
  struct CustomRange {
    int min_width, min_height, max_width, max_height;
  };
  std::optional<CustomRange> custom;
  // The default paper: an identifier, or kDmPaperUser with its size in tenths of a millimetre.
  int16_t default_paper = kDmPaperA4;
  int default_width = 2100;
  int default_height = 2970;
  // Resolutions in dots per inch (x, y); the default is one of them.
  std::vector<std::pair<int, int>> resolutions = {{300, 300}};
  std::pair<int, int> default_resolution = {300, 300};
  bool color = true;
  bool default_color = true;
  bool duplex = false;
  int16_t default_duplex = kDmDupSimplex;
  // Unprintable margins in hundredths of a millimetre: left, top, right, bottom.
  int margins[4] = {0, 0, 0, 0};
  // The most copies of a document the queue makes itself (1: it makes none), and whether it
  // collates them.
  int max_copies = 1;
  bool collate = false;
};

// The queue's default DEVMODE (dmSize kDevModeSize, the paper, resolution, colour, duplex and
// copies fields set).
DevMode default_devmode(const QueueCapabilities& caps, std::u16string_view device_name);

// `base` with the fields of `in` that its dmFields names and the queue can do; anything the
// queue cannot do keeps the value of `base`. A paper the queue does not print on keeps the
// paper of `base` (so a probe sees another identifier or size come back).
DevMode merge_devmode(const QueueCapabilities& caps, const DevMode& base, const DevMode& in);

// The page a device context draws on for a DEVMODE.
struct PageSetup {
  int width = 21000;  // paper, hundredths of a millimetre
  int height = 29700;
  int dpi_x = 300;
  int dpi_y = 300;
  bool color = true;
  int16_t duplex = kDmDupSimplex;
  int margins[4] = {0, 0, 0, 0};  // hundredths of a millimetre: left, top, right, bottom

  int physical_width() const { return static_cast<int>(static_cast<int64_t>(width) * dpi_x / 2540); }
  int physical_height() const { return static_cast<int>(static_cast<int64_t>(height) * dpi_y / 2540); }
  int offset_x() const { return static_cast<int>(static_cast<int64_t>(margins[0]) * dpi_x / 2540); }
  int offset_y() const { return static_cast<int>(static_cast<int64_t>(margins[1]) * dpi_y / 2540); }
  int printable_width() const;
  int printable_height() const;
  // GetDeviceCaps for this page; 0 for an index it does not know.
  int device_caps(int index) const;
};

// The page for a DEVMODE as merge_devmode leaves it (paper, resolution, colour, duplex).
PageSetup page_setup(const QueueCapabilities& caps, const DevMode& settings);

}  // namespace zembrit::platform
