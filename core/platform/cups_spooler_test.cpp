// The CUPS spooler against a private cupsd.

#include "platform/cups_spooler.h"

#include <thread>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "platform/wide_string.h"
#include "platform/win32_error.h"
#include "tests/support/cupsd.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace zembrit::platform {
namespace {

using testing::PrivateCupsd;

// Fills a buffer in which every byte value occurs. Because 7 is odd, i*7 runs through all 256
// values in each block of 256, and i/256 shifts the pattern per block: i=1 gives 7, and i=256
// gives 1793 & 0xFF = 1.
std::vector<uint8_t> every_byte_value(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
  return data;
}

class CupsSpoolerTest : public ::testing::Test {
 protected:
  // One scheduler serves the whole suite with two queues. Office has a location and info; Label is
  // monochrome and simplex, with 4x6 default media, custom sizes and 203 dpi.
  static void SetUpTestSuite() {
    cups_ = new PrivateCupsd();
    ASSERT_TRUE(cups_->ok()) << cups_->error();
    testing::PpdQueueOptions office;
    office.location = "Second floor";
    office.info = "Office laser";
    ASSERT_TRUE(cups_->add_ppd_queue("Office", office));
    testing::PpdQueueOptions label;
    label.media = {"4x6", "A4"};
    label.default_media = "4x6";
    label.color = false;
    label.duplex = false;
    label.custom_sizes = true;
    label.resolutions = {203};
    label.default_resolution = 203;
    ASSERT_TRUE(cups_->add_ppd_queue("Label", label));
    // Office is the default, which the enumeration test checks.
    ASSERT_TRUE(cups_->set_default("Office"));
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }

  // One RAW document as the spooler calls make it; false with the last error on failure.
  bool print_raw(const std::u16string& queue, const std::u16string& name, const std::vector<uint8_t>& data) {
    PrinterHandle h = 0;
    if (!spooler_.open_printer(queue, &h)) return false;
    DocInfo1 doc{name, std::nullopt, u"RAW"};
    // Short-circuiting stops at the first failing call, leaving its error as the last one.
    bool ok = spooler_.start_doc_printer(h, 1, doc) != 0 && spooler_.start_page_printer(h);
    uint32_t written = 0;
    ok = ok && spooler_.write_printer(h, data, &written) && written == data.size();
    ok = ok && spooler_.end_page_printer(h) && spooler_.end_doc_printer(h);
    // The error is saved before close_printer, which sets its own, and then restored so the caller
    // sees the failing step's error.
    uint32_t error = get_last_error();
    spooler_.close_printer(h);
    set_last_error(error);
    return ok;
  }

  static PrivateCupsd* cups_;
  CupsSpooler spooler_;
};

PrivateCupsd* CupsSpoolerTest::cups_ = nullptr;

TEST_F(CupsSpoolerTest, RawDocumentsArriveByteIdenticalOneJobPerDocument) {
  // One MiB shows that a large document arrives whole and unaltered.
  auto data = every_byte_value(1 << 20);
  // Counting from the jobs already captured keeps this test independent of earlier tests on the
  // shared scheduler.
  size_t before = cups_->captured().size();
  ASSERT_TRUE(print_raw(u"Office", u"Copy job", data)) << get_last_error();
  ASSERT_TRUE(print_raw(u"Office", u"Copy job", data)) << get_last_error();
  auto jobs = cups_->wait_for_jobs(before + 2);
  ASSERT_TRUE(jobs) << jobs.error().message;
  for (size_t i = before; i < before + 2; ++i) {
    const auto& job = (*jobs)[i];
    EXPECT_EQ(job.queue, "Office");
    EXPECT_EQ(job.title, "Copy job");
    EXPECT_EQ(job.content_type, "application/vnd.cups-raw");
    ASSERT_EQ(job.data.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t*>(job.data.data())));
  }
  // Distinct job ids show that each document became its own job.
  EXPECT_NE((*jobs)[before].job_id, (*jobs)[before + 1].job_id);
}

