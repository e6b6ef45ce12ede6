// The IPP printer attribute set of a print queue, on the in-memory spooler.

#include "winprint/printer_attributes.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_gdi.h"
#include "platform/testing/fake_spooler.h"
#include "platform/wide_string.h"
#include "platform/win32_error.h"
#include "tests/support/log_capture.h"

namespace zembrit::winprint {
namespace {

using ipp::Value;
using platform::FakeQueue;
using platform::FakeGdi;
using platform::FakeSpooler;

// 2023-11-14T22:13:20Z.
constexpr std::int32_t kStart = 1'700'000'000;

// Builds the advertised service for a queue name. Every test shares one UUID, and host_name,
// "desk" unless given, feeds the host of the generated URIs, such as "desk.local:8631" in
// printer-more-info.
AirPrinterService service(std::string name, std::string host = "desk") {
  AirPrinterService s;
  s.name = std::move(name);
  s.uuid = "urn:uuid:6d1c7f5e-0000-4000-8000-000000000001";
  s.host_name = std::move(host);
  return s;
}

// Looks only in the printer group. It returns null when the set has no printer group or lacks the
// attribute, which lets tests assert absence.
const ipp::Attribute* find(const ipp::Message& set, std::string_view name) {
  const ipp::Group* group = set.group(ipp::group_tag::printer);
  return group ? group->find(name) : nullptr;
}

// Flattens an attribute's values to strings in order. Values without a string form fall back to
// debug(), and a missing attribute gives an empty vector rather than a failure.
std::vector<std::string> strings(const ipp::Message& set, std::string_view name) {
  std::vector<std::string> out;
  if (const auto* a = find(set, name))
    for (const auto& v : a->values) out.push_back(v.as_string() ? *v.as_string() : v.debug());
  return out;
}

// Reads the x and y dimensions of a media-col value's media-size. The value must be a collection
// holding media-size with both dimensions, since no step checks for null.
std::pair<int, int> size_of(const Value& col_value) {
  const ipp::Collection* col = col_value.as_collection();
  const ipp::Collection* size = col->find("media-size")->value().as_collection();
  return {*size->find("x-dimension")->value().as_int(), *size->find("y-dimension")->value().as_int()};
}

// Returns the media-type string of media-col-default. Like size_of, it needs every step of the
// path to be present.
std::string media_type(const ipp::Message& set) {
  return *find(set, "media-col-default")->value().as_collection()->find("media-type")->value().as_string();
}

class PrinterAttributesTest : public ::testing::Test {
 protected:
  // Every test starts with one queue, Office. Its driver lists A4 and then Letter, with A4 as the
  // default and a single 600 by 1200 resolution. The clock is set at kStart so that
  // printer-up-time is known.
  PrinterAttributesTest() {
    FakeQueue office = FakeQueue::named(u"Office");
    office.info.pDriverName = u"Laser Driver 9";
    office.info.pLocation = u"Second floor";
    office.caps.paper_ids = {platform::kDmPaperA4, platform::kDmPaperLetter};
    office.caps.default_paper = platform::kDmPaperA4;
    office.caps.resolutions = {{600, 1200}};
    office.caps.default_resolution = {600, 1200};
    spooler.add_queue(office);
    clock.set(Clock::time_point{std::chrono::seconds{kStart}});
  }
  AttributeSources sources() { return {spooler, gdi, clock}; }
  // Looks the queue up by service name through the fixture's spooler, GDI and clock; tests that
  // need other queues add them to spooler before calling this.
  Result<ipp::Message> build(std::string name) { return get_printer_attributes(service(std::move(name)), sources()); }

  FakeSpooler spooler;
  // Members are initialised in declaration order, so spooler exists before gdi is built on it.
  FakeGdi gdi{spooler};
  ManualClock clock;
};

TEST_F(PrinterAttributesTest, TheSetOfAnIdleQueue) {
  testing::LogCapture logs;
  auto set = build("Office");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->version_major, 2);
  EXPECT_EQ(set->version_minor, 0);
  EXPECT_EQ(set->code, ipp::status::successful_ok);
  // The set has the form of a bare response: request id 0 and no document data, holding exactly
  // the operation group followed by the printer group.
  EXPECT_EQ(set->request_id, 0);
  EXPECT_TRUE(set->data.empty());
  ASSERT_EQ(set->groups.size(), 2u);
  EXPECT_EQ(set->groups[0].tag, ipp::group_tag::operation);
  EXPECT_EQ(set->groups[0].find("attributes-charset")->value(), Value::charset("utf-8"));
  EXPECT_EQ(set->groups[0].find("attributes-natural-language")->value(), Value::natural_language("en"));
  EXPECT_EQ(set->groups[1].tag, ipp::group_tag::printer);

