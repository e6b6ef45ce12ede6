/*
 * Builds the Get-Printer-Attributes answer for a Windows print queue that is offered as an
 * AirPrint/IPP Everywhere printer. get_printer_attributes initialises COM, opens the queue through
 * the spooler, reads its PRINTER_INFO_2 and asks a GDI device context for its resolution.
 * detect_papers then reopens the queue and probes the driver's DEVMODE to learn which paper ids,
 * colour, duplex and resolutions it keeps. The helpers in the anonymous namespace turn these
 * findings into IPP values: Windows paper ids become media keywords, spooler status bits become
 * printer-state and a reason, and the defaults become job template attributes. AttributeSources
 * bundles the spooler, GDI and clock, so fakes can stand in for the system ones.
 */
#include "winprint/printer_attributes.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/devmode.h"
#include "platform/wide_string.h"
#include "platform/win32_error.h"
#include "winprint/log_target.h"
#include "winprint/print_job.h"

namespace zembrit::winprint {
namespace {

using ipp::Collection;
using ipp::Value;

// Paper identifiers probed, and the size of the probe DEVMODE.
constexpr int kFirstProbeId = 1;
// Every paper id from 1 to 255 is tried, so each detection costs at least 255 DocumentProperties
// calls.
constexpr int kLastProbeId = 255;
// The probe DEVMODE declares paper size, length and width as set, so the driver reads all three
// from it.
constexpr uint32_t kProbeFields = platform::kDmPaperSize | platform::kDmPaperLength | platform::kDmPaperWidth;

// Yields nothing both when the text is absent and when it does not convert from UTF-16.
std::optional<std::string> utf8(const std::optional<std::u16string>& wide) {
  if (!wide) return std::nullopt;
  auto text = platform::from_utf16(*wide);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A C string for CreateDCA: a text holding a NUL cannot be one and goes as empty text.
std::string c_string(std::string text) { return text.find('\0') == std::string::npos ? text : std::string(); }

// Renders tenths of a millimetre as millimetres without a trailing ".0": 2100 gives "210", 1485
// gives "148.5".
std::string tenths_to_mm(std::uint32_t tenths) {
  return tenths % 10 == 0 ? fmt::format("{}", tenths / 10) : fmt::format("{}.{}", tenths / 10, tenths % 10);
}

// Sizes are kept in tenths of a millimetre; IPP media-size wants hundredths, hence the factor 10,
// so 2100 by 2970 becomes 21000 by 29700.
Value media_size(const PaperSize& paper) {
  Collection size;
  size.set("x-dimension", Value::integer(static_cast<std::int32_t>(paper.width * 10)));
  size.set("y-dimension", Value::integer(static_cast<std::int32_t>(paper.height * 10)));
  return Value::collection(std::move(size));
}

// All margins are reported as 0, and media-key and media-size-name carry the same keyword.
Value media_col(const PaperSize& paper) {
  Collection col;
  const std::string key = paper_id_to_ipp_media(paper);
  col.set("media-bottom-margin", Value::integer(0));
  col.set("media-key", Value::keyword(key));
  col.set("media-left-margin", Value::integer(0));
  col.set("media-right-margin", Value::integer(0));
  col.set("media-size", media_size(paper));
  col.set("media-size-name", Value::keyword(key));
  col.set("media-top-margin", Value::integer(0));
  return Value::collection(std::move(col));
}

// Shows an optional id as "Some(9)" or "None" in the debug log.
std::string optional_id(const std::optional<std::int16_t>& id) {
  return id ? fmt::format("Some({})", *id) : "None";
}

// The paper of media-col-default and media-default: the driver's default, else the first one.
PaperSize default_paper(const PaperDetection& papers) {
  log::debug(kTarget, "Using default paper ID for media-col-default: {}", optional_id(papers.default_id));
  // Stays empty when the driver gave no default id or when paper_size_by_id does not know that id.
  std::optional<PaperSize> chosen;
  if (papers.default_id) {
    if (auto row = paper_size_by_id(static_cast<std::uint16_t>(*papers.default_id))) {
      log::debug(kTarget, "Found default paper info: {} ({}x{}mm)", row->name, row->width / 10, row->height / 10);
      chosen = std::move(row);
    } else {
      log::debug(kTarget, "Could not find paper info for ID: {}, using first available paper", *papers.default_id);
    }
  } else {
    log::debug(kTarget, "No default paper ID found, using first available paper");
  }
  if (!chosen) {
    // With no detected papers either, this falls back to a fixed A4 entry of 2100 by 2970 tenths
    // of a millimetre.
    chosen = papers.supported.empty() ? PaperSize{"a4", std::nullopt, 2100, 2970, 0, 0} : papers.supported.front();
  }
  log::debug(kTarget, "Using paper for media-col-default: {} ({}x{}mm)", chosen->name, chosen->width / 10,
             chosen->height / 10);
  return std::move(*chosen);
}

// The paper's name goes into media-type as is.
Value media_col_default(const PaperSize& chosen) {
  Collection col;
  col.set("media-size", media_size(chosen));
  col.set("media-type", Value::keyword(chosen.name));
  return Value::collection(std::move(col));
}

// An IPP dateTime (RFC 2579) in UTC.
Value date_time(std::int64_t seconds) {
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted; the year goes high byte
  // first, deci-seconds are 0 and the offset from UTC is "+0:0".
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  ipp::DateTime d{static_cast<std::uint8_t>(year >> 8), static_cast<std::uint8_t>(year & 0xFF),
                  static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday),
                  static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min),
                  static_cast<std::uint8_t>(tm.tm_sec), 0, '+', 0, 0};
  return Value::date_time(d);
}

// A text fit for a printer-device-id value (no ";" nor ":").
std::string device_id_value(std::string text) {
  // In an IEEE 1284 device ID ";" ends a key-value pair and ":" splits key from value, so a model
  // "A;B:C" becomes "A,B C".
  std::ranges::replace(text, ';', ',');
  std::ranges::replace(text, ':', ' ');
  return text;
}

// A clock before the epoch gives 0; otherwise the seconds keep their low 32 bits and are
// reinterpreted as a signed 32-bit value.
std::int32_t up_time(const Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  if (seconds < 0) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds)));
}

