/*
 * Builds the IPP Print-Job request for one job. printer_uri makes the printer-uri operation
 * attribute from a queue name, ipp_quality maps the quality option to the IPP enum, and
 * build_print_request puts the attributes and the document bytes into one message.
 * status_code_name turns a status code from the answer into its keyword as text.
 */
#include "executor/print_request.h"

#include <fmt/format.h>

namespace zembrit::executor {

std::string printer_uri(std::string_view printer_name) {
  std::string out = "ipp://localhost/printers/";
  // Iterating as unsigned char makes a byte such as 0xC3 format as "C3", always two digits.
  for (unsigned char c : printer_name) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The IPP print-quality enum values are 3 for draft, 4 for normal and 5 for high. Any other text,
// including "normal", "" or "High", gives 4.
std::int32_t ipp_quality(std::string_view quality) {
  if (quality == "high") return 5;
  if (quality == "draft") return 3;
  return 4;
}

ipp::Message build_print_request(std::string uri, const PrintOptions& options, std::string document_format,
                                 std::vector<std::uint8_t> data) {
  ipp::Message request = ipp::Message::request(ipp::op::print_job, 1, 1, 1);
  auto& operation = request.add_group(ipp::group_tag::operation);
  // IPP requires attributes-charset and attributes-natural-language to be the first two operation
  // attributes, so they are set before the others.
  operation.set("attributes-charset", ipp::Value::charset("utf-8"));
  operation.set("attributes-natural-language", ipp::Value::natural_language("en"));
  operation.set("printer-uri", ipp::Value::uri(std::move(uri)));
  // The job-name is always the fixed "Print Job", whatever the job is called.
  operation.set("job-name", ipp::Value::name("Print Job"));

  auto& job = request.add_group(ipp::group_tag::job);
  // A copies value of 0 is sent as 1. Values above INT32_MAX are clamped before the cast, so
  // 3000000000 becomes 2147483647 rather than wrapping to a negative number.
  const std::uint32_t copies = options.copies == 0 ? 1 : options.copies;
  job.set("copies", ipp::Value::integer(static_cast<std::int32_t>(std::min<std::uint32_t>(copies, INT32_MAX))));
  job.set("collate", ipp::Value::boolean(options.collate));
  // Duplex always asks for long-edge binding; short-edge is never requested.
  job.set("sides", ipp::Value::keyword(options.duplex ? "two-sided-long-edge" : "one-sided"));
  job.set("print-color-mode", ipp::Value::keyword(options.color ? "color" : "monochrome"));
  // The media_size text goes out as given, as a keyword.
  job.set("media", ipp::Value::keyword(options.media_size));
  job.set("print-quality", ipp::Value::enumeration(ipp_quality(options.quality)));
  job.set("document-format", ipp::Value::mime_media_type(std::move(document_format)));
  // The document bytes become the message data, after all the attribute groups.
  request.data = std::move(data);
  return request;
}

// Maps the status code of an IPP answer to its keyword. For example, 0x0500 gives
// "ServerErrorInternalError".
std::string status_code_name(std::uint16_t code) {
  switch (code) {
    case 0x0000: return "SuccessfulOk";
    case 0x0001: return "SuccessfulOkIgnoredOrSubstitutedAttributes";
    case 0x0002: return "SuccessfulOkConflictingAttributes";
    case 0x0003: return "SuccessfulOkIgnoredSubscriptions";
    case 0x0005: return "SuccessfulOkTooManyEvents";
    case 0x0007: return "SuccessfulOkEventsComplete";
    case 0x0400: return "ClientErrorBadRequest";
    case 0x0401: return "ClientErrorForbidden";
    case 0x0402: return "ClientErrorNotAuthenticated";
    case 0x0403: return "ClientErrorNotAuthorized";
    case 0x0404: return "ClientErrorNotPossible";
    case 0x0405: return "ClientErrorTimeout";
    case 0x0406: return "ClientErrorNotFound";
    case 0x0407: return "ClientErrorGone";
    case 0x0408: return "ClientErrorRequestEntityTooLarge";
    case 0x0409: return "ClientErrorRequestValueTooLong";
    case 0x040A: return "ClientErrorDocumentFormatNotSupported";
    case 0x040B: return "ClientErrorAttributesOrValuesNotSupported";
    case 0x040C: return "ClientErrorUriSchemeNotSupported";
    case 0x040D: return "ClientErrorCharsetNotSupported";
    case 0x040E: return "ClientErrorConflictingAttributes";
    case 0x040F: return "ClientErrorCompressionNotSupported";
    case 0x0410: return "ClientErrorCompressionError";
    case 0x0411: return "ClientErrorDocumentFormatError";
    case 0x0412: return "ClientErrorDocumentAccessError";
    case 0x0413: return "ClientErrorAttributesNotSettable";
    case 0x0414: return "ClientErrorIgnoredAllSubscriptions";
    case 0x0415: return "ClientErrorTooManySubscriptions";
    case 0x0418: return "ClientErrorDocumentPasswordError";
    case 0x0419: return "ClientErrorDocumentPermissionError";
    case 0x041A: return "ClientErrorDocumentSecurityError";
    case 0x041B: return "ClientErrorDocumentUnprintableError";
    case 0x041C: return "ClientErrorAccountInfoNeeded";
    case 0x041D: return "ClientErrorAccountClosed";
    case 0x041E: return "ClientErrorAccountLimitReached";
    case 0x041F: return "ClientErrorAccountAuthorizationFailed";
    case 0x0420: return "ClientErrorNotFetchable";
    case 0x0500: return "ServerErrorInternalError";
    case 0x0501: return "ServerErrorOperationNotSupported";
    case 0x0502: return "ServerErrorServiceUnavailable";
    case 0x0503: return "ServerErrorVersionNotSupported";
    case 0x0504: return "ServerErrorDeviceError";
    case 0x0505: return "ServerErrorTemporaryError";
    case 0x0506: return "ServerErrorNotAcceptingJobs";
    case 0x0507: return "ServerErrorBusy";
    case 0x0508: return "ServerErrorJobCanceled";
    case 0x0509: return "ServerErrorMultipleDocumentJobsNotSupported";
    case 0x050A: return "ServerErrorPrinterIsDeactivated";
    case 0x050B: return "ServerErrorTooManyJobs";
    case 0x050C: return "ServerErrorTooManyDocuments";
    // Covers codes that fall in gaps of the list, such as 0x0004 or 0x0416, and every code above
    // 0x050C.
    default: return "UnknownStatusCode";
  }
}

}  // namespace zembrit::executor