  struct One {
    std::string_view name;
    Value value;
  };
  // Each of these must carry exactly one value. For example, printer-up-time equals kStart because
  // the fixture clock sits there, and printer-uri-supported joins host "desk", ".local", port 8631
  // and the queue name.
  const std::vector<One> singles = {
      {"printer-name", Value::name("Office")},
      {"printer-uuid", Value::uri("urn:uuid:6d1c7f5e-0000-4000-8000-000000000001")},
      {"printer-state", Value::enumeration(3)},
      {"printer-state-reasons", Value::keyword("none")},
      {"printer-is-accepting-jobs", Value::boolean(true)},
      {"printer-location", Value::text("Second floor")},
      {"printer-make-and-model", Value::text("Laser Driver 9")},
      {"document-format-default", Value::mime_media_type("application/octet-stream")},
      {"printer-resolution-supported", Value::resolution(600, 1200)},
      {"printer-resolution-default", Value::resolution(600, 1200)},
      {"charset-configured", Value::charset("utf-8")},
      {"charset-supported", Value::charset("utf-8")},
      {"compression-supported", Value::keyword("none")},
      {"natural-language-configured", Value::natural_language("en")},
      {"generated-natural-language-supported", Value::natural_language("en")},
      {"printer-info", Value::text("Windows Printer: Office")},
      {"printer-more-info", Value::uri("http://desk.local:8631/printers/Office")},
      {"printer-up-time", Value::integer(kStart)},
      {"printer-uri-supported", Value::uri("ipp://desk.local:8631/printers/Office")},
      {"uri-authentication-supported", Value::keyword("none")},
      {"uri-security-supported", Value::keyword("none")},
      {"printer-is-temporary", Value::boolean(true)},
      {"printer-icons", Value::uri("http://desk.local:8631/icons/printer.png")},
      {"print-quality-default", Value::enumeration(4)},
  };
  for (const auto& one : singles) {
    const auto* a = find(*set, one.name);
    // Presence and value count are asserted before the comparison, so a missing attribute stops
    // with its name instead of dereferencing null.
    ASSERT_NE(a, nullptr) << one.name;
    ASSERT_EQ(a->values.size(), 1u) << one.name;
    EXPECT_EQ(a->value(), one.value) << one.name << ": " << a->value().debug();
  }
  // Vector equality makes the order of the values part of the check, not just their membership.
  EXPECT_EQ(strings(*set, "document-format-supported"),
            (std::vector<std::string>{"application/octet-stream", "application/pdf", "image/jpeg", "image/png",
                                      "image/urf", "image/pwg-raster", "application/vnd.cups-raster",
                                      "application/vnd.cups-postscript", "text/plain"}));
  EXPECT_EQ(strings(*set, "sides-supported"),
            (std::vector<std::string>{"one-sided", "two-sided-long-edge", "two-sided-short-edge"}));
  EXPECT_EQ(strings(*set, "print-color-mode-supported"), (std::vector<std::string>{"color", "monochrome"}));
  EXPECT_EQ(strings(*set, "printer-kind"), (std::vector<std::string>{"document", "label"}));
  EXPECT_EQ(strings(*set, "ipp-versions-supported"), (std::vector<std::string>{"1.1", "2.0"}));
  // Each operation the shared printers serve (RFC 8011, PWG 5100.12 and 5100.14).
  EXPECT_EQ(find(*set, "operations-supported")->values,
            (std::vector<Value>{Value::enumeration(0x02), Value::enumeration(0x04), Value::enumeration(0x05),
                                Value::enumeration(0x06), Value::enumeration(0x08), Value::enumeration(0x09),
                                Value::enumeration(0x0A), Value::enumeration(0x0B), Value::enumeration(0x39),
                                Value::enumeration(0x3B), Value::enumeration(0x3C)}));
  EXPECT_EQ(find(*set, "print-quality-supported")->values,
            (std::vector<Value>{Value::enumeration(3), Value::enumeration(4), Value::enumeration(5)}));

