// The in-memory spooler and GDI: recorded calls, failure injection, the DEVMODE logic both
// implementations share, and the Win32 error texts.

#include "platform/testing/fake_gdi.h"
#include "platform/testing/fake_spooler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32_error.h"

namespace zembrit::platform {
namespace {

using ::testing::ElementsAre;

// A named default queue offering Letter and A4 at three square resolutions, 300 dpi by default.
// Its driver and location feed the enumeration description.
FakeQueue office() {
  FakeQueue q = FakeQueue::named(u"Office");
  q.comment = u"Laser";
  q.flags = kPrinterInfo1Default;
  q.info.pDriverName = u"Zembrit Laser";
  q.info.pLocation = u"Hall";
  q.caps.paper_ids = {kDmPaperLetter, kDmPaperA4};
  q.caps.resolutions = {{150, 150}, {300, 300}, {600, 600}};
  q.caps.default_resolution = {300, 300};
  return q;
}

// Runs one whole RAW job on "Office" as a caller would. The && chain stops at the first failed
// step, but after a successful open the end and close calls always run. Those calls change the
// last error, so it is saved after the chain and restored before returning.
bool print_copy(FakeSpooler& s, const std::vector<uint8_t>& data, uint32_t* written) {
  PrinterHandle h = 0;
  if (!s.open_printer(u"Office", &h)) return false;
  bool ok = s.start_doc_printer(h, 1, DocInfo1{u"Job", std::nullopt, u"RAW"}) != 0 && s.start_page_printer(h) &&
            s.write_printer(h, data, written);
  uint32_t error = get_last_error();
  s.end_page_printer(h);
  s.end_doc_printer(h);
  s.close_printer(h);
  set_last_error(error);
  return ok;
}

// The bytes 0 and 255 check that data is stored byte for byte. open_handles of 0 checks that
// ClosePrinter removed the handle.
TEST(FakeSpooler, RecordsRawCallsInOrderAndKeepsDocuments) {
  FakeSpooler s;
  s.add_queue(office());
  std::vector<uint8_t> data{'^', 'X', 'A', 0, 255};
  uint32_t written = 0;
  ASSERT_TRUE(print_copy(s, data, &written));
  EXPECT_EQ(written, data.size());
  EXPECT_THAT(s.call_names(), ElementsAre("OpenPrinterW", "StartDocPrinterW", "StartPagePrinter", "WritePrinter",
                                          "EndPagePrinter", "EndDocPrinter", "ClosePrinter"));
  EXPECT_EQ(s.calls()[1].str(), "StartDocPrinterW(handle=1, level=1, name=Job, datatype=RAW)");
  ASSERT_EQ(s.raw_documents().size(), 1u);
  EXPECT_EQ(s.raw_documents()[0].data(), data);
  EXPECT_TRUE(s.raw_documents()[0].ended);
  EXPECT_EQ(s.open_handles(), 0u);
}

TEST(FakeSpooler, InjectedFailuresShortWritesAndOddHandles) {
  struct Case {
    const char* what;
    void (*arrange)(FakeSpooler&);
    bool ok;
    uint32_t error;
    uint32_t written;
  } cases[] = {
      {"open fails", [](FakeSpooler& s) { s.fail("OpenPrinterW", kErrorAccessDenied); }, false, kErrorAccessDenied, 0},
      {"second start page", [](FakeSpooler& s) { s.fail("StartPagePrinter", kErrorNotReady, 2); }, true, 0, 5},
      {"start doc", [](FakeSpooler& s) { s.fail("StartDocPrinterW", kErrorInvalidPrinterState); }, false,
       kErrorInvalidPrinterState, 0},
      {"short write", [](FakeSpooler& s) { s.short_write(3); }, true, 0, 3},
      {"write fails", [](FakeSpooler& s) { s.fail("WritePrinter", kErrorWriteFault, 0); }, false, kErrorWriteFault, 0},
  };
  // Each case gets a fresh spooler, so counters and rules never carry over. print_copy makes only
  // one StartPagePrinter, so the "second start page" rule never fires and all 5 bytes go through.
  // written stays 0 when the job stops before WritePrinter.
  for (const auto& c : cases) {
    FakeSpooler s;
    s.add_queue(office());
    c.arrange(s);
    uint32_t written = 0;
    EXPECT_EQ(print_copy(s, {1, 2, 3, 4, 5}, &written), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(get_last_error(), c.error) << c.what;
    }
    EXPECT_EQ(written, c.written) << c.what;
  }
  FakeSpooler s;
  s.add_queue(office());
  // kInvalidHandle comes back as a success, so callers' own handle checks can be tested.
  s.open_returns_handle(kInvalidHandle);
  PrinterHandle h = 0;
  EXPECT_TRUE(s.open_printer(u"Office", &h));
  EXPECT_EQ(h, kInvalidHandle);
  // The forced handle covered only the first OpenPrinterW. This is call 2, so it takes the normal
  // name check and fails on the unknown queue.
  EXPECT_FALSE(s.open_printer(u"Elsewhere", &h));
  EXPECT_EQ(get_last_error(), kErrorInvalidPrinterName);
}

TEST(FakeSpooler, EnumerationAndPrinterInfoFollowTheSizeProtocol) {
  FakeSpooler s;
  s.add_queue(office());
  FakeQueue nameless;
  // An entry with no name is listed but builds no description, so it adds only the fixed 32 bytes.
  s.add_queue(nameless);
  uint32_t needed = 0, returned = 0;
  EXPECT_FALSE(s.enum_printers(kPrinterEnumLocal | kPrinterEnumConnections, std::nullopt, 1, nullptr, 0, &needed,
                               &returned));
  EXPECT_EQ(get_last_error(), kErrorInsufficientBuffer);
  // 32 + "Office" + "Office,Zembrit Laser,Hall" + "Laser", then the nameless entry's 32.
  EXPECT_EQ(needed, 32u + 14 + 52 + 12 + 32);
  std::vector<PrinterInfo1> entries;
  // The flags value is only recorded, so any value lists both queues.
  ASSERT_TRUE(s.enum_printers(6, std::nullopt, 1, &entries, needed, &needed, &returned));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].pName, u"Office");
  EXPECT_EQ(entries[0].Flags, kPrinterInfo1Default);
  EXPECT_FALSE(entries[1].pName.has_value());