// A RAW document costs the scheduler three requests: the queue looked up once when it is
// opened, Create-Job and Send-Document (not a second and third look-up with all the queue's
// attributes before Create-Job). The job still carries its name and the user.
TEST_F(CupsSpoolerTest, RawDocumentTakesThreeRequestsOfTheScheduler) {
  const size_t jobs_before = cups_->captured().size();
  // The log offset is taken before printing, so only this document's requests are counted.
  const size_t offset = cups_->log_size();
  ASSERT_TRUE(print_raw(u"Label", u"Counted job", {'^', 'X', 'A', '^', 'X', 'Z'})) << get_last_error();
  auto jobs = cups_->wait_for_jobs(jobs_before + 1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  EXPECT_EQ((*jobs)[jobs_before].title, "Counted job");
  EXPECT_EQ((*jobs)[jobs_before].user, cupsUser());
  EXPECT_EQ((*jobs)[jobs_before].data, "^XA^XZ");
  // The look-up comes from open_printer's existence check. start_doc_printer adds Create-Job, and
  // the first page adds Send-Document.
  EXPECT_EQ(cups_->answered_since(offset),
            (std::vector<std::string>{"Get-Printer-Attributes", "Create-Job", "Send-Document"}));
}

TEST_F(CupsSpoolerTest, UnknownQueueAndCallsOutOfOrderGiveWin32Errors) {
  PrinterHandle h = 123;
  EXPECT_FALSE(spooler_.open_printer(u"NoSuchQueue", &h));
  // A failed open zeroes the caller's handle.
  EXPECT_EQ(h, 0);
  EXPECT_EQ(get_last_error(), kErrorInvalidPrinterName);
  EXPECT_EQ(SystemError::last().debug(), "Error { code: HRESULT(0x80070709), message: \"The printer name is not valid.\" }");
  // Eight units: the name, an embedded NUL and a trailing x, which does not name the queue Office.
  EXPECT_FALSE(spooler_.open_printer(std::u16string(u"Office\0x", 8), &h));
  EXPECT_EQ(get_last_error(), kErrorInvalidPrinterName);

  ASSERT_TRUE(spooler_.open_printer(u"Office", &h));
  uint32_t written = 9;
  std::vector<uint8_t> data{1, 2, 3};
  // Writing before start_doc_printer fails and reports 0 written.
  EXPECT_FALSE(spooler_.write_printer(h, data, &written));
  EXPECT_EQ(get_last_error(), kErrorSplNoStartdoc);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(spooler_.start_doc_printer(h, 1, DocInfo1{u"x", std::nullopt, u"XPS_PASS"}), 0u);
  EXPECT_EQ(get_last_error(), kErrorInvalidDatatype);
  EXPECT_TRUE(spooler_.close_printer(h));
  // A second close of the same handle finds nothing.
  EXPECT_FALSE(spooler_.close_printer(h));
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);
}

TEST(CupsSpoolerFailures, DocumentCutOffByTheSchedulerIsCancelledNotLeftWaiting) {
  // A scheduler that refuses requests over 64 KiB cuts the 4 MiB document off while it is being
  // sent.
  PrivateCupsd cups(testing::CupsdOptions{.max_request_bytes = 64 * 1024});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Small"));
  CupsSpooler spooler;
  PrinterHandle h = 0;
  ASSERT_TRUE(spooler.open_printer(u"Small", &h));
  ASSERT_GT(spooler.start_doc_printer(h, 1, DocInfo1{u"Too big", std::nullopt, u"RAW"}), 0u);
  ASSERT_TRUE(spooler.start_page_printer(h));
  std::vector<uint8_t> data(4 << 20, 0x55);
  uint32_t written = 0;
  EXPECT_FALSE(spooler.write_printer(h, data, &written));
  uint32_t write_error = get_last_error();
  EXPECT_NE(write_error, 0u);
  spooler.end_page_printer(h);
  // end_doc_printer reports the write's error and cancels the job.
  EXPECT_FALSE(spooler.end_doc_printer(h));
  EXPECT_EQ(get_last_error(), write_error);
  // The handle prints again afterwards.
  std::vector<uint8_t> small{1, 2, 3};
  // The same handle reconnects and prints again. This time write_printer begins the document
  // without start_page_printer.
  ASSERT_GT(spooler.start_doc_printer(h, 1, DocInfo1{u"Small", std::nullopt, u"RAW"}), 0u);
  ASSERT_TRUE(spooler.write_printer(h, small, &written));
  EXPECT_TRUE(spooler.end_doc_printer(h));
  EXPECT_TRUE(spooler.close_printer(h));
  auto jobs = cups.wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  // Waits for the scheduler to settle, so any job from the cut-off document would have appeared by
  // now.
  auto idle = cups.wait_until_idle(std::chrono::seconds(5));
  EXPECT_TRUE(idle) << idle.error().message;
  // Only the later document produced output.
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].title, "Small");
}