std::vector<Value> keywords(std::initializer_list<std::string_view> list) {
  std::vector<Value> values;
  for (std::string_view k : list) values.push_back(Value::keyword(std::string(k)));
  return values;
}

// The job template attributes' defaults and supported values that clients build their dialog
// from (RFC 8011 5.2, PWG 5100.12 6.2), from the driver's defaults and what it takes.
void add_job_template_defaults(ipp::Group& group, const PaperDetection& papers, const PaperSize& chosen,
                               const std::string& model) {
  using namespace platform;
  // d is empty when the driver's defaults could not be read; then orientation is portrait, sides
  // one-sided and colour follows papers.color alone.
  const std::optional<DevMode>& d = papers.defaults;
  group.set("copies-default", Value::integer(1));
  group.set("copies-supported", Value::range(1, 999));
  group.set("finishings-default", Value::enumeration(3));
  group.set("finishings-supported", Value::enumeration(3));
  // chosen comes from default_paper, so media-default and media-col-default name the same paper.
  group.set("media-default", Value::keyword(paper_id_to_ipp_media(chosen)));
  // With no detected paper both media-ready and media-size-supported are left out rather than sent
  // empty.
  if (!papers.supported.empty()) {
    std::vector<Value> ready;
    std::vector<Value> sizes;
    for (const PaperSize& paper : papers.supported) {
      ready.push_back(Value::keyword(paper_id_to_ipp_media(paper)));
      sizes.push_back(media_size(paper));
    }
    group.set("media-ready", std::move(ready));
    group.set("media-size-supported", std::move(sizes));
  }
  for (const char* margin : {"media-bottom-margin-supported", "media-left-margin-supported",
                             "media-right-margin-supported", "media-top-margin-supported"})
    group.set(margin, Value::integer(0));
  group.set("media-col-supported", keywords({"media-bottom-margin", "media-left-margin", "media-right-margin",
                                             "media-size", "media-source", "media-top-margin", "media-type"}));
  group.set("media-source-supported", Value::keyword("auto"));
  group.set("media-type-supported", Value::keyword("stationery"));
  const bool landscape = d && d->dmOrientation == kDmOrientLandscape;
  // Orientation enum 4 is landscape and 3 portrait.
  group.set("orientation-requested-default", Value::enumeration(landscape ? 4 : 3));
  group.set("orientation-requested-supported", std::vector<Value>{Value::enumeration(3), Value::enumeration(4)});
  group.set("output-bin-default", Value::keyword("face-down"));
  group.set("output-bin-supported", Value::keyword("face-down"));
  // Colour is the default only when the driver takes colour and its default DEVMODE does not ask
  // for monochrome.
  const bool color = papers.color && (!d || d->dmColor != kDmColorMonochrome);
  group.set("print-color-mode-default", Value::keyword(color ? "color" : "monochrome"));
  group.set("color-supported", Value::boolean(papers.color));
  group.set("pages-per-minute", Value::integer(1));
  // pages-per-minute-color is sent only for colour queues.
  if (papers.color) group.set("pages-per-minute-color", Value::integer(1));
  std::string_view sides = "one-sided";
  // Vertical duplex flips on the long edge and horizontal on the short edge; any other dmDuplex
  // stays one-sided.
  if (d && d->dmDuplex == kDmDupVertical) sides = "two-sided-long-edge";
  if (d && d->dmDuplex == kDmDupHorizontal) sides = "two-sided-short-edge";
  group.set("sides-default", Value::keyword(std::string(sides)));
  group.set("job-creation-attributes-supported",
            keywords({"copies", "collate", "media", "media-col", "orientation-requested", "print-color-mode",
                      "print-quality", "sides"}));
  group.set("pdl-override-supported", Value::keyword("not-attempted"));
  // The manufacturer is fixed; only the model comes from the driver or queue name, cleaned by
  // device_id_value.
  group.set("printer-device-id",
            Value::text(fmt::format("MFG:Zembrit;MDL:{};CMD:PDF,PWGRaster,URF;", device_id_value(model))));
}