  // Papers the driver accepts, in identifier order, with sizes from the paper table.
  EXPECT_EQ(strings(*set, "media-supported"), (std::vector<std::string>{"na_letter_8.5x11in", "iso_a4_210x297mm"}));
  // Both lists hold the same two collections. Letter comes first even though the driver lists A4
  // first, because Letter's identifier 1 sorts below A4's 9 (the numbers come from the log lines
  // below). Sizes are in hundredths of a millimetre: Letter is 21590 by 27940 and A4 is 21000 by
  // 29700.
  for (std::string_view name : {"media-col-database", "media-col-ready"}) {
    const auto* cols = find(*set, name);
    ASSERT_NE(cols, nullptr) << name;
    ASSERT_EQ(cols->values.size(), 2u);
    EXPECT_EQ(size_of(cols->values[0]), std::make_pair(21590, 27940));
    EXPECT_EQ(size_of(cols->values[1]), std::make_pair(21000, 29700));
    const ipp::Collection* letter = cols->values[0].as_collection();
    std::vector<std::string> members;
    // Member names must appear in exactly this order, which is alphabetical, and the margins are
    // zero.
    for (const auto& m : letter->members) members.push_back(m.name);
    EXPECT_EQ(members, (std::vector<std::string>{"media-bottom-margin", "media-key", "media-left-margin",
                                                 "media-right-margin", "media-size", "media-size-name",
                                                 "media-top-margin"}));
    EXPECT_EQ(letter->find("media-key")->value(), Value::keyword("na_letter_8.5x11in"));
    EXPECT_EQ(letter->find("media-size-name")->value(), Value::keyword("na_letter_8.5x11in"));
    EXPECT_EQ(letter->find("media-top-margin")->value(), Value::integer(0));
  }
  // The default follows the driver's default paper, A4, and media-type takes that paper's name,
  // "A4".
  EXPECT_EQ(size_of(find(*set, "media-col-default")->value()), std::make_pair(21000, 29700));
  EXPECT_EQ(media_type(*set), "A4");

