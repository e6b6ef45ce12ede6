/*
 * Handles one IPP Print-Job request: the printer name comes from printer-uri, job attributes are
 * folded into PrintOptions, and the document goes out by one of three routes. The routes are a PDF
 * converted to ZPL when the printer name looks like a Zebra, GDI for the image and PDF types named
 * in document-format, and raw spooling otherwise. handle_print_job does the work against the
 * PrintDevices it is handed. print_job wraps it so that an exception becomes a
 * server-error-internal-error response with the original request id. An attribute value is only
 * used when its value tag matches the expected syntax; otherwise the default stays.
 */
#include "winprint/print_job.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/job_memory.h"
#include "log/log.h"
#include "platform/win32_error.h"
#include "types/print_options.h"
#include "types/url.h"
#include "winprint/gdi_print.h"
#include "winprint/log_target.h"
#include "winprint/raw_print.h"
#include "winprint/zpl.h"

namespace zembrit::winprint {
namespace {

// One value prints bare, several print as a bracketed comma list such as "[a, b]", and no values
// gives "[]".
std::string render_values(const ipp::Attribute& attribute) {
  if (attribute.values.size() == 1) return attribute.values.front().debug();
  std::string out = "[";
  for (size_t i = 0; i < attribute.values.size(); ++i) {
    if (i) out += ", ";
    out += attribute.values[i].debug();
  }
  return out + "]";
}

// The value of an attribute when it has the expected syntax.
const std::string* string_of(const ipp::Attribute& attribute, std::uint8_t tag) {
  // Null when the attribute has no values or its value carries another tag, so the caller keeps
  // its default.
  if (attribute.values.empty() || attribute.value().tag != tag) return nullptr;
  return attribute.value().as_string();
}
std::optional<std::int32_t> int_of(const ipp::Attribute& attribute, std::uint8_t tag) {
  // Empty on no values or a tag mismatch, leaving the caller's default in place.
  if (attribute.values.empty() || attribute.value().tag != tag) return std::nullopt;
  return attribute.value().as_int();
}

// Names a job that sent no job-name from the local time, written as year, month, day, underscore,
// hour, minute, second digits; 32 bytes holds those 15 characters and the terminator.
std::string default_job_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return std::string("Windows Print Job ") + stamp;
}

// The id is the epoch-seconds count cut to its low 32 bits and read as int32, so 0x100000005
// seconds gives 5 and counts at or above 2^31 come out negative; a clock before the epoch gives 0.
std::int32_t job_id_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (seconds < 0) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFu));
}

// Exact, case-sensitive match, so a type carrying parameters is not routed to GDI.
bool is_gdi_format(std::string_view format) {
  return format == "image/png" || format == "image/gif" || format == "image/bmp" || format == "image/jpeg" ||
         format == "image/tiff" || format == "application/pdf";
}

// Looks at the bytes themselves, independent of any declared document-format.
bool starts_with_pdf(const std::vector<std::uint8_t>& data) {
  return data.size() >= 4 && std::memcmp(data.data(), "%PDF", 4) == 0;
}

}  // namespace

PrintDevices PrintDevices::system() { return {platform::default_spooler(), platform::default_gdi()}; }