// What PWG 5100.14 asks of an IPP Everywhere printer besides the job template: raster formats
// at the queue's resolutions, job handling, identification and the printer's own description.
void add_ipp_everywhere_description(ipp::Group& group, const PaperDetection& papers, int dpi_x, int dpi_y,
                                    std::int32_t now) {
  // When no probed resolution was kept, the device context's horizontal resolution stands in.
  std::vector<int> resolutions = papers.resolutions;
  if (resolutions.empty()) resolutions.push_back(dpi_x);
  std::vector<Value> pwg;
  for (int dpi : resolutions) pwg.push_back(Value::resolution(dpi, dpi, ipp::kDotsPerInch));
  // The device context's own resolution is added when it is not among those listed or is not
  // square: probed {300, 600} with 300x300 gives two entries, with 300x600 three.
  if (std::ranges::find(resolutions, dpi_x) == resolutions.end() || dpi_x != dpi_y)
    pwg.push_back(Value::resolution(dpi_x, dpi_y, ipp::kDotsPerInch));
  group.set("pwg-raster-document-resolution-supported", pwg);
  group.set("pwg-raster-document-sheet-back", Value::keyword("normal"));
  group.set("pwg-raster-document-type-supported",
            papers.color ? keywords({"sgray_8", "srgb_8"}) : keywords({"sgray_8"}));
  // The resolutions in URF's own form ("RS300-600").
  std::string rs = "RS";
  // Joins the resolutions with "-": {300, 600} gives "RS300-600", a lone fallback of 300 gives
  // "RS300".
  for (std::size_t i = 0; i < resolutions.size(); ++i) rs += (i ? "-" : "") + std::to_string(resolutions[i]);
  // These three URF keywords are always sent; colour, duplex and the resolutions are added after
  // them.
  std::vector<std::string_view> urf = {"V1.4", "CP1", "W8"};
  if (papers.color) urf.push_back("SRGB24");
  if (papers.duplex) urf.push_back("DM1");
  urf.push_back(rs);
  std::vector<Value> urf_values;
  for (std::string_view u : urf) urf_values.push_back(Value::keyword(std::string(u)));
  group.set("urf-supported", std::move(urf_values));
  group.set("ipp-features-supported", Value::keyword("ipp-everywhere"));
  group.set("identify-actions-default", Value::keyword("display"));
  group.set("identify-actions-supported", Value::keyword("display"));
  group.set("job-ids-supported", Value::boolean(true));
  group.set("preferred-attributes-supported", Value::boolean(false));
  group.set("multiple-document-jobs-supported", Value::boolean(false));
  // The value comes from kMultipleOperationTimeOut, a constant shared with the job handling.
  group.set("multiple-operation-time-out", Value::integer(kMultipleOperationTimeOut));
  group.set("multiple-operation-time-out-action", Value::keyword("abort-job"));
  group.set("which-jobs-supported", keywords({"completed", "not-completed", "all"}));
  group.set("printer-get-attributes-supported", Value::keyword("document-format"));
  group.set("print-content-optimize-default", Value::keyword("auto"));
  group.set("print-content-optimize-supported", Value::keyword("auto"));
  group.set("print-rendering-intent-default", Value::keyword("auto"));
  group.set("print-rendering-intent-supported", Value::keyword("auto"));
  // Sent as the out-of-band value "unknown" rather than left out.
  group.set("printer-geo-location", Value::out_of_band(ipp::value_tag::unknown));
  group.set("printer-organization", Value::text(""));
  group.set("printer-organizational-unit", Value::text(""));
  // The description is made anew for each cache period: it changed then, as far as a client
  // can tell.
  group.set("printer-config-change-time", Value::integer(now));
  group.set("printer-config-change-date-time", date_time(now));
  group.set("printer-state-change-time", Value::integer(now));
  group.set("printer-state-change-date-time", date_time(now));
}

}  // namespace