  // Each line must appear verbatim at Debug level. The log shows Letter as 215x279mm while
  // media-size holds 21590 by 27940.
  for (std::string_view line :
       {"Starting paper size detection for printer: Office", "Printer resolution: 600x1200 DPI",
        "Default paper size ID: 9", "Default paper: A4 (210x297mm)", "Found supported paper size: Letter (ID: 1, 215x279mm)",
        "Found supported paper size: A4 (ID: 9, 210x297mm)", "Using default paper ID for media-col-default: Some(9)",
        "Found default paper info: A4 (210x297mm)", "Using paper for media-col-default: A4 (210x297mm)"}) {
    EXPECT_TRUE(logs.contains(log::Level::Debug, line)) << line << "\n" << logs.text();
  }
}

// What the description tells of the queue's own settings: its defaults from the driver's default
// DEVMODE, and colour, two-sided printing and resolutions as far as the driver takes them.
TEST_F(PrinterAttributesTest, TheQueuesDefaultsAndWhatItTakes) {
  // Each case gives the driver capabilities of one queue and the attributes expected to be derived
  // from them.
  struct Case {
    std::string name;
    bool color;
    bool default_color;
    bool duplex;
    std::int16_t default_duplex;
    std::vector<std::pair<int, int>> resolutions;
    std::string color_mode;
    std::string sides;
    std::vector<std::string> raster_types;
    std::vector<Value> raster_resolutions;
    std::vector<std::string> urf;
  };
  // Colour_mono separates support from default: color-supported is true, but
  // print-color-mode-default is monochrome because default_color is false. Vertical duplex gives
  // long edge, horizontal gives short edge and simplex gives one-sided. The urf RS entry joins the
  // listed resolutions with a dash, so 300 and 600 give "RS300-600". SRGB24 and DM1 appear only in
  // the cases that have both colour and duplex.
  const std::vector<Case> cases = {
      {"Colour", true, true, true, platform::kDmDupVertical, {{300, 300}, {600, 600}}, "color", "two-sided-long-edge",
       {"sgray_8", "srgb_8"}, {Value::resolution(300, 300), Value::resolution(600, 600)},
       {"V1.4", "CP1", "W8", "SRGB24", "DM1", "RS300-600"}},
      {"Grey", false, false, false, platform::kDmDupSimplex, {{300, 300}}, "monochrome", "one-sided", {"sgray_8"},
       {Value::resolution(300, 300)}, {"V1.4", "CP1", "W8", "RS300"}},
      {"Colour_mono", true, false, true, platform::kDmDupHorizontal, {{150, 150}}, "monochrome",
       "two-sided-short-edge", {"sgray_8", "srgb_8"}, {Value::resolution(150, 150)},
       {"V1.4", "CP1", "W8", "SRGB24", "DM1", "RS150"}},
  };
  // Each case adds a new queue under its own name to the shared spooler, so earlier cases' queues
  // stay but are never looked up again.
  for (const Case& c : cases) {
    FakeQueue q = FakeQueue::named(platform::to_utf16(c.name));
    q.info.pDriverName = u"Driver";
    q.caps.paper_ids = {platform::kDmPaperA4};
    q.caps.default_paper = platform::kDmPaperA4;
    q.caps.color = c.color;
    q.caps.default_color = c.default_color;
    q.caps.duplex = c.duplex;
    q.caps.default_duplex = c.default_duplex;
    q.caps.resolutions = c.resolutions;
    q.caps.default_resolution = c.resolutions.front();
    spooler.add_queue(q);
    auto set = build(c.name);
    ASSERT_TRUE(set) << c.name;
    EXPECT_EQ(find(*set, "print-color-mode-default")->value(), Value::keyword(c.color_mode)) << c.name;
    EXPECT_EQ(find(*set, "color-supported")->value(), Value::boolean(c.color)) << c.name;
    EXPECT_EQ(find(*set, "sides-default")->value(), Value::keyword(c.sides)) << c.name;
    EXPECT_EQ(strings(*set, "pwg-raster-document-type-supported"), c.raster_types) << c.name;
    EXPECT_EQ(find(*set, "pwg-raster-document-resolution-supported")->values, c.raster_resolutions) << c.name;
    EXPECT_EQ(strings(*set, "urf-supported"), c.urf) << c.name;
    // These hold in every case: media-default from the A4 default, copies fixed at 1 with a range
    // up to 999, and a device id whose MDL is the driver name.
    EXPECT_EQ(find(*set, "media-default")->value(), Value::keyword("iso_a4_210x297mm")) << c.name;
    EXPECT_EQ(find(*set, "copies-default")->value(), Value::integer(1));
    EXPECT_EQ(find(*set, "copies-supported")->value(), Value::range(1, 999));
    EXPECT_EQ(find(*set, "orientation-requested-default")->value(), Value::enumeration(3));
    EXPECT_EQ(find(*set, "ipp-features-supported")->value(), Value::keyword("ipp-everywhere"));
    EXPECT_EQ(find(*set, "printer-device-id")->value(), Value::text("MFG:Zembrit;MDL:Driver;CMD:PDF,PWGRaster,URF;"));
  }
}

TEST_F(PrinterAttributesTest, WindowsCallsAndHandles) {
  ASSERT_TRUE(build("Office"));
  // Size, default, 255 paper probes, the user-defined probe, colour, duplex and six resolutions.
  EXPECT_EQ(spooler.count("DocumentPropertiesW"), 266u);
  // Each of the two opens, printer-information reads and device contexts is matched by a close or
  // a delete, which the zero counts below confirm.
  EXPECT_EQ(spooler.count("OpenPrinterW"), 2u);
  EXPECT_EQ(spooler.count("ClosePrinter"), 2u);
  EXPECT_EQ(spooler.count("GetPrinterW"), 2u);
  EXPECT_EQ(spooler.count("CreateDCA"), 2u);
  EXPECT_EQ(spooler.count("DeleteDC"), 2u);
  EXPECT_EQ(spooler.open_handles(), 0u);
  EXPECT_EQ(gdi.open_device_contexts(), 0u);
  const auto calls = spooler.call_strings();
  // COM is initialised before any spooler call.
  EXPECT_EQ(calls.front(), "CoInitializeEx(coinit=0)");
  // Two device contexts are asked for: one with the driver name as driver and the queue as device,
  // and one with the queue name as driver and no device.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "CreateDCA(driver=Laser Driver 9, device=Office, output=null, init=null)"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateDCA(driver=Office, device=null, output=null, init=null)"),
            calls.end());
  // The last numbered probe asks for paper 255 with no size. The user-defined probe asks for 256
  // at 2100 by 2970, which is A4 on the DEVMODE tenth-of-millimetre scale.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "DocumentPropertiesW(handle=2, device=Office, mode=10, in.fields=0xE, in.paper=255, "
                      "in.width=0, in.length=0)"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "DocumentPropertiesW(handle=2, device=Office, mode=10, in.fields=0xE, in.paper=256, "
                      "in.width=2100, in.length=2970)"),
            calls.end());
}