// Lower-cases with ICU's root locale before searching, so names such as "ZDesigner" match through
// "zd".
bool is_zebra_printer(std::string_view printer_name) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(printer_name.data(), static_cast<std::int32_t>(printer_name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower.find("zebra") != std::string::npos || lower.find("zd") != std::string::npos ||
         lower.find("zpl") != std::string::npos;
}

std::string printer_name_from_uri(std::string_view uri) {
  const auto slash = uri.rfind('/');
  return url::percent_decode(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
}

Result<ipp::Message> handle_print_job(ipp::Message request, PrintDevices devices) {
  // The memory the job frees is kept for the next job, and handed back once none has run for a
  // while.
  const job_memory::Job memory;
  ipp::Message response = ipp::Message::response(ipp::status::successful_ok, request.request_id);

  log::debug(kTarget, "IPP request attributes:");
  for (const auto& group : request.groups) {
    for (const auto& attribute : group.attributes) {
      log::debug(kTarget, "  {}: {}", attribute.name, render_values(attribute));
    }
  }

  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* uri_attribute = operation ? operation->find("printer-uri") : nullptr;
  // Only this case returns an error value instead of a response: no operation group, no
  // printer-uri, or an attribute with no values.
  if (!uri_attribute || uri_attribute->values.empty()) return fail("Missing printer-uri attribute");
  const std::string* uri = string_of(*uri_attribute, ipp::value_tag::uri);
  // A printer-uri that is present but not tagged as a URI gets a client-error-bad-request
  // response.
  if (!uri) {
    log::error(kTarget, "Invalid printer-uri attribute type");
    response.code = ipp::status::client_error_bad_request;
    return response;
  }
  const std::string printer_name = printer_name_from_uri(*uri);

  // Defaults for attributes the request omits or sends with an unexpected tag.
  std::string job_name = default_job_name();
  std::uint32_t copies = 1;
  bool color = true;
  bool duplex = false;
  std::string media = "iso_a4_210x297mm";
  std::string quality = "normal";
  // Copies come collated unless the request asks for them uncollated.
  bool collate = true;
  // Every group is scanned, not only the job group, and a later occurrence of a name overwrites an
  // earlier one.
  for (const auto& group : request.groups) {
    for (const auto& attribute : group.attributes) {
      const std::string& name = attribute.name;
      if (name == "job-name") {
        if (auto v = string_of(attribute, ipp::value_tag::name)) job_name = *v;
      } else if (name == "copies") {
        if (auto v = int_of(attribute, ipp::value_tag::integer)) copies = static_cast<std::uint32_t>(*v);
      } else if (name == "print-color-mode") {
        // Any keyword other than "color", such as "monochrome" or "auto", turns colour off.
        if (auto v = string_of(attribute, ipp::value_tag::keyword)) color = *v == "color";
      } else if (name == "sides") {
        // "two-sided-long-edge" and "two-sided-short-edge" both enable duplex; "one-sided" does
        // not.
        if (auto v = string_of(attribute, ipp::value_tag::keyword)) duplex = v->find("two-sided") != std::string::npos;
      } else if (name == "media") {
        if (auto v = string_of(attribute, ipp::value_tag::keyword)) media = *v;
      } else if (name == "multiple-document-handling") {
        if (auto v = string_of(attribute, ipp::value_tag::keyword)) {
          collate = *v != "separate-documents-uncollated-copies";
        }
      } else if (name == "print-quality") {
        if (auto v = int_of(attribute, ipp::value_tag::enumeration)) {
          // IPP print-quality enums are 3 draft, 4 normal and 5 high; any other integer also maps
          // to "normal".
          quality = *v == 3 ? "draft" : *v == 5 ? "high" : "normal";
        }
      }
    }
  }

  // The message already holds the whole document; take it over.
  std::vector<std::uint8_t> data = std::move(request.data);
  // An empty document is refused before any device is touched.
  if (data.empty()) {
    log::error(kTarget, "Empty document data");
    response.code = ipp::status::client_error_document_format_error;
    return response;
  }
  log::debug(kTarget, "Printing job '{}' to printer '{}', {} bytes of data", job_name, printer_name, data.size());
  log::debug(kTarget, "Print options: copies={}, color={}, duplex={}, media={}, quality={}", copies, color, duplex,
             media, quality);

  bool gdi = false;
  // document-format is looked up only in the job-attributes group; when it is absent or has an
  // unlisted type, RAW mode is used.
  if (const ipp::Group* job = request.group(ipp::group_tag::job)) {
    if (const ipp::Attribute* format = job->find("document-format")) {
      if (auto v = string_of(*format, ipp::value_tag::mime_media_type)) {
        if (is_gdi_format(*v)) {
          gdi = true;
        } else if (*v == "application/vnd.cups-raw") {
          log::debug(kTarget, "RAW format detected (e.g., ZPL), using RAW printing mode");
        }
      }
    }
  }
  log::debug(kTarget, "Using {} mode for printing", gdi ? "GDI" : "RAW");

  PrintOptions options;
  options.media_size = media;
  // Orientation and scale are fixed whatever the request says.
  options.orientation = "portrait";
  options.quality = quality;
  options.copies = copies;
  options.scale = 100;
  options.collate = collate;
  options.color = color;
  options.duplex = duplex;

  Result<void> printed;
  // Cleared so a failure response reports only a reason set during this job's printing.
  platform::set_last_spooler_reason("");
  // Checked before the GDI route, so a PDF sent to a Zebra-named printer becomes ZPL even when
  // declared as application/pdf.
  if (is_zebra_printer(printer_name) && starts_with_pdf(data)) {
    log::debug(kTarget, "Detected Zebra printer and PDF document, using PDF to ZPL conversion");
    auto zpl = convert_pdf_to_zpl(printer_name, data, options);
    if (zpl) {
      // Swapping with an empty vector releases the PDF's storage, which clear() would keep, so the
      // PDF and the ZPL are not both held while spooling.
      std::vector<std::uint8_t>().swap(data);  // the PDF is no longer needed
      // Views the ZPL text's bytes without copying; zpl must stay alive through print_raw.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(zpl->data());
      printed = print_raw(devices.spooler, printer_name, {bytes, zpl->size()}, job_name, options);
    } else {
      // A failed conversion counts as a failed print, with no fallback to GDI or raw.
      printed = std::unexpected(zpl.error());
    }
  } else if (gdi) {
    printed = print_gdi(devices.gdi, printer_name, data, job_name, options);
  } else {
    printed = print_raw(devices.spooler, printer_name, data, job_name, options);
  }
  // Releases the document buffer before the response is built.
  std::vector<std::uint8_t>().swap(data);  // the document is printed

  if (printed) {
    auto& job = response.add_group(ipp::group_tag::job);
    job.set("job-id", ipp::Value::integer(job_id_now()));
    // Enum value 9 is the IPP "completed" job state; the job is reported finished once the device
    // call succeeds.
    job.set("job-state", ipp::Value::enumeration(9));
    job.set("job-state-reasons", ipp::Value::keyword("job-completed-successfully"));
  } else {
    log::error(kTarget, "Failed to print document: {}", printed.error().message);
    // Device and conversion failures still return a response, never an error value.
    response.code = ipp::status::server_error_internal_error;
    auto& operation = response.add_group(ipp::group_tag::operation);
    operation.set("status-message", ipp::Value::text(fmt::format("Failed to print: {}", printed.error().message)));
    // The spooler's own reason ("not accepting jobs"), which the Win32 code above cannot carry.
    if (const std::string& reason = platform::last_spooler_reason(); !reason.empty())
      operation.set("detailed-status-message", ipp::Value::text(reason));
  }
  return response;
}

Result<ipp::Message> handle_print_job(ipp::Message request) {
  // Same handling against the process's default spooler and GDI.
  return handle_print_job(std::move(request), PrintDevices::system());
}

Result<ipp::Message> print_job(ipp::Message request, PrintDevices devices) {
  // The id is saved before request is moved away, so the catch block can still answer with it.
  const std::int32_t request_id = request.request_id;
  try {
    return handle_print_job(std::move(request), devices);
  } catch (...) {
    log::error(kTarget, "Panic occurred in print_job");
    return ipp::Message::response(ipp::status::server_error_internal_error, request_id);
  }
}

Result<ipp::Message> print_job(ipp::Message request) {
  const std::int32_t request_id = request.request_id;
  try {
    return print_job(std::move(request), PrintDevices::system());
  } catch (...) {  // PrintDevices::system() itself
    log::error(kTarget, "Panic occurred in print_job");
    return ipp::Message::response(ipp::status::server_error_internal_error, request_id);
  }
}

}  // namespace zembrit::winprint