// The host is addressed as a ".local" mDNS name on kIppPort, under /printers/ followed by the
// service name.
std::string printer_uri(const AirPrinterService& printer) {
  return fmt::format("ipp://{}.local:{}/printers/{}", printer.host_name, kIppPort, printer.name);
}

// The list is built once on first use and shared by every later caller.
const std::vector<std::uint16_t>& operations_supported() {
  static const std::vector<std::uint16_t> codes = {
      ipp::op::print_job,      ipp::op::validate_job,       ipp::op::create_job,
      ipp::op::send_document,  ipp::op::cancel_job,         ipp::op::get_job_attributes,
      ipp::op::get_jobs,       ipp::op::get_printer_attributes, ipp::op::cancel_my_jobs,
      ipp::op::close_job,      ipp::op::identify_printer};
  return codes;
}

AttributeSources AttributeSources::system() {
  // Static, so the Clock outlives every AttributeSources that holds a reference to it.
  static const std::shared_ptr<Clock> clock = Clock::system();
  return {platform::default_spooler(), platform::default_gdi(), *clock};
}

// Sizes are in tenths of a millimetre: 1016 is 4 inches (4 × 25.4 × 10), 1524 is 6 and 2032 is 8.
const std::vector<PaperSize>& label_paper_sizes() {
  static const std::vector<PaperSize> rows = {
      {"Custom.4x4in", std::nullopt, 1016, 1016, 256, 0},
      {"Custom.4x6in", std::nullopt, 1016, 1524, 256, 0},
      {"Custom.4x8in", std::nullopt, 1016, 2032, 256, 0},
  };
  return rows;
}

// Ids 1 and 2 both map to US letter, 9 and 10 both to A4; any other id is named from its size, so
// 1016 by 1524 tenths gives "custom_mm_101.6x152.4".
std::string paper_id_to_ipp_media(const PaperSize& paper) {
  switch (paper.id) {
    case 1:
    case 2: return "na_letter_8.5x11in";
    case 3: return "tabloid_11x17in";
    case 4: return "ledger_17x11in";
    case 5: return "na_legal_8.5x14in";
    case 6: return "invoice_5.5x8.5in";
    case 7: return "na_executive_7.25x10.5in";
    case 8: return "iso_a3_297x420mm";
    case 9:
    case 10: return "iso_a4_210x297mm";
    case 11: return "iso_a5_148x210mm";
    case 12: return "jis_b4_257x364mm";
    case 13: return "jis_b5_182x257mm";
    case 20: return "na_number-10_4.125x9.5in";
    case 27: return "iso_dl_110x220mm";
    case 28: return "iso_c5_162x229mm";
    case 29: return "iso_c3_324x458mm";
    case 30: return "iso_c4_229x324mm";
    case 37: return "monarch_3.875x7.5in";
    default: return fmt::format("custom_mm_{}x{}", tenths_to_mm(paper.width), tenths_to_mm(paper.height));
  }
}

