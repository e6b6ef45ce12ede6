#pragma once
// Win32-style error codes for the spooler and GDI stand-ins, the thread's last error, the
// HRESULT_FROM_WIN32 rule and the diagnostic form in which printing code quotes a system error:
//   Error { code: HRESULT(0x80070709), message: "The printer name is not valid." }

#include <cstdint>
#include <string>

namespace zembrit::platform {

// The codes this layer reports. Values are those of the Windows error table, so that logs and
// HRESULTs read the same on every system.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorOutOfMemory = 14;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorPrintQueueFull = 61;  // ERROR_PRINTQ_FULL
inline constexpr uint32_t kErrorPrintCancelled = 63;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidLevel = 124;
inline constexpr uint32_t kErrorInvalidFlags = 1004;
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
inline constexpr uint32_t kErrorInvalidPrinterName = 1801;
inline constexpr uint32_t kErrorInvalidDatatype = 1804;
inline constexpr uint32_t kErrorPrinterDeleted = 1905;
inline constexpr uint32_t kErrorInvalidPrinterState = 1906;
inline constexpr uint32_t kErrorSplNoStartdoc = 3003;

// The calling thread's last error, as GetLastError / SetLastError. Every call of the spooler
// and GDI layers sets it: 0 on success, the failure's code otherwise.
uint32_t get_last_error();
void set_last_error(uint32_t code);

// The spooler's own words for the calling thread's last failed request (CUPS: cupsLastErrorString,
// "The printer or class is not accepting jobs."), which the Win32 code cannot carry; "" when the
// spooler gave none since the thread last cleared it.
const std::string& last_spooler_reason();
void set_last_spooler_reason(std::string reason);

// HRESULT_FROM_WIN32: a code of 0 or less (as a signed 32-bit value) is used unchanged, a
// positive code becomes 0x8007xxxx with the code's low 16 bits.
int32_t hresult_from_win32(uint32_t code);

// Our message text for a Win32 code ("" never: unknown codes get a generic text).
std::string win32_message(uint32_t code);
// The message for an HRESULT: 0x8007xxxx and plain codes through the table above.
std::string hresult_message(int32_t hresult);

// A system error as printing code reports it.
struct SystemError {
  int32_t hresult = 0;
  std::string message;

  // From a Win32 code (HRESULT_FROM_WIN32 applied) and from the thread's last error.
  static SystemError from_win32(uint32_t code);
  static SystemError last();
  static SystemError from_hresult(int32_t hresult);

  // Error { code: HRESULT(0xNNNNNNNN), message: "..." } with eight upper-case hex digits.
  std::string debug() const;
  bool operator==(const SystemError&) const = default;
};

}  // namespace zembrit::platform
