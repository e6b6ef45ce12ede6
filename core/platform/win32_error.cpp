/*
 * Keeps a per-thread last error code and spooler reason, maps Win32 codes to HRESULTs and to fixed
 * English texts, and builds SystemError values from either. hresult_message reverses
 * hresult_from_win32, so both paths share one message table, and debug renders the result in the
 * quoted diagnostic form.
 */
#include "platform/win32_error.h"

#include <fmt/format.h>

namespace zembrit::platform {

namespace {
// Being thread_local, each thread reads back only what it set itself; a new thread starts with 0
// and an empty reason.
thread_local uint32_t last_error = 0;
thread_local std::string last_reason;
}

uint32_t get_last_error() { return last_error; }
void set_last_error(uint32_t code) { last_error = code; }

const std::string& last_spooler_reason() { return last_reason; }
void set_last_spooler_reason(std::string reason) { last_reason = std::move(reason); }

int32_t hresult_from_win32(uint32_t code) {
  auto as_signed = static_cast<int32_t>(code);
  // Zero and values with bit 31 set are returned unchanged, so success stays 0 and an
  // HRESULT-shaped code is not wrapped twice.
  if (as_signed <= 0) return as_signed;
  // Example: 1801 is 0x709, giving 0x80070709; bits above the low 16 are dropped.
  return static_cast<int32_t>((code & 0xFFFFu) | 0x80070000u);
}

std::string win32_message(uint32_t code) {
  switch (code) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorInvalidFunction: return "The function is not valid for this object.";
    case kErrorFileNotFound: return "The file was not found.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is not valid.";
    case kErrorNotEnoughMemory: return "There is not enough memory to complete the operation.";
    case kErrorOutOfMemory: return "There is not enough memory to complete the operation.";
    case kErrorNotReady: return "The device is not ready.";
    case kErrorWriteFault: return "The data could not be written to the device.";
    case kErrorGenFailure: return "The device reported a general failure.";
    case kErrorNotSupported: return "The request is not supported.";
    case kErrorPrintQueueFull: return "The printer queue is full.";
    case kErrorPrintCancelled: return "The print job was cancelled.";
    case kErrorInvalidParameter: return "A parameter is not valid.";
    case kErrorCallNotImplemented: return "This function is not available on this system.";
    case kErrorInsufficientBuffer: return "The data area passed to the call is too small.";
    case kErrorInvalidLevel: return "The information level is not valid.";
    case kErrorInvalidFlags: return "The flags are not valid.";
    case kErrorCancelled: return "The operation was cancelled.";
    case kErrorServerUnavailable: return "The print server is unavailable.";
    case kErrorInvalidPrinterName: return "The printer name is not valid.";
    case kErrorInvalidDatatype: return "The data type is not valid for this printer.";
    case kErrorPrinterDeleted: return "The printer has been deleted.";
    case kErrorInvalidPrinterState: return "The printer is not in a state to accept the request.";
    case kErrorSplNoStartdoc: return "No document was started on this printer.";
    // Codes outside the table are printed in decimal, e.g. "Unknown system error 9999."
    default: return fmt::format("Unknown system error {}.", code);
  }
}

std::string hresult_message(int32_t hresult) {
  auto bits = static_cast<uint32_t>(hresult);
  // A 0x8007xxxx value goes back through the table by its low 16 bits, so 0x80070709 yields the
  // invalid-printer-name text.
  if ((bits & 0xFFFF0000u) == 0x80070000u) return win32_message(bits & 0xFFFFu);
  // Non-negative values, 0 included, are read as plain Win32 codes; other negative HRESULTs get
  // hex text.
  if (hresult >= 0) return win32_message(bits);
  return fmt::format("Unknown system error 0x{:08X}.", bits);
}

SystemError SystemError::from_win32(uint32_t code) {
  int32_t hresult = hresult_from_win32(code);
  return SystemError{hresult, hresult_message(hresult)};
}

SystemError SystemError::last() { return from_win32(get_last_error()); }

SystemError SystemError::from_hresult(int32_t hresult) {
  return SystemError{hresult, hresult_message(hresult)};
}

std::string SystemError::debug() const {
  std::string escaped;
  for (char c : message) {
    // Only quotes and backslashes are escaped, which keeps the message inside its quoted field;
    // every other character is copied as it is.
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  // Doubled braces are literal for fmt; the cast to unsigned prints a negative HRESULT as eight
  // hex digits.
  return fmt::format("Error {{ code: HRESULT(0x{:08X}), message: \"{}\" }}",
                     static_cast<uint32_t>(hresult), escaped);
}

}  // namespace zembrit::platform
