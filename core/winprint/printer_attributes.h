#pragma once
// A print queue described as the IPP printer attribute set that the IPP server answers
// Get-Printer-Attributes with: state, driver, location, resolution, the papers the driver
// accepts (probed identifier by identifier), label sizes for label printers and a fixed list of
// capabilities. Building one costs a few hundred driver queries; printer_attributes_cache.h
// keeps built sets for 900 s.
//
//   auto set = winprint::get_printer_attributes(service);   // ipp::Message or an error value

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ipp/message.h"
#include "platform/devmode.h"
#include "platform/gdi.h"
#include "platform/spooler.h"
#include "types/services.h"
#include "winprint/paper_size.h"

namespace zembrit::winprint {

// The port the IPP service listens on, as the printer's addresses name it.
inline constexpr int kIppPort = 8631;
// Resolution reported when the queue's device context cannot be had.
inline constexpr int kFallbackDpi = 300;

// Where the answers come from: the spooler, GDI, and the clock of printer-up-time.
struct AttributeSources {
  platform::Spooler& spooler;
  platform::Gdi& gdi;
  const Clock& clock;

  static AttributeSources system();
};

// "Custom.4x4in", "Custom.4x6in", "Custom.4x8in" (identifier 256, DMPAPER_USER), appended to the
// supported papers of a label printer.
const std::vector<PaperSize>& label_paper_sizes();

// The IPP media keyword of a paper row: the PWG name for the Windows identifiers that have one,
// otherwise "custom_mm_{w}x{h}" with the row's size in millimetres ("custom_mm_101.6x152.4").
std::string paper_id_to_ipp_media(const PaperSize& paper);

// printer-state and the one printer-state-reasons keyword for a PRINTER_STATUS_* set: 3 "none"
// for 0; conditions that keep the printer from printing give 5 (stopped), the others 4.
struct PrinterStateReason {
  std::int32_t state;
  std::string_view reason;
  bool operator==(const PrinterStateReason&) const = default;
};
PrinterStateReason printer_state_from_status(std::uint32_t status);

// Create-Job's jobs wait this long for their document (multiple-operation-time-out).
inline constexpr int kMultipleOperationTimeOut = 120;

// What the driver says about papers: its default identifier and the table rows it accepts, in
// identifier order, label rows last for a label printer; and about the rest of its settings: its
// defaults (colour, duplex, orientation) and what it takes when asked (colour, two-sided, the
// resolutions of kProbedResolutions).
struct PaperDetection {
  std::optional<std::int16_t> default_id;
  std::vector<PaperSize> supported;
  std::optional<platform::DevMode> defaults;
  bool color = false;
  bool duplex = false;
  std::vector<int> resolutions;
};
inline constexpr int kProbedResolutions[] = {150, 180, 300, 360, 600, 720};
PaperDetection detect_papers(std::string_view printer_name, const AttributeSources& sources);

// The print queue behind a shared printer: its printer record's name (a shared preset's service
// is named "{preset}_via_{printer}"), or the service's own name when it has no record.
const std::string& queue_name(const AirPrinterService& printer);

// The shared printer's own address: "ipp://{host}.local:8631/printers/{name}".
std::string printer_uri(const AirPrinterService& printer);

// The IPP operations the shared printers serve (operations-supported), in code order.
const std::vector<std::uint16_t>& operations_supported();

// The attribute set of a shared printer: the queue behind it (queue_name) described under the
// service's own name and addresses (printer-name, printer-uri-supported, printer-more-info), with
// a preset's service info as printer-info.
Result<ipp::Message> get_printer_attributes(const AirPrinterService& printer, const AttributeSources& sources);
Result<ipp::Message> get_printer_attributes(const AirPrinterService& printer);

}  // namespace zembrit::winprint