  PrinterHandle h = 0;
  ASSERT_TRUE(s.open_printer(u"Office", &h));
  EXPECT_FALSE(s.get_printer(h, 2, nullptr, 0, &needed));
  PrinterInfo2 info;
  ASSERT_TRUE(s.get_printer(h, 2, &info, needed, &needed));
  EXPECT_EQ(info.pPrinterName, u"Office");
  EXPECT_EQ(info.pDriverName, u"Zembrit Laser");
  // This rule targets the first GetPrinterW, but two have already been counted and clear_calls
  // leaves counters alone. The next call is number 3, so it passes.
  s.fail("GetPrinterW", kErrorGenFailure);
  s.clear_calls();
  EXPECT_TRUE(s.get_printer(h, 2, &info, needed, &needed));  // only the first call failed
}

TEST(FakeSpooler, DocumentPropertiesProbePapersAsADriverWould) {
  FakeSpooler s;
  FakeQueue q = office();
  q.caps.custom = QueueCapabilities::CustomRange{254, 254, 2159, 3556};
  s.add_queue(q);
  PrinterHandle h = 0;
  ASSERT_TRUE(s.open_printer(u"Office", &h));
  // Mode 0 returns the size with no buffers at all.
  ASSERT_EQ(s.document_properties(h, u"Office", nullptr, nullptr, 0), kDevModeSize);
  DevMode dm;
  // With no input, the queue default comes back: A4 at 2100 by 2970, and the queue's default
  // quality of 300.
  ASSERT_EQ(s.document_properties(h, u"Office", &dm, nullptr, kDmOutBuffer), kIdOk);
  EXPECT_EQ(dm.dmPaperSize, kDmPaperA4);
  EXPECT_EQ(dm.dmPaperWidth, 2100);
  EXPECT_EQ(dm.dmPaperLength, 2970);
  EXPECT_EQ(dm.dmPrintQuality, 300);
  struct Case {
    int16_t paper, width, length;
    int16_t want_paper, want_width, want_length;
  } cases[] = {
      {kDmPaperLetter, 0, 0, kDmPaperLetter, 2159, 2794},  // offered
      {8, 0, 0, kDmPaperA4, 2100, 2970},                   // A3 is not: the default comes back
      {kDmPaperUser, 2100, 2970, kDmPaperUser, 2100, 2970},  // custom size within range
      {kDmPaperUser, 5000, 5000, kDmPaperA4, 2100, 2970},    // too large
  };
  for (const auto& c : cases) {
    DevMode probe;
    probe.dmSize = kDevModeSize;
    probe.dmFields = kDmPaperSize | kDmPaperLength | kDmPaperWidth;
    probe.dmPaperSize = c.paper;
    probe.dmPaperWidth = c.width;
    probe.dmPaperLength = c.length;
    // out starts as the default, so each case shows only what the merge changes.
    DevMode out = dm;
    ASSERT_EQ(s.document_properties(h, u"Office", &out, &probe, kDmInBuffer | kDmOutBuffer), kIdOk);
    EXPECT_EQ(out.dmPaperSize, c.want_paper) << c.paper;
    EXPECT_EQ(out.dmPaperWidth, c.want_width) << c.paper;
    EXPECT_EQ(out.dmPaperLength, c.want_length) << c.paper;
  }
  // nth 0 with result 0 makes every DocumentPropertiesW return 0 instead of -1, the size query
  // included.
  s.fail("DocumentPropertiesW", kErrorGenFailure, 0, 0);
  EXPECT_EQ(s.document_properties(h, u"Office", nullptr, nullptr, 0), 0);
}