TEST_F(PrinterAttributesTest, CustomSizesAreNoticedOnly) {
  // Default Letter, so a driver that ignores the user-defined size does not answer 210 x 297 mm.
  FakeQueue plain = FakeQueue::named(u"Plain");
  plain.caps.default_paper = platform::kDmPaperLetter;
  spooler.add_queue(plain);
  // Roll is a copy of Plain, so both its queue name and its info name must change or it would
  // still answer as Plain.
  FakeQueue roll = plain;
  roll.name = u"Roll";
  roll.info.pPrinterName = u"Roll";
  // The custom range is only logged; it adds nothing to the media lists.
  roll.caps.custom = platform::QueueCapabilities::CustomRange{500, 500, 3000, 5000};
  spooler.add_queue(roll);
  {
    // A scoped capture keeps Plain's log apart from Roll's, so the absence check sees only Plain.
    testing::LogCapture logs;
    ASSERT_TRUE(build("Plain"));
    EXPECT_FALSE(logs.contains("Printer supports custom paper sizes"));
  }
  testing::LogCapture logs;
  auto set = build("Roll");
  ASSERT_TRUE(set);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Printer supports custom paper sizes")) << logs.text();
  // A queue from FakeQueue::named with no paper list set still reports Letter and A4.
  EXPECT_EQ(strings(*set, "media-supported"), (std::vector<std::string>{"na_letter_8.5x11in", "iso_a4_210x297mm"}));
  EXPECT_EQ(media_type(*set), "Letter");
}

TEST_F(PrinterAttributesTest, StateFromStatusAndAttributes) {
  struct Case {
    uint32_t status;
    uint32_t attributes;
    int state;
    std::string reason;
    bool accepting;
  };
  using namespace platform;
  // Precedence shown by the table: paper jam wins over printing, and no-toner wins over toner-low.
  // Work-offline alone only stops accepting jobs, while together with paused it gives state 5,
  // stopped. The unknown bit 0x80000000 gives state 4 with reason other.
  const std::vector<Case> cases = {
      {0, 0, 3, "none", true},
      {0, kPrinterAttributeWorkOffline, 3, "none", false},
      {kPrinterStatusPaused, kPrinterAttributeWorkOffline, 5, "stopped", false},
      {kPrinterStatusPrinting, 0, 4, "processing", true},
      {kPrinterStatusPrinting | kPrinterStatusPaperJam, 0, 5, "paper-jam", true},
      {kPrinterStatusPaperOut, 0, 5, "paper-out", true},
      {kPrinterStatusOffline, 0, 5, "offline", true},
      {kPrinterStatusError, 0, 5, "other", true},
      {kPrinterStatusInitializing, 0, 4, "initialization", true},
      {kPrinterStatusTonerLow, 0, 4, "toner-low", true},
      {kPrinterStatusNoToner | kPrinterStatusTonerLow, 0, 5, "no-toner", true},
      {kPrinterStatusPowerSave, 0, 4, "power-save", true},
      {0x80000000u, 0, 4, "other", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Names the queues Qa, Qb and onward by index, so that each case has its own queue.
    const std::u16string name = u"Q" + std::u16string(1, char16_t(u'a' + i));
    FakeQueue q = FakeQueue::named(name);
    q.info.Status = c.status;
    q.info.Attributes = c.attributes;
    spooler.add_queue(q);
    auto set = build("Q" + std::string(1, char('a' + i)));
    ASSERT_TRUE(set) << set.error().message;
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(find(*set, "printer-state")->value(), Value::enumeration(c.state));
    EXPECT_EQ(strings(*set, "printer-state-reasons"), std::vector<std::string>{c.reason});
    EXPECT_EQ(find(*set, "printer-is-accepting-jobs")->value(), Value::boolean(c.accepting));
  }
}

// Identifier 70 is outside the paper table, so it is dropped from media-supported. Because the
// default cannot then be resolved, media-col-default falls back to the first available paper,
// Legal, at 21590 by 35560.
TEST_F(PrinterAttributesTest, DefaultIdentifierOutsideTheTable) {
  FakeQueue q = FakeQueue::named(u"Envelopes");
  q.caps.paper_ids = {platform::kDmPaperLegal, 70};
  q.caps.default_paper = 70;
  spooler.add_queue(q);
  testing::LogCapture logs;
  auto set = build("Envelopes");
  ASSERT_TRUE(set);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Using default paper ID for media-col-default: Some(70)"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Could not find paper info for ID: 70, using first available paper"))
      << logs.text();
  EXPECT_EQ(strings(*set, "media-supported"), std::vector<std::string>{"na_legal_8.5x14in"});
  EXPECT_EQ(media_type(*set), "Legal");
  EXPECT_EQ(size_of(find(*set, "media-col-default")->value()), std::make_pair(21590, 35560));
}

