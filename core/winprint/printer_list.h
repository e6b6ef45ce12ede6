#pragma once
// The machine's print queues as Printer records, from the spooler's level-1 enumeration of local
// and connected queues. Every queue is reported idle with A4 as its only medium; its real state
// and papers are the IPP printer attributes' business (printer_attributes.h).
//
//   auto printers = winprint::get_printers();   // in spooler order, or an error value

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/spooler.h"
#include "types/printer.h"

namespace zembrit::winprint {

// Names of virtual printers (PDF writers, fax, file ports, ...): a queue whose upper-cased name
// contains one of these, upper-cased, is `pseudo`. Short ones such as "TS" match inside words.
inline constexpr std::array<std::string_view, 27> kVirtualPrinterPatterns = {
    "PDF",        "XPS",    "OneNote", "Microsoft", "Document", "Image",    "Fax",
    "FOXIT",      "BULLZIP", "DOPDF",  "ADOBE",     "VIRTUAL",  "Universal", "Writer",
    "Print to",   "FILE:",  "PORTPROMPT:", "NUL:",  "PDFCreator", "SHRFAX", "TS",
    "NFAX",       "REDMON", "RPT",     "PRINTFIL",  "PXL:",     "WPS"};

// True when the name, upper-cased (full Unicode mapping), contains one of the patterns.
bool is_virtual_printer(std::string_view name);

// The record for a queue of this name, as the enumeration reports it.
Printer windows_printer_record(std::string name, std::optional<std::string> description, std::uint32_t flags);

// Asks the spooler for its local and connected queues. Any failure that escapes the enumeration
// is logged and becomes "Panic occurred while getting printers".
Result<std::vector<Printer>> get_printers(platform::Spooler& spooler);
Result<std::vector<Printer>> get_printers();

}  // namespace zembrit::winprint
