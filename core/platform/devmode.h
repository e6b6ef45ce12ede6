#pragma once
// DEVMODEW, the printer settings record that DocumentPropertiesW returns and ResetDCW / CreateDCW
// take, with the members and flag values printing code uses.

#include <cstdint>
#include <string>
#include <vector>

namespace zembrit::platform {

// Size of the public part of DEVMODEW (dmSize).
inline constexpr uint16_t kDevModeSize = 220;

// dmFields flags.
inline constexpr uint32_t kDmOrientation = 0x00000001;
inline constexpr uint32_t kDmPaperSize = 0x00000002;
inline constexpr uint32_t kDmPaperLength = 0x00000004;
inline constexpr uint32_t kDmPaperWidth = 0x00000008;
inline constexpr uint32_t kDmScale = 0x00000010;
inline constexpr uint32_t kDmCopies = 0x00000100;
inline constexpr uint32_t kDmDefaultSource = 0x00000200;
inline constexpr uint32_t kDmPrintQuality = 0x00000400;
inline constexpr uint32_t kDmColor = 0x00000800;
inline constexpr uint32_t kDmDuplex = 0x00001000;
inline constexpr uint32_t kDmYResolution = 0x00002000;
inline constexpr uint32_t kDmCollate = 0x00008000;
inline constexpr uint32_t kDmFormName = 0x00010000;

// dmOrientation.
inline constexpr int16_t kDmOrientPortrait = 1;
inline constexpr int16_t kDmOrientLandscape = 2;
// dmPaperSize (DMPAPER_*), the ones code names; the full table is in paper_table.h.
inline constexpr int16_t kDmPaperLetter = 1;
inline constexpr int16_t kDmPaperLegal = 5;
inline constexpr int16_t kDmPaperA4 = 9;
inline constexpr int16_t kDmPaperUser = 256;
// dmPrintQuality when negative (DMRES_*); a positive value is dots per inch.
inline constexpr int16_t kDmResDraft = -1;
inline constexpr int16_t kDmResLow = -2;
inline constexpr int16_t kDmResMedium = -3;
inline constexpr int16_t kDmResHigh = -4;
// dmColor.
inline constexpr int16_t kDmColorMonochrome = 1;
inline constexpr int16_t kDmColorColor = 2;
// dmDuplex.
inline constexpr int16_t kDmDupSimplex = 1;
inline constexpr int16_t kDmDupVertical = 2;    // long edge
inline constexpr int16_t kDmDupHorizontal = 3;  // short edge
// dmCollate.
inline constexpr int16_t kDmCollateFalse = 0;
inline constexpr int16_t kDmCollateTrue = 1;

// DocumentPropertiesW modes.
inline constexpr uint32_t kDmOutBuffer = 2;
inline constexpr uint32_t kDmInPrompt = 4;
inline constexpr uint32_t kDmInBuffer = 8;
// DocumentPropertiesW's result for a filled buffer.
inline constexpr int32_t kIdOk = 1;

struct DevMode {
  std::u16string dmDeviceName;  // at most 31 code units are kept
  uint16_t dmSpecVersion = 0;
  uint16_t dmDriverVersion = 0;
  uint16_t dmSize = 0;
  uint16_t dmDriverExtra = 0;
  uint32_t dmFields = 0;
  int16_t dmOrientation = 0;
  int16_t dmPaperSize = 0;
  int16_t dmPaperLength = 0;  // tenths of a millimetre
  int16_t dmPaperWidth = 0;   // tenths of a millimetre
  int16_t dmScale = 0;
  int16_t dmCopies = 0;
  int16_t dmDefaultSource = 0;
  int16_t dmPrintQuality = 0;
  int16_t dmColor = 0;
  int16_t dmDuplex = 0;
  int16_t dmYResolution = 0;
  int16_t dmTTOption = 0;
  int16_t dmCollate = 0;
  std::u16string dmFormName;
  uint16_t dmLogPixels = 0;
  uint32_t dmBitsPerPel = 0;
  uint32_t dmPelsWidth = 0;
  uint32_t dmPelsHeight = 0;
  uint32_t dmNup = 0;
  uint32_t dmDisplayFrequency = 0;
  uint32_t dmICMMethod = 0;
  uint32_t dmICMIntent = 0;
  uint32_t dmMediaType = 0;
  uint32_t dmDitherType = 0;
  uint32_t dmReserved1 = 0;
  uint32_t dmReserved2 = 0;
  uint32_t dmPanningWidth = 0;
  uint32_t dmPanningHeight = 0;
  // The driver's private bytes that follow the public part (dmDriverExtra of them).
  std::vector<uint8_t> driver_extra;

  bool operator==(const DevMode&) const = default;
};

}  // namespace zembrit::platform