TEST_F(CupsSpoolerTest, DocumentWithoutDataPrintsNothing) {
  size_t before = cups_->captured().size();
  PrinterHandle h = 0;
  ASSERT_TRUE(spooler_.open_printer(u"Office", &h));
  // start_doc_printer creates a job. With no write, end_doc_printer cancels it.
  EXPECT_NE(spooler_.start_doc_printer(h, 1, DocInfo1{u"Empty", std::nullopt, u"RAW"}), 0u);
  EXPECT_TRUE(spooler_.end_doc_printer(h));
  EXPECT_TRUE(spooler_.close_printer(h));
  auto idle = cups_->wait_until_idle();
  ASSERT_TRUE(idle) << idle.error().message;
  // Nothing was captured for the empty document.
  EXPECT_EQ(cups_->captured().size(), before);
  // A later document still arrives, and is the only one.
  ASSERT_TRUE(print_raw(u"Office", u"After", {'o', 'k'}));
  auto jobs = cups_->wait_for_jobs(before + 1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  ASSERT_EQ(jobs->size(), before + 1);
  EXPECT_EQ(jobs->back().title, "After");
}

TEST_F(CupsSpoolerTest, EnumerationFollowsTheSizeProtocol) {
  uint32_t needed = 0, returned = 0;
  // The first call passes no buffer, learns the size, and fails with kErrorInsufficientBuffer.
  EXPECT_FALSE(spooler_.enum_printers(kPrinterEnumLocal | kPrinterEnumConnections, std::nullopt, 1, nullptr, 0, &needed,
                                      &returned));
  EXPECT_EQ(get_last_error(), kErrorInsufficientBuffer);
  ASSERT_GT(needed, 0u);
  std::vector<PrinterInfo1> entries;
  ASSERT_TRUE(spooler_.enum_printers(kPrinterEnumLocal | kPrinterEnumConnections, std::nullopt, 1, &entries, needed,
                                     &needed, &returned));
  ASSERT_EQ(returned, entries.size());
  std::map<std::u16string, PrinterInfo1> by_name;
  for (const auto& e : entries) by_name[e.pName.value()] = e;
  ASSERT_TRUE(by_name.contains(u"Office"));
  ASSERT_TRUE(by_name.contains(u"Label"));
  EXPECT_TRUE(by_name[u"Office"].Flags & kPrinterInfo1Default);
  EXPECT_FALSE(by_name[u"Label"].Flags & kPrinterInfo1Default);
  EXPECT_EQ(by_name[u"Office"].pComment, u"Office laser");
  EXPECT_EQ(by_name[u"Office"].pDescription, u"Office,Zembrit Test Printer,Second floor");
  // The scheduler listens on loopback only with browsing off: no queue is served to the network,
  // whatever its own flag says.
  EXPECT_FALSE(by_name[u"Office"].Flags & kPrinterInfo1Shared);
  EXPECT_FALSE(by_name[u"Label"].Flags & kPrinterInfo1Shared);
}

TEST_F(CupsSpoolerTest, PrinterInfoShowsDriverLocationAndStoppedOrRejectingQueues) {
  // Added by this test so that stopping and rejecting do not disturb the other queues.
  ASSERT_TRUE(cups_->add_ppd_queue("Switch"));
  // Each call opens a fresh handle, so every PrinterInfo2 reflects the queue's state at that
  // moment.
  auto info = [&]() {
    PrinterHandle h = 0;
    EXPECT_TRUE(spooler_.open_printer(u"Switch", &h));
    uint32_t needed = 0;
    EXPECT_FALSE(spooler_.get_printer(h, 2, nullptr, 0, &needed));
    EXPECT_EQ(get_last_error(), kErrorInsufficientBuffer);
    PrinterInfo2 out;
    EXPECT_TRUE(spooler_.get_printer(h, 2, &out, needed, &needed));
    spooler_.close_printer(h);
    return out;
  };
  PrinterInfo2 idle = info();
  EXPECT_EQ(idle.pPrinterName, u"Switch");
  EXPECT_FALSE(idle.Attributes & kPrinterAttributeShared);  // a scheduler that shares nothing
  EXPECT_EQ(idle.pDriverName, u"Zembrit Test Printer");
  EXPECT_EQ(idle.Status, 0u);
  EXPECT_FALSE(idle.Attributes & kPrinterAttributeWorkOffline);

  // A stopped queue reports paused and offline.
  ASSERT_TRUE(cups_->stop_queue("Switch"));
  PrinterInfo2 stopped = info();
  EXPECT_TRUE(stopped.Status & kPrinterStatusPaused);
  EXPECT_TRUE(stopped.Attributes & kPrinterAttributeWorkOffline);
  ASSERT_TRUE(cups_->start_queue("Switch"));
  EXPECT_FALSE(info().Attributes & kPrinterAttributeWorkOffline);

  // A queue that rejects jobs is offline, and printing to it fails with kErrorInvalidPrinterState.
  ASSERT_TRUE(cups_->reject_jobs("Switch"));
  EXPECT_TRUE(info().Attributes & kPrinterAttributeWorkOffline);
  EXPECT_FALSE(print_raw(u"Switch", u"Refused", {'x'}));
  EXPECT_EQ(get_last_error(), kErrorInvalidPrinterState);
  // Restored so later tests find the queue accepting jobs.
  ASSERT_TRUE(cups_->accept_jobs("Switch"));
}

// A queue counts as shared where CUPS serves it to the network: its own flag and the scheduler's
// _share_printers setting, read as cupsctl reads it.
TEST(CupsSpoolerSharing, AQueueIsSharedOnlyWhereTheSchedulerSharesPrinters) {
  // Each pass starts a scheduler of its own, once without printer sharing and once with it.
  for (const bool shares : {false, true}) {
    SCOPED_TRACE(shares ? "sharing scheduler" : "loopback scheduler");
    testing::CupsdOptions options;
    options.share_printers = shares;
    PrivateCupsd cups(options);
    ASSERT_TRUE(cups.ok()) << cups.error();
    ASSERT_TRUE(cups.add_ppd_queue("Office"));
    // cupsctl confirms the scheduler's setting before the spooler is asked.
    const auto cupsctl = testing::run_program({"cupsctl", "-h", cups.server()});
    EXPECT_NE(cupsctl.out.find(shares ? "_share_printers=1" : "_share_printers=0"), std::string::npos)
        << cupsctl.out << cupsctl.err;
    // libcups takes the scheduler's folder when a thread first uses it: a thread of its own.
    std::thread([&] {
      CupsSpooler spooler;
      uint32_t needed = 0, returned = 0;
      (void)spooler.enum_printers(kPrinterEnumLocal, std::nullopt, 1, nullptr, 0, &needed, &returned);
      std::vector<PrinterInfo1> entries;
      ASSERT_TRUE(spooler.enum_printers(kPrinterEnumLocal, std::nullopt, 1, &entries, needed, &needed, &returned));
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ((entries[0].Flags & kPrinterInfo1Shared) != 0, shares);
      PrinterHandle h = 0;
      ASSERT_TRUE(spooler.open_printer(u"Office", &h));
      ASSERT_FALSE(spooler.get_printer(h, 2, nullptr, 0, &needed));
      PrinterInfo2 info;
      ASSERT_TRUE(spooler.get_printer(h, 2, &info, needed, &needed));
      spooler.close_printer(h);
      EXPECT_EQ((info.Attributes & kPrinterAttributeShared) != 0, shares);
    }).join();
  }
}

TEST_F(CupsSpoolerTest, DocumentPropertiesGiveDefaultsAndProbePapers) {
  struct Case {
    std::u16string queue;
    int16_t default_paper;
    int16_t dpi;
    int16_t color;
    std::vector<int16_t> accepted;  // of 1..13
    bool custom;
  } cases[] = {
      {u"Office", kDmPaperA4, 300, kDmColorColor, {1, 5, 9}, false},
      {u"Label", kDmPaperUser, 203, kDmColorMonochrome, {9}, true},
  };
  for (const auto& c : cases) {
    PrinterHandle h = 0;
    ASSERT_TRUE(spooler_.open_printer(c.queue, &h));
    EXPECT_EQ(spooler_.document_properties(h, c.queue, nullptr, nullptr, 0), kDevModeSize);
    DevMode dm;
    ASSERT_EQ(spooler_.document_properties(h, c.queue, &dm, nullptr, kDmOutBuffer), kIdOk);
    EXPECT_EQ(dm.dmSize, kDevModeSize);
    EXPECT_EQ(dm.dmPaperSize, c.default_paper);
    EXPECT_EQ(dm.dmPrintQuality, c.dpi);
    EXPECT_EQ(dm.dmColor, c.color);
    if (c.default_paper == kDmPaperUser) {
      // 4x6 inches in tenths of a millimetre: 4 × 254 = 1016 and 6 × 254 = 1524.
      EXPECT_EQ(dm.dmPaperWidth, 1016);
      EXPECT_EQ(dm.dmPaperLength, 1524);
    }
    std::vector<int16_t> accepted;
    // Probes each paper id. An id counts as accepted when the merged result keeps it with positive
    // width and length.
    for (int16_t id = 1; id <= 13; ++id) {
      DevMode probe;
      probe.dmSize = kDevModeSize;
      probe.dmFields = kDmPaperSize | kDmPaperLength | kDmPaperWidth;
      probe.dmPaperSize = id;
      // Starts from the defaults, so a rejected id shows up as a different paper size.
      DevMode out = dm;
      int32_t r = spooler_.document_properties(h, c.queue, &out, &probe, kDmInBuffer | kDmOutBuffer);
      if (r >= 0 && out.dmPaperSize == id && out.dmPaperWidth > 0 && out.dmPaperLength > 0) accepted.push_back(id);
    }
    EXPECT_EQ(accepted, c.accepted);
    DevMode custom;
    custom.dmSize = kDevModeSize;
    custom.dmFields = kDmPaperSize | kDmPaperLength | kDmPaperWidth;
    custom.dmPaperSize = kDmPaperUser;
    // A custom 210 × 297 mm size sticks only on the queue that allows custom sizes.
    custom.dmPaperWidth = 2100;
    custom.dmPaperLength = 2970;
    DevMode out;
    ASSERT_EQ(spooler_.document_properties(h, c.queue, &out, &custom, kDmInBuffer | kDmOutBuffer), kIdOk);
    EXPECT_EQ(out.dmPaperSize == kDmPaperUser && out.dmPaperWidth == 2100 && out.dmPaperLength == 2970, c.custom);
    spooler_.close_printer(h);
  }
}

TEST_F(CupsSpoolerTest, EverywhereQueueOnIppeveprinter) {
  // An IPP Everywhere queue that offers duplex.
  auto added = cups_->add_everywhere_queue("Eve", {.duplex = true});
  ASSERT_TRUE(added) << added.error().message;
  PrinterHandle h = 0;
  ASSERT_TRUE(spooler_.open_printer(u"Eve", &h));
  DevMode dm;
  ASSERT_EQ(spooler_.document_properties(h, u"Eve", &dm, nullptr, kDmOutBuffer), kIdOk);
  EXPECT_GT(dm.dmPrintQuality, 0);
  EXPECT_TRUE(dm.dmPaperSize == kDmPaperLetter || dm.dmPaperSize == kDmPaperA4) << dm.dmPaperSize;
  // Two-sided printing is offered: asking for it sticks.
  DevMode duplex;
  duplex.dmSize = kDevModeSize;
  duplex.dmFields = kDmDuplex;
  duplex.dmDuplex = kDmDupVertical;
  DevMode merged;
  ASSERT_EQ(spooler_.document_properties(h, u"Eve", &merged, &duplex, kDmInBuffer | kDmOutBuffer), kIdOk);
  EXPECT_EQ(merged.dmDuplex, kDmDupVertical);
  PrinterInfo2 info;
  uint32_t needed = 0;
  // A size query first; only needed is used from it.
  spooler_.get_printer(h, 2, nullptr, 0, &needed);
  ASSERT_TRUE(spooler_.get_printer(h, 2, &info, needed, &needed));
  EXPECT_TRUE(info.pPortName.has_value());
  spooler_.close_printer(h);
  size_t before = cups_->captured().size();
  // A minimal PDF sent as RAW must arrive byte for byte.
  std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
                    "trailer<</Root 1 0 R>>\n%%EOF\n";
  ASSERT_TRUE(print_raw(u"Eve", u"Everywhere", std::vector<uint8_t>(pdf.begin(), pdf.end()))) << get_last_error();
  // Waits up to 15 seconds for the job.
  auto jobs = cups_->wait_for_jobs(before + 1, std::chrono::seconds(15));
  ASSERT_TRUE(jobs) << jobs.error().message;
  bool found = false;
  // Scans all jobs rather than only the newest, since more than the awaited count may have
  // arrived.
  for (const auto& j : *jobs) found |= j.queue == "Eve" && j.data == pdf;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zembrit::platform
