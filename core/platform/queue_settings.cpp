/*
 * Builds printer-setting records (DevMode) from a queue's capabilities and turns them into page
 * geometry. default_devmode fills a record from the queue's defaults. merge_devmode starts from a
 * base record and takes each field from the incoming one only when its dmFields bit is set and the
 * value is one the queue supports; otherwise the base value stays. page_setup converts a merged
 * record into a PageSetup, whose device_caps answers capability queries from its paper size,
 * resolution and margins.
 */
#include "platform/queue_settings.h"

#include <algorithm>

#include "platform/gdi.h"
#include "platform/paper_table.h"

namespace zembrit::platform {

namespace {

void set_paper(DevMode& dm, int16_t id, int width, int height) {
  dm.dmPaperSize = id;
  // Out-of-range sizes saturate instead of wrapping: 40000 becomes 32767.
  dm.dmPaperWidth = static_cast<int16_t>(std::clamp(width, -32768, 32767));
  dm.dmPaperLength = static_cast<int16_t>(std::clamp(height, -32768, 32767));
  dm.dmFields |= kDmPaperSize | kDmPaperWidth | kDmPaperLength;
}

void set_resolution(DevMode& dm, std::pair<int, int> res) {
  dm.dmPrintQuality = static_cast<int16_t>(res.first);
  dm.dmYResolution = static_cast<int16_t>(res.second);
  dm.dmFields |= kDmPrintQuality | kDmYResolution;
}

// False when the queue has no custom range; the bounds are inclusive.
bool custom_fits(const QueueCapabilities& caps, int width, int height) {
  return caps.custom && width >= caps.custom->min_width && width <= caps.custom->max_width &&
         height >= caps.custom->min_height && height <= caps.custom->max_height;
}

std::vector<std::pair<int, int>> resolutions_of(const QueueCapabilities& caps) {
  // An empty list is replaced by the default resolution, so max_element and min_element below
  // never dereference an end iterator.
  if (caps.resolutions.empty()) return {caps.default_resolution};
  return caps.resolutions;
}

}  // namespace

DevMode default_devmode(const QueueCapabilities& caps, std::u16string_view device_name) {
  DevMode dm;
  dm.dmDeviceName = std::u16string(device_name.substr(0, 31));
  dm.dmSpecVersion = 0x0401;
  dm.dmSize = kDevModeSize;
  dm.dmFields = kDmOrientation | kDmCopies | kDmColor | kDmDuplex | kDmCollate;
  dm.dmOrientation = kDmOrientPortrait;
  dm.dmCopies = 1;
  dm.dmCollate = kDmCollateTrue;
  dm.dmScale = 100;
  dm.dmFields |= kDmScale;
  // A default of kDmPaperUser, or an id the paper table does not know, falls back to the custom
  // default size.
  if (auto paper = dm_paper_by_id(caps.default_paper); paper && caps.default_paper != kDmPaperUser) {
    set_paper(dm, paper->id, paper->width, paper->height);
  } else {
    set_paper(dm, kDmPaperUser, caps.default_width, caps.default_height);
  }
  set_resolution(dm, caps.default_resolution);
  // Colour only when the queue supports it and defaults to it.
  dm.dmColor = caps.color && caps.default_color ? kDmColorColor : kDmColorMonochrome;
  dm.dmDuplex = caps.duplex ? caps.default_duplex : kDmDupSimplex;
  return dm;
}

DevMode merge_devmode(const QueueCapabilities& caps, const DevMode& base, const DevMode& in) {
  DevMode out = base;
  const uint32_t f = in.dmFields;
  // A named paper is taken only when the queue lists it and the paper table knows it; otherwise
  // the base paper stays.
  if ((f & kDmPaperSize) && in.dmPaperSize != 0 && in.dmPaperSize != kDmPaperUser) {
    if (std::find(caps.paper_ids.begin(), caps.paper_ids.end(), in.dmPaperSize) != caps.paper_ids.end()) {
      if (auto paper = dm_paper_by_id(in.dmPaperSize)) set_paper(out, paper->id, paper->width, paper->height);
    }
  } else if ((f & (kDmPaperWidth | kDmPaperLength)) == (kDmPaperWidth | kDmPaperLength) ||
             ((f & kDmPaperSize) && in.dmPaperSize == kDmPaperUser)) {
    // A dimension whose flag is missing counts as 0 and is rejected, so kDmPaperUser with only a
    // width keeps the base paper.
    int width = (f & kDmPaperWidth) ? in.dmPaperWidth : 0;
    int height = (f & kDmPaperLength) ? in.dmPaperLength : 0;
    if (width > 0 && height > 0 && custom_fits(caps, width, height)) set_paper(out, kDmPaperUser, width, height);
  }
  if (f & kDmOrientation) {
    if (in.dmOrientation == kDmOrientPortrait || in.dmOrientation == kDmOrientLandscape) {
      out.dmOrientation = in.dmOrientation;
    }
  }
  if ((f & kDmCopies) && in.dmCopies >= 1) {
    // The cap is at least 1 even when max_copies is 0 or negative: 50 copies against a maximum of
    // 10 gives 10.
    out.dmCopies = static_cast<int16_t>(std::min<int>(in.dmCopies, std::max(1, caps.max_copies)));
  }
  if ((f & kDmCollate) && (in.dmCollate == kDmCollateFalse || in.dmCollate == kDmCollateTrue)) {
    out.dmCollate = in.dmCollate;
  }
  if ((f & kDmScale) && in.dmScale > 0) out.dmScale = in.dmScale;
  if (f & kDmColor) {
    // Monochrome is always accepted; colour only when the queue has it.
    if (in.dmColor == kDmColorMonochrome || (in.dmColor == kDmColorColor && caps.color)) out.dmColor = in.dmColor;
  }
  if (f & kDmDuplex) {
    if (in.dmDuplex == kDmDupSimplex) {
      out.dmDuplex = kDmDupSimplex;
    } else if ((in.dmDuplex == kDmDupVertical || in.dmDuplex == kDmDupHorizontal) && caps.duplex) {
      out.dmDuplex = in.dmDuplex;
    }
  }
  if (f & kDmPrintQuality) {
    auto all = resolutions_of(caps);
    // Ranks resolutions by x times y; on ties, max_element and min_element each return the first
    // match.
    auto by_area = [](auto a, auto b) { return a.first * a.second < b.first * b.second; };
    switch (in.dmPrintQuality) {
      case kDmResHigh: set_resolution(out, *std::max_element(all.begin(), all.end(), by_area)); break;
      case kDmResDraft:
      case kDmResLow: set_resolution(out, *std::min_element(all.begin(), all.end(), by_area)); break;
      case kDmResMedium: set_resolution(out, caps.default_resolution); break;
      default:
        // A positive value is an explicit dpi, accepted only as an exact listed pair: 600 without
        // a y flag asks for (600, 600).
        if (in.dmPrintQuality > 0) {
          int y = (f & kDmYResolution) && in.dmYResolution > 0 ? in.dmYResolution : in.dmPrintQuality;
          std::pair<int, int> wanted{in.dmPrintQuality, y};
          if (std::find(all.begin(), all.end(), wanted) != all.end()) set_resolution(out, wanted);
        }
    }
  }
  return out;
}

int PageSetup::printable_width() const {
  // 2540 is the number of hundredths of a millimetre in an inch, so margins are read in those
  // units: 500 at 300 dpi gives 59 pixels.
  int right = static_cast<int>(static_cast<int64_t>(margins[2]) * dpi_x / 2540);
  return std::max(0, physical_width() - offset_x() - right);
}

int PageSetup::printable_height() const {
  int bottom = static_cast<int>(static_cast<int64_t>(margins[3]) * dpi_y / 2540);
  return std::max(0, physical_height() - offset_y() - bottom);
}

int PageSetup::device_caps(int index) const {
  switch (index) {
    case kTechnology: return kDtRasPrinter;
    // Converts pixels to millimetres: 2400 pixels at 300 dpi gives 2400 * 254 / 3000 = 203.
    case kHorzSize: return static_cast<int>(static_cast<int64_t>(printable_width()) * 254 / (dpi_x * 10));
    case kVertSize: return static_cast<int>(static_cast<int64_t>(printable_height()) * 254 / (dpi_y * 10));
    case kHorzRes: return printable_width();
    case kVertRes: return printable_height();
    case kBitsPixel: return color ? 24 : 8;
    case kPlanes: return 1;
    case kNumColors: return -1;
    case kRasterCaps: return kRcBitBlt | kRcStretchDib;
    case kLogPixelsX: return dpi_x;
    case kLogPixelsY: return dpi_y;
    case kPhysicalWidth: return physical_width();
    case kPhysicalHeight: return physical_height();
    case kPhysicalOffsetX: return offset_x();
    case kPhysicalOffsetY: return offset_y();
    default: return 0;
  }
}

PageSetup page_setup(const QueueCapabilities& caps, const DevMode& settings) {
  PageSetup page;
  // An id the paper table does not know leaves the PageSetup's own default size.
  if (settings.dmPaperSize != kDmPaperUser && settings.dmPaperSize != 0) {
    if (auto paper = dm_paper_by_id(settings.dmPaperSize)) {
      page.width = paper->width * 10;
      page.height = paper->height * 10;
    }
  } else if (settings.dmPaperWidth > 0 && settings.dmPaperLength > 0) {
    page.width = settings.dmPaperWidth * 10;
    page.height = settings.dmPaperLength * 10;
  }
  // Without a positive quality, the queue's default resolution is used; a missing y resolution
  // repeats x.
  if (settings.dmPrintQuality > 0) {
    page.dpi_x = settings.dmPrintQuality;
    page.dpi_y = settings.dmYResolution > 0 ? settings.dmYResolution : settings.dmPrintQuality;
  } else {
    page.dpi_x = caps.default_resolution.first;
    page.dpi_y = caps.default_resolution.second;
  }
  // Colour needs both the setting and the queue's support.
  page.color = settings.dmColor != kDmColorMonochrome && caps.color;
  // A duplex of 0 is treated as simplex.
  page.duplex = settings.dmDuplex == 0 ? kDmDupSimplex : settings.dmDuplex;
  std::copy(std::begin(caps.margins), std::end(caps.margins), std::begin(page.margins));
  return page;
}

}  // namespace zembrit::platform