// When DocumentPropertiesW fails, only one call is made and the papers stay unknown. The media
// lists are left out, and media-col-default falls back to A4 at 21000 by 29700 with the lowercase
// type "a4", unlike the driver's "A4".
TEST_F(PrinterAttributesTest, NoPaperKnown) {
  spooler.fail("DocumentPropertiesW", platform::kErrorNotSupported, 1, 0);
  testing::LogCapture logs;
  auto set = build("Office");
  ASSERT_TRUE(set);
  EXPECT_EQ(find(*set, "media-supported"), nullptr);
  EXPECT_EQ(find(*set, "media-col-database"), nullptr);
  EXPECT_EQ(find(*set, "media-col-ready"), nullptr);
  EXPECT_EQ(size_of(find(*set, "media-col-default")->value()), std::make_pair(21000, 29700));
  EXPECT_EQ(media_type(*set), "a4");
  EXPECT_TRUE(logs.contains("Using default paper ID for media-col-default: None"));
  EXPECT_TRUE(logs.contains("No default paper ID found, using first available paper"));
  EXPECT_EQ(spooler.count("DocumentPropertiesW"), 1u);
  EXPECT_EQ(spooler.open_handles(), 0u);
}

// The queue name alone marks this as a label printer. Even with no driver papers it gets three
// label sizes, all 101.6 mm wide and 101.6, 152.4 or 203.2 mm long. The default is the first,
// 10160 by 10160.
TEST_F(PrinterAttributesTest, LabelPrinterGetsTheThreeLabelSizes) {
  FakeQueue q = FakeQueue::named(u"Shipping ZD420");
  spooler.add_queue(q);
  spooler.fail("DocumentPropertiesW", platform::kErrorNotSupported, 1, 0);
  testing::LogCapture logs;
  auto set = build("Shipping ZD420");
  ASSERT_TRUE(set);
  EXPECT_EQ(strings(*set, "media-supported"),
            (std::vector<std::string>{"custom_mm_101.6x101.6", "custom_mm_101.6x152.4", "custom_mm_101.6x203.2"}));
  const auto* cols = find(*set, "media-col-database");
  ASSERT_NE(cols, nullptr);
  ASSERT_EQ(cols->values.size(), 3u);
  EXPECT_EQ(size_of(cols->values[2]), std::make_pair(10160, 20320));
  EXPECT_EQ(size_of(find(*set, "media-col-default")->value()), std::make_pair(10160, 10160));
  EXPECT_EQ(media_type(*set), "Custom.4x4in");
  EXPECT_TRUE(logs.contains("Detected Zebra printer, adding special label sizes"));
  EXPECT_TRUE(logs.contains("Added special label sizes for Zebra printer: 4x4in, 4x6in, 4x8in"));
}

