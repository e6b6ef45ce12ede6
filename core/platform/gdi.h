#pragma once
// The GDI printer device context as the printing code calls it: CreateDCW / CreateDCA,
// ResetDCW, GetDeviceCaps, StartDocW, StartPage, StretchDIBits, EndPage, EndDoc and DeleteDC.
//
// Each call behaves as its Windows namesake and sets the thread's last error
// (platform::get_last_error): 0 on success, a Win32 code on failure.
//
// Implementations: CupsGdi (raster_device.cpp), a raster device that renders each page at the
// queue's resolution and paper size and streams the pages to the CUPS queue as one PWG raster
// job; FakeSpooler and FakeGdi (platform/testing) for tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/devmode.h"

namespace zembrit::platform {

// A device context handle (HDC); 0 is the null handle.
using DeviceContext = std::intptr_t;

// GetDeviceCaps indexes.
inline constexpr int kTechnology = 2;
inline constexpr int kHorzSize = 4;  // printable width in millimetres
inline constexpr int kVertSize = 6;
inline constexpr int kHorzRes = 8;  // printable width in pixels
inline constexpr int kVertRes = 10;
inline constexpr int kBitsPixel = 12;
inline constexpr int kPlanes = 14;
inline constexpr int kNumColors = 24;
inline constexpr int kRasterCaps = 38;
inline constexpr int kLogPixelsX = 88;
inline constexpr int kLogPixelsY = 90;
inline constexpr int kPhysicalWidth = 110;  // whole paper in pixels
inline constexpr int kPhysicalHeight = 111;
inline constexpr int kPhysicalOffsetX = 112;  // left / top unprintable margin in pixels
inline constexpr int kPhysicalOffsetY = 113;
// TECHNOLOGY value and RASTERCAPS bits.
inline constexpr int kDtRasPrinter = 2;
inline constexpr int kRcBitBlt = 0x0001;
inline constexpr int kRcStretchDib = 0x2000;

// StretchDIBits.
inline constexpr uint32_t kDibRgbColors = 0;
inline constexpr uint32_t kSrcCopy = 0x00CC0020;
inline constexpr uint32_t kBiRgb = 0;
inline constexpr uint32_t kBiBitfields = 3;
// DeviceCapabilitiesW capabilities.
inline constexpr uint16_t kDcCopies = 18;
inline constexpr uint16_t kDcCollate = 22;
// Spooler error result of StartDoc / StartPage / EndPage / EndDoc (SP_ERROR).
inline constexpr int kSpError = -1;

// DOCINFOW.
struct DocInfo {
  int cbSize = 40;
  std::optional<std::u16string> lpszDocName;
  std::optional<std::u16string> lpszOutput;
  std::optional<std::u16string> lpszDatatype;
  uint32_t fwType = 0;
};

// BITMAPINFOHEADER.
struct BitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // negative: rows top-down
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = kBiRgb;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
// BITMAPINFO for 32 and 24 bits per pixel: no colour table; with BI_BITFIELDS, bmiColors holds
// the red, green and blue masks of a 32-bit pixel.
struct BitmapInfo {
  BitmapInfoHeader bmiHeader;
  uint32_t bmiColors[3] = {0, 0, 0};
};

class Gdi {
 public:
  virtual ~Gdi() = default;

  // CreateDCW(driver, device, output, init): a device context for the queue named `device`,
  // set up with `init` merged onto the queue's defaults. 0 on failure (unknown queue:
  // kErrorInvalidPrinterName). Without a device name, `driver` names the queue.
  virtual DeviceContext create_dc(std::optional<std::u16string_view> driver,
                                  std::optional<std::u16string_view> device,
                                  std::optional<std::u16string_view> output, const DevMode* init) = 0;
  // CreateDCA: the same with 8-bit strings (UTF-8 bytes).
  virtual DeviceContext create_dc_a(std::optional<std::string_view> driver, std::optional<std::string_view> device,
                                    std::optional<std::string_view> output, const DevMode* init) = 0;
  // ResetDCW(dc, devmode): applies the settings; returns `dc`, or 0 on failure.
  virtual DeviceContext reset_dc(DeviceContext dc, const DevMode& devmode) = 0;
  // GetDeviceCaps(dc, index); 0 for an unknown index or handle.
  virtual int get_device_caps(DeviceContext dc, int index) = 0;
  // DeviceCapabilitiesW for the device context's queue: kDcCopies, the most copies of a document
  // the queue makes itself from one drawing (dmCopies; 1 when it makes none); kDcCollate, 1 when
  // it collates them (dmCollate), else 0. -1 for another capability or an unknown handle.
  virtual int device_capabilities(DeviceContext dc, uint16_t capability) = 0;
  // StartDocW: a document number > 0, or <= 0 on failure (the queue is gone:
  // kErrorInvalidPrinterName; it rejects jobs: kErrorInvalidPrinterState).
  virtual int start_doc(DeviceContext dc, const DocInfo& doc) = 0;
  // StartPage / EndPage / EndDoc: > 0 on success, <= 0 on failure. StartPage clears the page
  // to white; EndPage sends it (a failure there is reported again by EndDoc); EndDoc completes
  // the job, or sends nothing for a document without pages.
  virtual int start_page(DeviceContext dc) = 0;
  // StretchDIBits: scales the source rectangle of the bitmap into the destination rectangle
  // (device pixels, origin at the top-left of the printable area). 32-bit B, G, R, X or 24-bit
  // B, G, R pixels, BI_RGB; or 32-bit pixels whose colours are one byte each at the places the
  // masks give, BI_BITFIELDS. Returns the number of source scan lines, 0 on failure.
  virtual int stretch_dib_bits(DeviceContext dc, int x_dest, int y_dest, int dest_width, int dest_height,
                               int x_src, int y_src, int src_width, int src_height, std::span<const uint8_t> bits,
                               const BitmapInfo& info, uint32_t usage, uint32_t rop) = 0;
  virtual int end_page(DeviceContext dc) = 0;
  virtual int end_doc(DeviceContext dc) = 0;
  // DeleteDC: abandons an unfinished document.
  virtual bool delete_dc(DeviceContext dc) = 0;
};

// The process's GDI: the CUPS raster device.
Gdi& default_gdi();

}  // namespace zembrit::platform
