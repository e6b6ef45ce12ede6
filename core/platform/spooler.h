#pragma once
// The print spooler as the printing code calls it: the winspool functions EnumPrintersW,
// OpenPrinterW, GetPrinterW, DocumentPropertiesW, the RAW document calls StartDocPrinterW,
// StartPagePrinter, WritePrinter, EndPagePrinter, EndDocPrinter and ClosePrinter, plus
// CoInitializeEx, which the enumeration and attribute queries run first.
//
// Each call behaves as its Windows namesake: same steps, arguments and results, and it sets the
// thread's last error (platform::get_last_error) to 0 on success or a Win32 code on failure.
// Strings are UTF-16 without the terminating zero; a null string is an empty optional.
//
// Implementations: CupsSpooler (cups_spooler.cpp) on libcups, FakeSpooler (platform/testing, library zembrit_platform_fakes) for tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devmode.h"

namespace zembrit::platform {

// A printer handle (HANDLE). 0 and -1 are never valid handles.
using PrinterHandle = std::intptr_t;
inline constexpr PrinterHandle kInvalidHandle = -1;

// EnumPrintersW flags.
inline constexpr uint32_t kPrinterEnumDefault = 0x00000001;
inline constexpr uint32_t kPrinterEnumLocal = 0x00000002;
inline constexpr uint32_t kPrinterEnumConnections = 0x00000004;

// Bits of PrinterInfo1::Flags as the enumeration reports them.
inline constexpr uint32_t kPrinterInfo1Default = 0x00000004;
inline constexpr uint32_t kPrinterInfo1Shared = 0x00000008;

// PRINTER_ATTRIBUTE_* (PrinterInfo2::Attributes).
inline constexpr uint32_t kPrinterAttributeQueued = 0x00000001;
inline constexpr uint32_t kPrinterAttributeDirect = 0x00000002;
inline constexpr uint32_t kPrinterAttributeDefault = 0x00000004;
inline constexpr uint32_t kPrinterAttributeShared = 0x00000008;
inline constexpr uint32_t kPrinterAttributeNetwork = 0x00000010;
inline constexpr uint32_t kPrinterAttributeHidden = 0x00000020;
inline constexpr uint32_t kPrinterAttributeLocal = 0x00000040;
inline constexpr uint32_t kPrinterAttributeWorkOffline = 0x00000400;
inline constexpr uint32_t kPrinterAttributeRawOnly = 0x00001000;

// PRINTER_STATUS_* (PrinterInfo2::Status).
inline constexpr uint32_t kPrinterStatusPaused = 0x00000001;
inline constexpr uint32_t kPrinterStatusError = 0x00000002;
inline constexpr uint32_t kPrinterStatusPendingDeletion = 0x00000004;
inline constexpr uint32_t kPrinterStatusPaperJam = 0x00000008;
inline constexpr uint32_t kPrinterStatusPaperOut = 0x00000010;
inline constexpr uint32_t kPrinterStatusManualFeed = 0x00000020;
inline constexpr uint32_t kPrinterStatusPaperProblem = 0x00000040;
inline constexpr uint32_t kPrinterStatusOffline = 0x00000080;
inline constexpr uint32_t kPrinterStatusIoActive = 0x00000100;
inline constexpr uint32_t kPrinterStatusBusy = 0x00000200;
inline constexpr uint32_t kPrinterStatusPrinting = 0x00000400;
inline constexpr uint32_t kPrinterStatusOutputBinFull = 0x00000800;
inline constexpr uint32_t kPrinterStatusNotAvailable = 0x00001000;
inline constexpr uint32_t kPrinterStatusWaiting = 0x00002000;
inline constexpr uint32_t kPrinterStatusProcessing = 0x00004000;
inline constexpr uint32_t kPrinterStatusInitializing = 0x00008000;
inline constexpr uint32_t kPrinterStatusWarmingUp = 0x00010000;
inline constexpr uint32_t kPrinterStatusTonerLow = 0x00020000;
inline constexpr uint32_t kPrinterStatusNoToner = 0x00040000;
inline constexpr uint32_t kPrinterStatusPagePunt = 0x00080000;
inline constexpr uint32_t kPrinterStatusUserIntervention = 0x00100000;
inline constexpr uint32_t kPrinterStatusOutOfMemory = 0x00200000;
inline constexpr uint32_t kPrinterStatusDoorOpen = 0x00400000;
inline constexpr uint32_t kPrinterStatusServerUnknown = 0x00800000;
inline constexpr uint32_t kPrinterStatusPowerSave = 0x01000000;

// CoInitializeEx.
inline constexpr uint32_t kCoinitMultithreaded = 0x0;
inline constexpr int32_t kSOk = 0;
inline constexpr int32_t kSFalse = 1;
inline constexpr int32_t kRpcEChangedMode = static_cast<int32_t>(0x80010106u);

// PRINTER_INFO_1W.
struct PrinterInfo1 {
  uint32_t Flags = 0;
  std::optional<std::u16string> pDescription;
  std::optional<std::u16string> pName;
  std::optional<std::u16string> pComment;
  bool operator==(const PrinterInfo1&) const = default;
};

// PRINTER_INFO_2W.
struct PrinterInfo2 {
  std::optional<std::u16string> pServerName;
  std::optional<std::u16string> pPrinterName;
  std::optional<std::u16string> pShareName;
  std::optional<std::u16string> pPortName;
  std::optional<std::u16string> pDriverName;
  std::optional<std::u16string> pComment;
  std::optional<std::u16string> pLocation;
  std::optional<DevMode> pDevMode;
  std::optional<std::u16string> pSepFile;
  std::optional<std::u16string> pPrintProcessor;
  std::optional<std::u16string> pDatatype;
  std::optional<std::u16string> pParameters;
  uint32_t Attributes = 0;
  uint32_t Priority = 0;
  uint32_t DefaultPriority = 0;
  uint32_t StartTime = 0;
  uint32_t UntilTime = 0;
  uint32_t Status = 0;
  uint32_t cJobs = 0;
  uint32_t AveragePPM = 0;
  bool operator==(const PrinterInfo2&) const = default;
};

// DOC_INFO_1W.
struct DocInfo1 {
  std::optional<std::u16string> pDocName;
  std::optional<std::u16string> pOutputFile;
  std::optional<std::u16string> pDatatype;
};

// The byte counts the Windows structures would take (what EnumPrintersW / GetPrinterW report
// as "needed"): the fixed part plus each present string with its terminating zero.
uint32_t needed_bytes(const PrinterInfo1& info);
uint32_t needed_bytes(const PrinterInfo2& info);

// The last step of EnumPrintersW, the same for every spooler: report the bytes the entries need,
// and hand them out when the caller's buffer is large enough (else ERROR_INSUFFICIENT_BUFFER).
bool hand_out_printers(std::vector<PrinterInfo1> entries, std::vector<PrinterInfo1>* buffer, uint32_t buffer_size,
                       uint32_t* needed, uint32_t* returned);
// The same for GetPrinterW level 2.
bool hand_out_printer(PrinterInfo2 info, PrinterInfo2* buffer, uint32_t buffer_size, uint32_t* needed);

class Spooler {
 public:
  virtual ~Spooler() = default;