PrinterStateReason printer_state_from_status(std::uint32_t status) {
  using namespace platform;
  // No status bits set means an idle printer with no reason.
  if (status == 0) return {3, "none"};
  // Conditions that stop printing come first: they decide the state and the one keyword shown.
  struct Rule {
    std::uint32_t flag;
    std::int32_t state;
    std::string_view reason;
  };
  // Order matters: the first rule whose flag is set decides, so conditions that stop printing
  // (state 5) come before activity (state 4); a status with both printing and paper-out bits
  // yields 5 and "paper-out".
  static constexpr Rule kRules[] = {
      {kPrinterStatusPaperJam, 5, "paper-jam"},
      {kPrinterStatusPaperOut, 5, "paper-out"},
      {kPrinterStatusPaperProblem, 5, "paper-problem"},
      {kPrinterStatusDoorOpen, 5, "door-open"},
      {kPrinterStatusNoToner, 5, "no-toner"},
      {kPrinterStatusOutputBinFull, 5, "output-bin-full"},
      {kPrinterStatusOutOfMemory, 5, "out-of-memory"},
      {kPrinterStatusUserIntervention, 5, "user-intervention"},
      {kPrinterStatusManualFeed, 5, "manual-feed"},
      {kPrinterStatusPagePunt, 5, "page-punt"},
      {kPrinterStatusOffline, 5, "offline"},
      {kPrinterStatusNotAvailable, 5, "not-available"},
      {kPrinterStatusServerUnknown, 5, "server-unknown"},
      {kPrinterStatusPaused, 5, "stopped"},
      {kPrinterStatusError, 5, "other"},
      {kPrinterStatusPendingDeletion, 5, "other"},
      {kPrinterStatusPrinting, 4, "processing"},
      {kPrinterStatusProcessing, 4, "processing"},
      {kPrinterStatusBusy, 4, "processing"},
      {kPrinterStatusIoActive, 4, "processing"},
      {kPrinterStatusInitializing, 4, "initialization"},
      {kPrinterStatusWarmingUp, 4, "warming-up"},
      {kPrinterStatusWaiting, 4, "waiting"},
      {kPrinterStatusTonerLow, 4, "toner-low"},
      {kPrinterStatusPowerSave, 4, "power-save"},
  };
  for (const Rule& rule : kRules) {
    if (status & rule.flag) return {rule.state, rule.reason};
  }
  // Bits that no rule names still report state 4 with the reason "other".
  return {4, "other"};
}

