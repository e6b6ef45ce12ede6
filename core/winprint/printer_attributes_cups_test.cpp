// Print queues of a private cupsd as Printer records and as IPP printer attribute sets.

#include <gtest/gtest.h>

#include "platform/cups_spooler.h"
#include "platform/raster_device.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "winprint/printer_attributes.h"
#include "winprint/printer_attributes_cache.h"
#include "winprint/printer_list.h"

namespace zembrit::winprint {
namespace {

using ipp::Value;
using testing::PrivateCupsd;

// Every service here is on host "desk", so its addresses read "desk.local".
AirPrinterService service(std::string name) {
  AirPrinterService s;
  s.name = std::move(name);
  s.uuid = "urn:uuid:11111111-2222-4333-8444-555555555555";
  s.host_name = "desk";
  return s;
}

const ipp::Attribute* find(const ipp::Message& set, std::string_view name) {
  return set.group(ipp::group_tag::printer)->find(name);
}

// Collects every string value of an attribute, or nothing when the attribute is absent.
std::vector<std::string> strings(const ipp::Message& set, std::string_view name) {
  std::vector<std::string> out;
  if (const auto* a = find(set, name))
    for (const auto& v : a->values) out.push_back(*v.as_string());
  return out;
}

class CupsPrintersTest : public ::testing::Test {
 protected:
  // One private cupsd serves the whole suite: Office (Letter, A4 and Legal, default A4 at 600 dpi,
  // the system default), a monochrome label queue that defaults to 4x6 at 203 dpi, a stopped
  // Paused queue and a Closed queue that rejects jobs.
  static void SetUpTestSuite() {
    cups_ = new PrivateCupsd();
    ASSERT_TRUE(cups_->ok()) << cups_->error();
    testing::PpdQueueOptions office;
    office.media = {"Letter", "A4", "Legal"};
    office.default_media = "A4";
    office.resolutions = {300, 600};
    office.default_resolution = 600;
    office.location = "Second floor";
    office.info = "Office laser";
    ASSERT_TRUE(cups_->add_ppd_queue("Office", office));
    testing::PpdQueueOptions label;
    label.media = {"4x6", "A4"};
    label.default_media = "4x6";
    label.resolutions = {203};
    label.default_resolution = 203;
    label.color = false;
    ASSERT_TRUE(cups_->add_ppd_queue("Shipping-ZD420", label));
    ASSERT_TRUE(cups_->add_ppd_queue("Paused"));
    ASSERT_TRUE(cups_->stop_queue("Paused"));
    ASSERT_TRUE(cups_->add_ppd_queue("Closed"));
    ASSERT_TRUE(cups_->reject_jobs("Closed"));
    ASSERT_TRUE(cups_->set_default("Office"));
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }

  // Spooler, GDI and clock are fixture members, so each test gets fresh ones against the shared
  // cupsd.
  AttributeSources sources() { return {spooler_, gdi_, clock_}; }
  // Builds without a cache, for a service that has no printer record, so the service name is the
  // queue name.
  Result<ipp::Message> build(std::string name) { return get_printer_attributes(service(std::move(name)), sources()); }