  // CoInitializeEx(NULL, coinit): S_OK on the thread's first call, S_FALSE afterwards, or a
  // negative HRESULT. Never undone.
  virtual int32_t co_initialize_ex(uint32_t coinit) = 0;

  // EnumPrintersW(flags, name, level, buffer, cbBuf, pcbNeeded, pcReturned), level 1 only.
  // `buffer` receives the entries when `buffer_size` (the cbBuf the caller allocated) is at
  // least the needed count; otherwise the call fails with kErrorInsufficientBuffer and sets
  // `needed`. With no queues it succeeds with needed 0 and returned 0.
  virtual bool enum_printers(uint32_t flags, std::optional<std::u16string_view> name, uint32_t level,
                             std::vector<PrinterInfo1>* buffer, uint32_t buffer_size, uint32_t* needed,
                             uint32_t* returned) = 0;

  // OpenPrinterW(name, handle, NULL). Unknown queue, or a name holding a NUL or a lone
  // surrogate: false, handle 0, kErrorInvalidPrinterName. No scheduler: kErrorServerUnavailable.
  virtual bool open_printer(std::u16string_view name, PrinterHandle* handle) = 0;

  // GetPrinterW(handle, level, buffer, cbBuf, pcbNeeded), level 2 only; the same size protocol
  // as enum_printers.
  virtual bool get_printer(PrinterHandle handle, uint32_t level, PrinterInfo2* buffer, uint32_t buffer_size,
                           uint32_t* needed) = 0;

  // DocumentPropertiesW(NULL, handle, device_name, out, in, mode).
  //   mode 0: the size of the driver's DEVMODE (kDevModeSize + driver extra bytes).
  //   kDmOutBuffer: `out` receives the queue's default settings, merged with `in` when
  //   kDmInBuffer is set (a field the queue cannot do keeps the default); result kIdOk.
  //   Failures give a negative result.
  virtual int32_t document_properties(PrinterHandle handle, std::u16string_view device_name, DevMode* out,
                                      const DevMode* in, uint32_t mode) = 0;

  // StartDocPrinterW(handle, 1, doc): the job number (a CUPS job is created), 0 on failure:
  // a data type other than "RAW" (null counts as "RAW") kErrorInvalidDatatype, a queue that rejects jobs
  // kErrorInvalidPrinterState, a document already open kErrorInvalidPrinterState.
  virtual uint32_t start_doc_printer(PrinterHandle handle, uint32_t level, const DocInfo1& doc) = 0;
  // StartPagePrinter. The pages of one document form one byte stream.
  virtual bool start_page_printer(PrinterHandle handle) = 0;
  // WritePrinter(handle, data, count, written): all bytes or a failure (no document:
  // kErrorSplNoStartdoc; more than 4 GiB - 1 in one call: kErrorInvalidParameter).
  virtual bool write_printer(PrinterHandle handle, std::span<const uint8_t> data, uint32_t* written) = 0;
  virtual bool end_page_printer(PrinterHandle handle) = 0;
  // EndDocPrinter: completes the job; false, with the job cancelled, when a write failed or the
  // scheduler did not take the document. A document without data is dropped (no output).
  virtual bool end_doc_printer(PrinterHandle handle) = 0;
  // Closing a handle with an unfinished document abandons that document.
  virtual bool close_printer(PrinterHandle handle) = 0;
};

// The process's spooler: CUPS, reached through libcups's server setting (CUPS_SERVER,
// cupsSetServer, client.conf) at each open.
Spooler& default_spooler();

}  // namespace zembrit::platform
