#include "platform/spooler.h"

namespace zembrit::platform {

namespace {

// Sizes of the 64-bit Windows structures.
constexpr uint32_t kPrinterInfo1Size = 32;
constexpr uint32_t kPrinterInfo2Size = 136;
constexpr uint32_t kDevModeBytes = kDevModeSize;

uint32_t string_bytes(const std::optional<std::u16string>& s) {
  return s ? static_cast<uint32_t>((s->size() + 1) * 2) : 0;
}

}  // namespace

uint32_t needed_bytes(const PrinterInfo1& info) {
  return kPrinterInfo1Size + string_bytes(info.pDescription) + string_bytes(info.pName) +
         string_bytes(info.pComment);
}

uint32_t needed_bytes(const PrinterInfo2& info) {
  uint32_t total = kPrinterInfo2Size;
  for (const auto* s : {&info.pServerName, &info.pPrinterName, &info.pShareName, &info.pPortName, &info.pDriverName,
                        &info.pComment, &info.pLocation, &info.pSepFile, &info.pPrintProcessor, &info.pDatatype,
                        &info.pParameters}) {
    total += string_bytes(*s);
  }
  if (info.pDevMode) total += kDevModeBytes + info.pDevMode->dmDriverExtra;
  return total;
}

}  // namespace zembrit::platform