// Fills a PaperDetection for the queue; on any failure to open it or read the driver's defaults
// the result keeps only what could be learned, plus the label sizes for ZPL queues.
PaperDetection detect_papers(std::string_view printer_name, const AttributeSources& sources) {
  using namespace platform;
  PaperDetection result;
  const std::string name(printer_name);
  const std::u16string wide = to_utf16(name);
  log::debug(kTarget, "Starting paper size detection for printer: {}", name);

  PrinterHandle handle = 0;
  // A zero or invalid handle counts as a failed open even when open_printer returned true.
  if (!sources.spooler.open_printer(wide, &handle) || handle == 0 || handle == kInvalidHandle) {
    log::debug(kTarget, "Failed to open printer");
  } else {
    // CreateDCA needs a C string, so a name holding a NUL skips this step; the device context is
    // used here only for the resolution log line.
    if (name.find('\0') == std::string::npos) {
      const DeviceContext dc = sources.gdi.create_dc_a(name, std::nullopt, std::nullopt, nullptr);
      if (dc != 0 && dc != -1) {
        log::debug(kTarget, "Printer resolution: {}x{} DPI", sources.gdi.get_device_caps(dc, kLogPixelsX),
                   sources.gdi.get_device_caps(dc, kLogPixelsY));
        sources.gdi.delete_dc(dc);
      }
    }
    // Called without buffers, DocumentProperties reports the size it needs; below 1 the driver's
    // defaults are not read.
    const int32_t size = sources.spooler.document_properties(handle, wide, nullptr, nullptr, 0);
    DevMode buffer;
    // With only the output flag the driver writes its current defaults into buffer.
    if (size >= 1 && sources.spooler.document_properties(handle, wide, &buffer, nullptr, kDmOutBuffer) >= 0) {
      result.default_id = buffer.dmPaperSize;
      log::debug(kTarget, "Default paper size ID: {}", buffer.dmPaperSize);
      if (auto row = paper_size_by_id(static_cast<std::uint16_t>(buffer.dmPaperSize))) {
        log::debug(kTarget, "Default paper: {} ({}x{}mm)", row->name, row->width / 10, row->height / 10);
      }
      // The probes overwrite the public part of the one buffer; it is restored after each.
      const DevMode saved = buffer;
      // Each probe starts from a fresh DEVMODE that sets only the probed fields and keeps the
      // driver's private part from the saved defaults; the driver reads in and writes what it
      // accepted into buffer.
      auto probe = [&](std::int16_t id, std::int16_t width, std::int16_t length) {
        DevMode in;
        in.dmSize = kDevModeSize;
        in.dmDriverExtra = 0;
        in.dmFields = kProbeFields;
        in.dmPaperSize = id;
        in.dmPaperWidth = width;
        in.dmPaperLength = length;
        in.driver_extra = saved.driver_extra;
        buffer = in;
        return sources.spooler.document_properties(handle, wide, &buffer, &in, kDmInBuffer | kDmOutBuffer);
      };
      for (int id = kFirstProbeId; id <= kLastProbeId; ++id) {
        const auto paper_id = static_cast<std::int16_t>(id);
        const int32_t r = probe(paper_id, 0, 0);
        // A paper counts only when the call succeeds, the driver reports a positive size and it
        // kept the same id rather than substituting another.
        if (r >= 0 && buffer.dmPaperWidth > 0 && buffer.dmPaperLength > 0 && buffer.dmPaperSize == paper_id) {
          // Ids that paper_size_by_id does not know are dropped even when the driver accepts them.
          if (auto row = paper_size_by_id(static_cast<std::uint16_t>(id))) {
            log::debug(kTarget, "Found supported paper size: {} (ID: {}, {}x{}mm)", row->name, id,
                       buffer.dmPaperWidth / 10, buffer.dmPaperLength / 10);
            result.supported.push_back(std::move(*row));
          }
        }
        // Restores the defaults so the next probe does not inherit this one's result.
        buffer = saved;
      }
      // A user-defined A4-sized sheet is tried only to log whether custom sizes are taken; the
      // outcome changes nothing in the result.
      const int32_t custom = probe(kDmPaperUser, 2100, 2970);
      if (custom >= 0 && buffer.dmPaperWidth == 2100 && buffer.dmPaperLength == 2970) {
        log::debug(kTarget, "Printer supports custom paper sizes");
      }
      buffer = saved;
      // Kept for add_job_template_defaults, which reads orientation, colour and duplex defaults
      // from it.
      result.defaults = saved;
      // What the driver keeps when asked for it: colour, two-sided printing, each resolution.
      auto takes = [&](std::uint32_t field, auto set, auto kept) {
        DevMode in;
        in.dmSize = kDevModeSize;
        in.dmFields = field;
        in.driver_extra = saved.driver_extra;
        set(in);
        buffer = in;
        const bool ok = sources.spooler.document_properties(handle, wide, &buffer, &in, kDmInBuffer | kDmOutBuffer) >= 0 &&
                        kept(buffer);
        buffer = saved;
        return ok;
      };
      result.color = takes(kDmColor, [](DevMode& d) { d.dmColor = kDmColorColor; },
                           [](const DevMode& d) { return d.dmColor == kDmColorColor; });
      result.duplex = takes(kDmDuplex, [](DevMode& d) { d.dmDuplex = kDmDupVertical; },
                            [](const DevMode& d) { return d.dmDuplex == kDmDupVertical; });
      // Each listed resolution must be kept in both print quality and Y resolution to be reported.
      for (int dpi : kProbedResolutions) {
        const auto value = static_cast<std::int16_t>(dpi);
        if (takes(kDmPrintQuality | kDmYResolution,
                  [&](DevMode& d) {
                    d.dmPrintQuality = value;
                    d.dmYResolution = value;
                  },
                  [&](const DevMode& d) { return d.dmPrintQuality == value && d.dmYResolution == value; }))
          result.resolutions.push_back(dpi);
      }
    }
    // Closed only when the open succeeded; the other branch never obtained a handle.
    sources.spooler.close_printer(handle);
  }

  // Label sizes are appended even when the queue could not be opened, after any papers the driver
  // reported.
  if (is_zebra_printer(name)) {
    log::debug(kTarget, "Detected Zebra printer, adding special label sizes");
    for (const PaperSize& row : label_paper_sizes()) result.supported.push_back(row);
    log::debug(kTarget, "Added special label sizes for Zebra printer: 4x4in, 4x6in, 4x8in");
  }
  return result;
}

const std::string& queue_name(const AirPrinterService& printer) {
  // A preset's service names a queue of its own; otherwise the service name is the queue name.
  return printer.printer ? printer.printer->name : printer.name;
}

