/*
 * Computes the bytes the Windows printer-info structures would take and applies the buffer-size
 * check shared by enumeration and GetPrinterW level 2. needed_bytes gives the count.
 * hand_out_printers and hand_out_printer report it through needed, and move the data into the
 * caller's buffer only when buffer_size covers it, setting the last error either way.
 */
#include "platform/spooler.h"

#include "platform/win32_error.h"

namespace zembrit::platform {

namespace {

// Sizes of the 64-bit Windows structures.
constexpr uint32_t kPrinterInfo1Size = 32;
constexpr uint32_t kPrinterInfo2Size = 136;
constexpr uint32_t kDevModeBytes = kDevModeSize;

uint32_t string_bytes(const std::optional<std::u16string>& s) {
  // Each UTF-16 code unit and the terminating zero take two bytes, so u"HP" gives (2 + 1) * 2 = 6,
  // and a null string takes no space.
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
  // The DEVMODE counts together with its driver-private bytes.
  if (info.pDevMode) total += kDevModeBytes + info.pDevMode->dmDriverExtra;
  return total;
}

bool hand_out_printers(std::vector<PrinterInfo1> entries, std::vector<PrinterInfo1>* buffer, uint32_t buffer_size,
                       uint32_t* needed, uint32_t* returned) {
  uint32_t total = 0;
  for (const auto& e : entries) total += needed_bytes(e);
  if (needed) *needed = total;
  if (returned) *returned = 0;
  // Only an empty list totals 0, because each entry adds at least the fixed size, and that case
  // succeeds even with no buffer.
  if (total == 0) {
    set_last_error(0);
    return true;
  }
  if (!buffer || buffer_size < total) {
    set_last_error(kErrorInsufficientBuffer);
    return false;
  }
  // The count is read before the move below empties entries.
  if (returned) *returned = static_cast<uint32_t>(entries.size());
  *buffer = std::move(entries);
  set_last_error(0);
  return true;
}

bool hand_out_printer(PrinterInfo2 info, PrinterInfo2* buffer, uint32_t buffer_size, uint32_t* needed) {
  const uint32_t total = needed_bytes(info);
  if (needed) *needed = total;
  if (!buffer || buffer_size < total) {
    set_last_error(kErrorInsufficientBuffer);
    return false;
  }
  *buffer = std::move(info);
  set_last_error(0);
  return true;
}

}  // namespace zembrit::platform