// Label sizes are added after the driver's papers, and media-col-default stays on the driver's A4.
TEST_F(PrinterAttributesTest, LabelSizesFollowTheDriversPapers) {
  FakeQueue q = FakeQueue::named(u"zebra-gk420");
  q.caps.paper_ids = {platform::kDmPaperA4};
  spooler.add_queue(q);
  auto set = build("zebra-gk420");
  ASSERT_TRUE(set);
  EXPECT_EQ(strings(*set, "media-supported"),
            (std::vector<std::string>{"iso_a4_210x297mm", "custom_mm_101.6x101.6", "custom_mm_101.6x152.4",
                                      "custom_mm_101.6x203.2"}));
  EXPECT_EQ(media_type(*set), "A4");
}

TEST_F(PrinterAttributesTest, NoDeviceContextGivesTheFallbackResolution) {
  // Without a device context, both the default and the supported resolution fall back to 300 by
  // 300, ignoring the fixture's 600 by 1200.
  spooler.fail("CreateDCA", platform::kErrorInvalidPrinterName, 0);
  auto set = build("Office");
  ASSERT_TRUE(set);
  EXPECT_EQ(find(*set, "printer-resolution-default")->value(), Value::resolution(300, 300));
  EXPECT_EQ(find(*set, "printer-resolution-supported")->value(), Value::resolution(300, 300));
}

// Without a driver name printer-make-and-model is left out; printer-location, which an IPP/2.0
// printer must have, is empty.
TEST_F(PrinterAttributesTest, MissingDriverIsLeftOutAndAMissingLocationIsEmpty) {
  FakeQueue q = FakeQueue::named(u"Bare");
  // A lone low surrogate cannot be converted; the location then comes out empty rather than
  // missing, and the build does not fail.
  q.info.pLocation = std::u16string{u'X', char16_t(0xDC00)};  // not valid UTF-16
  // Set so that the 300 by 300 fallback below is visibly not this value.
  q.caps.default_resolution = {1200, 1200};
  spooler.add_queue(q);
  auto set = build("Bare");
  ASSERT_TRUE(set);
  ASSERT_NE(find(*set, "printer-location"), nullptr);
  EXPECT_EQ(find(*set, "printer-location")->value(), Value::text(""));
  EXPECT_EQ(find(*set, "printer-make-and-model"), nullptr);
  // Without a driver name no device context is asked for.
  EXPECT_EQ(find(*set, "printer-resolution-default")->value(), Value::resolution(300, 300));
}

// The first block looks up an unknown name on the fixture spooler. The others use a fresh spooler
// and GDI each, so one block's injected failures cannot reach another.
TEST_F(PrinterAttributesTest, Failures) {
  using namespace platform;
  {
    testing::LogCapture logs;
    auto set = build("Nope");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "Failed to open printer: Nope");
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to open printer: Nope"));
  }
  {
    FakeSpooler s;
    FakeGdi g{s};
    s.add_queue(FakeQueue::named(u"Office"));
    // An invalid handle returned by the open is reported like a failed open.
    s.open_returns_handle(kInvalidHandle);
    auto set = get_printer_attributes(service("Office"), {s, g, clock});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "Failed to open printer: Office");
  }
  {
    FakeSpooler s;
    FakeGdi g{s};
    s.add_queue(FakeQueue::named(u"Office"));
    // Failing the first GetPrinterW call, the size query, gives its own message. Failing the
    // second gives the message with the system error in the next block. The handle is closed
    // either way.
    s.fail("GetPrinterW", kErrorAccessDenied, 1);
    auto set = get_printer_attributes(service("Office"), {s, g, clock});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "Failed to get printer information size");
    EXPECT_EQ(s.open_handles(), 0u);
  }
  {
    FakeSpooler s;
    FakeGdi g{s};
    s.add_queue(FakeQueue::named(u"Office"));
    s.fail("GetPrinterW", kErrorAccessDenied, 2);
    testing::LogCapture logs;
    auto set = get_printer_attributes(service("Office"), {s, g, clock});
    ASSERT_FALSE(set);
    // The message embeds SystemError's debug text, in which the Win32 access-denied error appears
    // in its HRESULT form, 0x80070005.
    const std::string system = SystemError::from_win32(kErrorAccessDenied).debug();
    EXPECT_EQ(system.rfind("Error { code: HRESULT(0x80070005), message: \"", 0), 0u) << system;
    EXPECT_EQ(set.error().message, "Failed to get printer information: " + system);
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get printer information: " + system));
    EXPECT_EQ(s.open_handles(), 0u);
  }
  {
    FakeSpooler s;
    FakeGdi g{s};
    s.add_queue(FakeQueue::named(u"Office"));
    // A failed CoInitializeEx ends the build before any printer is opened, and its HRESULT debug
    // text becomes the message.
    s.set_co_initialize_result(kRpcEChangedMode);
    auto set = get_printer_attributes(service("Office"), {s, g, clock});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, SystemError::from_hresult(kRpcEChangedMode).debug());
    EXPECT_EQ(s.count("OpenPrinterW"), 0u);
  }
  {
    // The second open, for paper detection, failing leaves the papers unknown.
    FakeSpooler s;
    FakeGdi g{s};
    s.add_queue(FakeQueue::named(u"Office"));
    s.fail("OpenPrinterW", kErrorAccessDenied, 2);
    testing::LogCapture logs;
    auto set = get_printer_attributes(service("Office"), {s, g, clock});
    // The build still succeeds, and no handle is left open.
    ASSERT_TRUE(set);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Failed to open printer")) << logs.text();
    EXPECT_EQ(find(*set, "media-supported"), nullptr);
    EXPECT_EQ(s.open_handles(), 0u);
  }
}