Result<ipp::Message> get_printer_attributes(const AirPrinterService& printer, const AttributeSources& sources) {
  using namespace platform;
  // The set names the service (its name and addresses); the spooler and the driver are asked
  // about the queue behind it, which for a shared preset has a name of its own.
  const std::string& name = printer.name;
  const std::string& queue = queue_name(printer);
  const std::string& host = printer.host_name;
  const std::string uri = printer_uri(printer);

  // A negative HRESULT from COM initialisation ends the request with that code.
  const int32_t co = sources.spooler.co_initialize_ex(kCoinitMultithreaded);
  if (co < 0) return fail(SystemError::from_hresult(co).debug(), co);

  const std::u16string wide = to_utf16(queue);
  PrinterHandle handle = 0;
  // As in detect_papers, a zero or invalid handle is a failure even when the call returned true.
  if (!sources.spooler.open_printer(wide, &handle) || handle == 0 || handle == kInvalidHandle) {
    log::error(kTarget, "Failed to open printer: {}", queue);
    return failf("Failed to open printer: {}", queue);
  }
  // Every path from here closes the handle; a failing ClosePrinter is ignored.
  struct Closer {
    Spooler& spooler;
    PrinterHandle handle;
    // Declared only after a successful open, so a failed open is never passed to close_printer.
    ~Closer() { spooler.close_printer(handle); }
  } closer{sources.spooler, handle};

  uint32_t needed = 0;
  // The first call, with no buffer, only reports in needed how many bytes PRINTER_INFO_2 takes; 0
  // means even that failed.
  sources.spooler.get_printer(handle, 2, nullptr, 0, &needed);
  if (needed == 0) return fail("Failed to get printer information size");
  PrinterInfo2 info;
  if (!sources.spooler.get_printer(handle, 2, &info, needed, &needed)) {
    const SystemError error = SystemError::last();
    log::error(kTarget, "Failed to get printer information: {}", error.debug());
    return fail(fmt::format("Failed to get printer information: {}", error.debug()), error.hresult);
  }

  // The fallback stands whenever the driver or printer name does not convert or the device context
  // cannot be created.
  int dpi_x = kFallbackDpi;
  int dpi_y = kFallbackDpi;
  const std::optional<std::string> driver = utf8(info.pDriverName);
  const std::optional<std::string> spooler_name = utf8(info.pPrinterName);
  if (driver && spooler_name) {
    // c_string turns a name containing a NUL into empty text rather than a truncated one.
    const DeviceContext dc =
        sources.gdi.create_dc_a(c_string(*driver), c_string(*spooler_name), std::nullopt, nullptr);
    if (dc != 0 && dc != -1) {
      dpi_x = sources.gdi.get_device_caps(dc, kLogPixelsX);
      dpi_y = sources.gdi.get_device_caps(dc, kLogPixelsY);
      sources.gdi.delete_dc(dc);
    }
  }

  // A response header (version 2.0, successful-ok, request id 0) and no document data.
  ipp::Message set = ipp::Message::request(ipp::status::successful_ok, 0);
  // The operation group carries only charset and natural language.
  ipp::Group& operation = set.add_group(ipp::group_tag::operation);
  operation.set("attributes-charset", Value::charset("utf-8"));
  operation.set("attributes-natural-language", Value::natural_language("en"));

  ipp::Group group;
  group.tag = ipp::group_tag::printer;
  // Maps the spooler's status bits to printer-state and a single reason keyword.
  const PrinterStateReason state = printer_state_from_status(info.Status);
  group.set("printer-name", Value::name(name));
  // A uri: a preset's service keeps its UUID bare, which clients refuse as printer-uuid.
  group.set("printer-uuid", Value::uri(printer.uuid.starts_with("urn:") ? printer.uuid : "urn:uuid:" + printer.uuid));
  group.set("printer-state", Value::enumeration(state.state));
  group.set("printer-state-reasons", Value::keyword(std::string(state.reason)));
  // The queue accepts jobs unless its work-offline attribute bit is set.
  group.set("printer-is-accepting-jobs", Value::boolean((info.Attributes & kPrinterAttributeWorkOffline) == 0));
  // Required of an IPP/2.0 printer: empty when the queue names no place.
  group.set("printer-location", Value::text(utf8(info.pLocation).value_or("")));
  // Left out when the driver name is absent or does not convert.
  if (driver) group.set("printer-make-and-model", Value::text(*driver));
  std::vector<Value> formats;
  for (std::string_view f : {"application/octet-stream", "application/pdf", "image/jpeg", "image/png", "image/urf",
                             "image/pwg-raster", "application/vnd.cups-raster", "application/vnd.cups-postscript",
                             "text/plain"}) {
    formats.push_back(Value::mime_media_type(std::string(f)));
  }
  group.set("document-format-supported", std::move(formats));
  // Unlabelled documents default to octet-stream, which the job handler prints raw.
  group.set("document-format-default", Value::mime_media_type("application/octet-stream"));

  // detect_papers opens the queue again with its own handle, separate from the one held by closer.
  const PaperDetection papers = detect_papers(queue, sources);

  // Without detected papers, media-supported and media-col-database are left out.
  if (!papers.supported.empty()) {
    std::vector<Value> media;
    std::vector<Value> cols;
    for (const PaperSize& paper : papers.supported) {
      media.push_back(Value::keyword(paper_id_to_ipp_media(paper)));
      cols.push_back(media_col(paper));
    }
    group.set("media-supported", std::move(media));
    group.set("media-col-database", cols);
  }
  // Only the device context's resolution, or the fallback, is offered here, unlike the probed list
  // in the raster attributes.
  group.set("printer-resolution-supported", Value::resolution(dpi_x, dpi_y, ipp::kDotsPerInch));
  group.set("printer-resolution-default", Value::resolution(dpi_x, dpi_y, ipp::kDotsPerInch));
  group.set("sides-supported", keywords({"one-sided", "two-sided-long-edge", "two-sided-short-edge"}));
  group.set("print-color-mode-supported", keywords({"color", "monochrome"}));
  group.set("charset-configured", Value::charset("utf-8"));
  group.set("charset-supported", Value::charset("utf-8"));
  group.set("compression-supported", Value::keyword("none"));
  group.set("natural-language-configured", Value::natural_language("en"));
  group.set("generated-natural-language-supported", Value::natural_language("en"));
  group.set("ipp-versions-supported", keywords({"1.1", "2.0"}));
  std::vector<Value> operations;
  for (std::uint16_t code : operations_supported()) operations.push_back(Value::enumeration(code));
  group.set("operations-supported", std::move(operations));
  // A preset's service tells what it is ("Preset Default via printer Office").
  group.set("printer-info", Value::text(printer.preset && printer.info ? *printer.info
                                                                        : fmt::format("Windows Printer: {}", name)));
  // The same host and port as printer-uri, under http and the service name.
  group.set("printer-more-info", Value::uri(fmt::format("http://{}.local:{}/printers/{}", host, kIppPort, name)));
  // Read from sources.clock, so a fake clock makes this value fixed.
  group.set("printer-up-time", Value::integer(up_time(sources.clock)));
  group.set("printer-uri-supported", Value::uri(uri));
  group.set("uri-authentication-supported", Value::keyword("none"));
  group.set("uri-security-supported", Value::keyword("none"));
  group.set("printer-is-temporary", Value::boolean(true));
  group.set("printer-icons", Value::uri(fmt::format("http://{}.local:{}/icons/printer.png", host, kIppPort)));
  group.set("printer-kind", keywords({"document", "label"}));
  group.set("print-quality-supported",
            std::vector<Value>{Value::enumeration(3), Value::enumeration(4), Value::enumeration(5)});
  group.set("print-quality-default", Value::enumeration(4));
  // Chosen after detection, since it falls back to the first supported paper.
  const PaperSize chosen = default_paper(papers);
  group.set("media-col-default", media_col_default(chosen));
  if (!papers.supported.empty()) {
    std::vector<Value> cols;
    for (const PaperSize& paper : papers.supported) cols.push_back(media_col(paper));
    group.set("media-col-ready", std::move(cols));
  }
  // The device ID model is the driver name, or the queue name when there is none.
  add_job_template_defaults(group, papers, chosen, driver.value_or(queue));
  // The clock is read again, so the change times can differ from printer-up-time by the time spent
  // in between.
  add_ipp_everywhere_description(group, papers, dpi_x, dpi_y, up_time(sources.clock));
  set.groups.push_back(std::move(group));
  return set;
}

Result<ipp::Message> get_printer_attributes(const AirPrinterService& printer) {
  // Uses the system spooler, GDI and clock.
  return get_printer_attributes(printer, AttributeSources::system());
}

}  // namespace zembrit::winprint