  static PrivateCupsd* cups_;
  platform::CupsSpooler spooler_;
  platform::CupsGdi gdi_;
  ManualClock clock_;
};

PrivateCupsd* CupsPrintersTest::cups_ = nullptr;

TEST_F(CupsPrintersTest, QueuesBecomePrinterRecords) {
  auto printers = get_printers(spooler_);
  ASSERT_TRUE(printers) << printers.error().message;
  std::map<std::string, Printer> by_name;
  for (const auto& p : *printers) by_name[p.name] = p;
  ASSERT_EQ(by_name.size(), 4u);
  const Printer& office = by_name["Office"];
  EXPECT_EQ(office.description, "Office laser");
  EXPECT_TRUE(office.is_default);
  EXPECT_FALSE(by_name["Paused"].is_default);
  // The record's uri is the localhost form, not the shared printer's "desk.local:8631" address.
  EXPECT_EQ(office.uri, "ipp://localhost/printers/Office");
  EXPECT_EQ(office.uuid, "urn:uuid:windows-printer:Office");
  EXPECT_EQ(office.state, "idle");
  // Every record lists only A4 here, whatever media its queue offers.
  for (const auto& [name, p] : by_name) EXPECT_EQ(p.media_supported, std::vector<std::string>{"iso_a4_210x297mm"});
}

TEST_F(CupsPrintersTest, MediaAndResolutionComeFromTheQueue) {
  auto set = build("Office");
  ASSERT_TRUE(set) << set.error().message;
  // The order is Letter, Legal, A4 rather than the queue's Letter, A4, Legal, because the
  // supported rows come in paper identifier order.
  EXPECT_EQ(strings(*set, "media-supported"),
            (std::vector<std::string>{"na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a4_210x297mm"}));
  // One media-col-database entry for each supported paper.
  EXPECT_EQ(find(*set, "media-col-database")->values.size(), 3u);
  EXPECT_EQ(find(*set, "printer-resolution-default")->value(), Value::resolution(600, 600));
  EXPECT_EQ(find(*set, "printer-make-and-model")->value(), Value::text("Zembrit Test Printer"));
  EXPECT_EQ(find(*set, "printer-location")->value(), Value::text("Second floor"));
  // Idle: state 3 with the single reason "none".
  EXPECT_EQ(find(*set, "printer-state")->value(), Value::enumeration(3));
  EXPECT_EQ(strings(*set, "printer-state-reasons"), std::vector<std::string>{"none"});
  EXPECT_EQ(find(*set, "printer-is-accepting-jobs")->value(), Value::boolean(true));
  // The default paper keeps the queue's own name "A4" as media-type.
  const ipp::Collection* def = find(*set, "media-col-default")->value().as_collection();
  EXPECT_EQ(*def->find("media-type")->value().as_string(), "A4");
}

TEST_F(CupsPrintersTest, DisabledAndRejectingQueuesAreNotAccepting) {
  auto paused = build("Paused");
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ(find(*paused, "printer-is-accepting-jobs")->value(), Value::boolean(false));
  // A stopped queue is not accepting jobs, and it reports state 5 with "stopped".
  EXPECT_EQ(find(*paused, "printer-state")->value(), Value::enumeration(5));
  EXPECT_EQ(strings(*paused, "printer-state-reasons"), std::vector<std::string>{"stopped"});

  // A queue that only rejects jobs is checked through printer-is-accepting-jobs alone.
  auto closed = build("Closed");
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(find(*closed, "printer-is-accepting-jobs")->value(), Value::boolean(false));
}

TEST_F(CupsPrintersTest, ALabelPrinterGetsTheLabelSizes) {
  auto set = build("Shipping-ZD420");
  ASSERT_TRUE(set) << set.error().message;
  // The queue's A4, then the three label rows. 4 in is 101.6 mm, so 4x6 in becomes 101.6x152.4,
  // and the queue's own 4x6 paper shows up only as that row.
  EXPECT_EQ(strings(*set, "media-supported"),
            (std::vector<std::string>{"iso_a4_210x297mm", "custom_mm_101.6x101.6", "custom_mm_101.6x152.4",
                                      "custom_mm_101.6x203.2"}));
  // 203 dpi comes from the queue's default, although it is not one of kProbedResolutions.
  EXPECT_EQ(find(*set, "printer-resolution-default")->value(), Value::resolution(203, 203));
}

// The service of preset Default shared with printer Office, as the preset sharing makes it.
AirPrinterService preset_service(const std::string& preset, const std::string& queue) {
  // Named the way the sharing names it, "{preset}_via_{queue}", so the service name and the queue
  // name differ.
  AirPrinterService s = service(preset + "_via_" + queue);
  s.uuid = "50aa3006-2241-5964-bda8-5877cdb5e693";  // kept without "urn:uuid:"
  s.info = "Preset " + preset + " via printer " + queue;
  // The printer record names the queue, and queue_name takes it over the service's own name.
  Printer p;
  p.name = queue;
  s.printer = p;
  PrintPreset pr;
  pr.name = preset;
  pr.printer = queue;
  s.preset = pr;
  return s;
}

// A shared preset is described from its printer's queue, under the service's own name and
// addresses; the cache keeps the preset's set and the printer's apart, each with its own names.
TEST_F(CupsPrintersTest, ASharedPresetIsDescribedFromItsPrintersQueue) {
  testing::LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  // A cache of its own with its own clock, filled from this fixture's spooler and GDI.
  PrinterAttributesCache cache(clock, [&](const AirPrinterService& printer) {
    return get_printer_attributes(printer, AttributeSources{spooler_, gdi_, *clock});
  });
  AirPrinterService office = service("Office");
  Printer record;
  record.name = "Office";
  // Giving the Office service a record makes its queue Office too, the same queue the preset
  // resolves to.
  office.printer = record;
  for (int round = 0; round < 2; ++round) {  // built, then from the cache
    auto preset = cache.get(preset_service("Default", "Office"));
    ASSERT_TRUE(preset) << preset.error().message;
    auto printer = cache.get(office);
    ASSERT_TRUE(printer) << printer.error().message;
    EXPECT_EQ(find(*preset, "printer-name")->value(), Value::name("Default_via_Office"));
    EXPECT_EQ(find(*preset, "printer-uri-supported")->value(),
              Value::uri("ipp://desk.local:8631/printers/Default_via_Office"));
    EXPECT_EQ(find(*preset, "printer-more-info")->value(),
              Value::uri("http://desk.local:8631/printers/Default_via_Office"));
    EXPECT_EQ(find(*preset, "printer-info")->value(), Value::text("Preset Default via printer Office"));
    // The bare uuid from preset_service gains the "urn:uuid:" prefix.
    EXPECT_EQ(find(*preset, "printer-uuid")->value(), Value::uri("urn:uuid:50aa3006-2241-5964-bda8-5877cdb5e693"));
    EXPECT_EQ(find(*printer, "printer-uuid")->value(), Value::uri("urn:uuid:11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(find(*printer, "printer-name")->value(), Value::name("Office"));
    EXPECT_EQ(find(*printer, "printer-uri-supported")->value(), Value::uri("ipp://desk.local:8631/printers/Office"));
    // With no info of its own, the plain service gets "Windows Printer: {name}" as printer-info.
    EXPECT_EQ(find(*printer, "printer-info")->value(), Value::text("Windows Printer: Office"));
    // What the queue says is the same for both.
    for (std::string_view same : {"media-supported", "media-col-default", "printer-resolution-default",
                                  "printer-make-and-model", "printer-location", "printer-state"})
      EXPECT_EQ(find(*preset, same)->values, find(*printer, same)->values) << same;
    EXPECT_EQ(strings(*preset, "media-supported"),
              (std::vector<std::string>{"na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a4_210x297mm"}));
  }
  // Same queue, two keys: the preset's service name differs from Office, so each keeps its own
  // entry.
  EXPECT_EQ(cache.size(), 2u);
  // Only round two hits the cache for the preset, so its log line appears once.
  EXPECT_EQ(logs.count("Using cached printer attributes for Default_via_Officedesk"), 1u);
  EXPECT_FALSE(logs.contains("Failed to open printer")) << logs.text();

  // A preset of a label printer gets the label sizes of its queue.
  auto label = get_printer_attributes(preset_service("Labels", "Shipping-ZD420"), sources());
  ASSERT_TRUE(label) << label.error().message;
  // A4 plus the three label rows, as for the queue itself.
  EXPECT_EQ(strings(*label, "media-supported").size(), 4u);
  // A preset whose queue is gone fails naming the queue.
  auto gone = get_printer_attributes(preset_service("Default", "Nope"), sources());
  ASSERT_FALSE(gone);
  // The error names the record's queue, not the service name "Default_via_Nope".
  EXPECT_EQ(gone.error().message, "Failed to open printer: Nope");
}

TEST_F(CupsPrintersTest, AnUnknownQueueFails) {
  testing::LogCapture logs;
  auto set = build("Nope");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "Failed to open printer: Nope");
  // The failure is both returned and logged at error level.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to open printer: Nope"));
}

TEST_F(CupsPrintersTest, TheCacheAnswersFor900SecondsThenAsksTheQueueAgain) {
  // A queue of its own, so deleting and re-adding it leaves the other queues alone.
  ASSERT_TRUE(cups_->add_ppd_queue("Temp"));
  auto clock = std::make_shared<ManualClock>();
  PrinterAttributesCache cache(clock, [&](const AirPrinterService& printer) {
    return get_printer_attributes(printer, AttributeSources{spooler_, gdi_, *clock});
  });
  auto first = cache.get(service("Temp"));
  ASSERT_TRUE(first) << first.error().message;
  // Gone from CUPS, still answered from the cache.
  ASSERT_TRUE(cups_->delete_queue("Temp"));
  // 899 s after the fill the entry is still valid, so the deleted queue is never asked.
  clock->advance(std::chrono::seconds(899));
  testing::LogCapture logs;
  auto second = cache.get(service("Temp"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(logs.contains("Using cached printer attributes for Tempdesk"));

  // At 900 s the entry expires; the refresh opens the queue, which is gone, and the error is
  // returned.
  clock->advance(std::chrono::seconds(1));
  auto third = cache.get(service("Temp"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "Failed to open printer: Temp");
  EXPECT_TRUE(logs.contains("Cached printer attributes for Tempdesk expired, refreshing"));
  EXPECT_EQ(cache.size(), 1u) << "the expired entry stays until a refresh succeeds";

  // Refilled from the queue once it is back.
  ASSERT_TRUE(cups_->add_ppd_queue("Temp"));
  // The refresh now succeeds and replaces the expired entry under the same key.
  auto fourth = cache.get(service("Temp"));
  ASSERT_TRUE(fourth) << fourth.error().message;
  // The clock has moved 900 s since the first build, and the rebuilt set's printer-up-time shows
  // it.
  EXPECT_EQ(*find(*fourth, "printer-up-time")->value().as_int(), *find(*first, "printer-up-time")->value().as_int() + 900);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace zembrit::winprint