// printer-up-time is the clock's Unix seconds cut to the low 32 bits, so 2^32 + 5 gives 5. A time
// before the epoch, -20, gives 0.
TEST_F(PrinterAttributesTest, UpTimeIsTheLow32BitsOfUnixSeconds) {
  clock.set(Clock::time_point{std::chrono::seconds{(1LL << 32) + 5}});
  auto later = build("Office");
  ASSERT_TRUE(later);
  EXPECT_EQ(find(*later, "printer-up-time")->value(), Value::integer(5));
  clock.set(Clock::time_point{std::chrono::seconds{-20}});
  auto early = build("Office");
  ASSERT_TRUE(early);
  EXPECT_EQ(find(*early, "printer-up-time")->value(), Value::integer(0));
}

// Runs without the fixture; it needs only the mapping function.
TEST(PaperIdToIppMedia, KeywordPerIdentifier) {
  // Identifiers 2 and 10 map to the same keywords as 1 and 9.
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {1, "na_letter_8.5x11in"},       {2, "na_letter_8.5x11in"},
      {3, "tabloid_11x17in"},          {4, "ledger_17x11in"},
      {5, "na_legal_8.5x14in"},        {6, "invoice_5.5x8.5in"},
      {7, "na_executive_7.25x10.5in"}, {8, "iso_a3_297x420mm"},
      {9, "iso_a4_210x297mm"},         {10, "iso_a4_210x297mm"},
      {11, "iso_a5_148x210mm"},        {12, "jis_b4_257x364mm"},
      {13, "jis_b5_182x257mm"},        {20, "na_number-10_4.125x9.5in"},
      {27, "iso_dl_110x220mm"},        {28, "iso_c5_162x229mm"},
      {29, "iso_c3_324x458mm"},        {30, "iso_c4_229x324mm"},
      {37, "monarch_3.875x7.5in"},
  };
  for (const auto& [id, keyword] : cases) {
    // The width and length of 1 do not matter here; for these identifiers the keyword comes from
    // the identifier alone.
    EXPECT_EQ(paper_id_to_ipp_media(PaperSize{"x", std::nullopt, 1, 1, id, 0}), keyword) << id;
  }
  // Identifiers outside the table build a custom_mm keyword from width and length in tenths of a
  // millimetre. For example, 1000 by 1500 gives 100x150 with no trailing ".0", and 1016 by 1524
  // gives 101.6x152.4.
  EXPECT_EQ(paper_id_to_ipp_media(PaperSize{"x", std::nullopt, 1000, 1500, 14, 0}), "custom_mm_100x150");
  EXPECT_EQ(paper_id_to_ipp_media(PaperSize{"x", std::nullopt, 1016, 1524, 256, 0}), "custom_mm_101.6x152.4");
  EXPECT_EQ(paper_id_to_ipp_media(PaperSize{"x", std::nullopt, 5, 2032, 0, 0}), "custom_mm_0.5x203.2");
}

}  // namespace
}  // namespace zembrit::winprint
