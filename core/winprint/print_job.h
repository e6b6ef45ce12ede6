#pragma once
// Printing one IPP Print-Job request on a print queue: the printer name comes from the last
// segment of printer-uri, the job attributes become PrintOptions, and the document goes out
// raw, as GDI raster pages, or (a PDF to a Zebra label printer) as a ZPL label. The outcome
// comes back as an IPP response:
//
//   auto response = winprint::print_job(std::move(request));
//   if (!response || ipp::status::is_error(response->code)) ... the job failed

#include <string>
#include <string_view>

#include "base/error.h"
#include "ipp/message.h"
#include "platform/gdi.h"
#include "platform/spooler.h"

namespace zembrit::winprint {

// Where the output goes: the process's spooler and GDI, or stand-ins in tests.
struct PrintDevices {
  platform::Spooler& spooler;
  platform::Gdi& gdi;

  static PrintDevices system();
};

// True when the lower-cased printer name contains "zebra", "zd" or "zpl".
bool is_zebra_printer(std::string_view printer_name);

// The printer name of a printer-uri value: the text after its last "/", percent-decoded (the
// job engine encodes queue names that a URI cannot hold as they are).
std::string printer_name_from_uri(std::string_view uri);

// The body of print_job. Returns an error value only when the request has no printer-uri in
// its first operation-attributes group; every other outcome is a response.
Result<ipp::Message> handle_print_job(ipp::Message request, PrintDevices devices);
Result<ipp::Message> handle_print_job(ipp::Message request);

// handle_print_job behind a guard: any exception becomes "Panic occurred in print_job" in the
// log and a server-error-internal-error response.
Result<ipp::Message> print_job(ipp::Message request, PrintDevices devices);
Result<ipp::Message> print_job(ipp::Message request);

}  // namespace zembrit::winprint