// FakeGdi runs over the spooler, so its calls land in the spooler's call list and are failed
// through spooler.fail.
TEST(FakeGdi, DeviceContextRecordsDrawsAndReportsThePage) {
  FakeSpooler spooler;
  FakeGdi s{spooler};
  spooler.add_queue(office());
  DeviceContext dc = s.create_dc(std::nullopt, u"Office", std::nullopt, nullptr);
  ASSERT_NE(dc, 0);
  DevMode dm;
  dm.dmSize = kDevModeSize;
  dm.dmFields = kDmPaperSize | kDmPrintQuality | kDmColor;
  dm.dmPaperSize = kDmPaperLetter;
  dm.dmPrintQuality = kDmResHigh;
  dm.dmColor = kDmColorMonochrome;
  ASSERT_EQ(s.reset_dc(dc, dm), dc);
  // Letter at the high-resolution setting is expected at 600 dpi. That gives 8.5 in × 600 = 5100
  // and 11 in × 600 = 6600 device units.
  EXPECT_EQ(s.get_device_caps(dc, kLogPixelsX), 600);
  EXPECT_EQ(s.get_device_caps(dc, kPhysicalWidth), 5100);
  EXPECT_EQ(s.get_device_caps(dc, kPhysicalHeight), 6600);
  DocInfo doc;
  doc.lpszDocName = u"Pages";
  ASSERT_GT(s.start_doc(dc, doc), 0);
  ASSERT_GT(s.start_page(dc), 0);
  std::vector<uint8_t> bits{1, 2, 3, 4};
  BitmapInfo info;
  info.bmiHeader.biWidth = 1;
  info.bmiHeader.biHeight = -1;
  info.bmiHeader.biBitCount = 32;
  EXPECT_EQ(s.stretch_dib_bits(dc, 5, 6, 70, 80, 0, 0, 1, 1, bits, info, kDibRgbColors, kSrcCopy), 1);
  // This rule comes after the only draw, and clear_calls drops earlier entries, so the checked
  // list starts at EndPage.
  spooler.fail("StretchDIBits", kErrorInvalidParameter);
  spooler.clear_calls();
  EXPECT_GT(s.end_page(dc), 0);
  // The earlier StartPage was number 1, so this rule fails the next one, which returns kSpError.
  spooler.fail("StartPage", kErrorNotEnoughMemory, 2);
  EXPECT_EQ(s.start_page(dc), kSpError);
  EXPECT_GT(s.end_doc(dc), 0);
  EXPECT_TRUE(s.delete_dc(dc));
  ASSERT_EQ(s.documents().size(), 1u);
  const auto& d = s.documents()[0];
  EXPECT_EQ(d.name, u"Pages");
  EXPECT_EQ(d.settings.dmPaperSize, kDmPaperLetter);
  // The failed StartPage is expected to leave the page count at one, holding the single draw.
  ASSERT_EQ(d.pages.size(), 1u);
  ASSERT_EQ(d.pages[0].size(), 1u);
  EXPECT_EQ(d.pages[0][0].bits, bits);
  EXPECT_EQ(d.pages[0][0].dest_width, 70);
  EXPECT_THAT(spooler.call_names(), ElementsAre("EndPage", "StartPage", "EndDoc", "DeleteDC"));
  EXPECT_EQ(s.open_device_contexts(), 0u);
}

// hresult_from_win32 keeps 0 as 0 and maps a Win32 code such as 5 to 0x80070005. A value that is
// already a failure HRESULT passes through unchanged. A code with no known text gets the "Unknown
// system error" message.
TEST(Win32Error, HresultsAndTheDiagnosticForm) {
  struct Case {
    uint32_t code;
    int32_t hresult;
    const char* debug;
  } cases[] = {
      {0, 0, "Error { code: HRESULT(0x00000000), message: \"The operation completed successfully.\" }"},
      {kErrorAccessDenied, static_cast<int32_t>(0x80070005u),
       "Error { code: HRESULT(0x80070005), message: \"Access is denied.\" }"},
      {kErrorInvalidPrinterName, static_cast<int32_t>(0x80070709u),
       "Error { code: HRESULT(0x80070709), message: \"The printer name is not valid.\" }"},
      {0x80004005u, static_cast<int32_t>(0x80004005u),
       "Error { code: HRESULT(0x80004005), message: \"Unknown system error 0x80004005.\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hresult_from_win32(c.code), c.hresult);
    set_last_error(c.code);
    EXPECT_EQ(SystemError::last().debug(), c.debug);
  }
}

}  // namespace
}  // namespace zembrit::platform
