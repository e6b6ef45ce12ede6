#pragma once
// The in-process IPP Print-Job request of one job.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipp/message.h"
#include "types/print_options.h"

namespace zembrit::executor {

// "ipp://localhost/printers/" and the queue name, percent-encoded so that any name (spaces,
// "/", "#", "%", non-ASCII) makes a valid URI; the printing side decodes it.
std::string printer_uri(std::string_view printer_name);

// IPP 1.1 Print-Job: the operation attributes (charset, language, printer-uri, job-name) and
// the job attributes made from the options and the document format, with `data` as document.
ipp::Message build_print_request(std::string printer_uri, const PrintOptions& options, std::string document_format,
                                 std::vector<std::uint8_t> data);

// 5 for "high", 3 for "draft", 4 for anything else (exact comparison).
std::int32_t ipp_quality(std::string_view quality);

// The IPP status keyword of a code as one capitalised word ("ServerErrorInternalError");
// "UnknownStatusCode" for a code outside the IPP list.
std::string status_code_name(std::uint16_t code);

}  // namespace zembrit::executor
