/*
 * Tests print_raw against the in-memory spooler, checking the exact Win32 call sequence of each
 * copy and the RAW documents it records. They also check that no printer handle is left open, the
 * log lines, and the wording of every error. The fixture holds one queue, "Label Printer", and its
 * print helper sends the given data with only the copy count set.
 */
#include "winprint/raw_print.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_spooler.h"
#include "platform/win32_error.h"
#include "tests/support/log_capture.h"
#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

using platform::FakeQueue;
using platform::FakeSpooler;
using test::bytes;
using Calls = std::vector<std::string>;

// The calls of one successful copy. A short write produces the same list, since it still ends the
// page and document and closes the handle.
const Calls kOneCopy = {"OpenPrinterW",     "StartDocPrinterW", "StartPagePrinter", "WritePrinter",
                        "EndPagePrinter",   "EndDocPrinter",    "ClosePrinter"};

class RawPrint : public ::testing::Test {
 protected:
  RawPrint() { spooler.add_queue(FakeQueue::named(u"Label Printer")); }
  Result<void> print(std::string_view data, std::uint32_t copies, std::uint64_t max_write = kMaxWriteBytes) {
    PrintOptions options;
    options.copies = copies;
    return print_raw(spooler, "Label Printer", bytes(data), "Shipping label", options, max_write);
  }
  FakeSpooler spooler;
  testing::LogCapture logs;
};

TEST_F(RawPrint, EachCopyIsOneRawDocument) {
  ASSERT_TRUE(print("^XA^FDhello^FS^XZ", 3));
  Calls expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), kOneCopy.begin(), kOneCopy.end());
  EXPECT_EQ(spooler.call_names(), expected);
  ASSERT_EQ(spooler.raw_documents().size(), 3u);
  for (const auto& doc : spooler.raw_documents()) {
    EXPECT_EQ(doc.printer, u"Label Printer");
    EXPECT_EQ(doc.name, u"Shipping label");
    EXPECT_EQ(doc.datatype, u"RAW");
    EXPECT_TRUE(doc.ended);
    const auto data = doc.data();
    EXPECT_EQ(std::string(data.begin(), data.end()), "^XA^FDhello^FS^XZ");
  }
  EXPECT_EQ(spooler.open_handles(), 0u);
  EXPECT_EQ(logs.count("RAW print job successfully submitted to printer: Label Printer"), 3u);
  EXPECT_TRUE(logs.contains("Starting RAW print job to printer: Label Printer"));
  // Only copies is set, so the other values in this line are PrintOptions' defaults as they
  // format.
  EXPECT_TRUE(logs.contains("Print options: copies=3, color=false, duplex=false, media=A4, quality=normal"));
}

// A copy the spooler refuses because it is full is offered again; a copy that fails otherwise
// ends the job, whose error says how many copies went out before it.
TEST_F(RawPrint, AFullSpoolerIsWaitedForAndOtherFailuresCountTheCopiesSent) {
  // The second and third StartDocPrinterW calls are refused as full. Copy 1 goes through, copy 2
  // is refused twice and taken on the fourth call, and copy 3 on the fifth, giving three documents
  // and the "1 of 3" warning.
  spooler.fail("StartDocPrinterW", platform::kErrorPrintQueueFull, 2);
  spooler.fail("StartDocPrinterW", platform::kErrorPrintQueueFull, 3);
  ASSERT_TRUE(print("label", 3));
  EXPECT_EQ(spooler.raw_documents().size(), 3u);
  EXPECT_EQ(spooler.open_handles(), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "The spooler holds as many jobs as it takes: waiting for it to print some (1 of 3 copies sent)"));
  EXPECT_TRUE(logs.contains("The spooler takes jobs again: sending copy 2 of 3"));

  FakeSpooler other;
  other.add_queue(FakeQueue::named(u"Label Printer"));
  // Access denied on the third copy is not a full queue, so the job stops at once with two
  // documents sent.
  other.fail("StartDocPrinterW", platform::kErrorAccessDenied, 3);
  PrintOptions options;
  options.copies = 5;
  auto failed = print_raw(other, "Label Printer", bytes("label"), "Shipping label", options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Failed to start print job: " + platform::SystemError::from_win32(platform::kErrorAccessDenied).debug() +
                "; 2 of 5 copies were sent");
  EXPECT_EQ(other.raw_documents().size(), 2u);

  // Full for good: given up after the patience.
  FakeSpooler full;
  full.add_queue(FakeQueue::named(u"Label Printer"));
  // The test's own comment calls this full for good: with a 300 ms patience the first copy is
  // never taken, so the error ends in "0 of 2".
  full.fail("StartDocPrinterW", platform::kErrorPrintQueueFull, 0);
  options.copies = 2;
  auto given_up = print_raw(full, "Label Printer", bytes("label"), "Shipping label", options, kMaxWriteBytes,
                            std::chrono::milliseconds(300));
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().message.ends_with("; 0 of 2 copies were sent")) << given_up.error().message;
  EXPECT_EQ(full.open_handles(), 0u);
}

TEST_F(RawPrint, ZeroCopiesSendNothing) {
  ASSERT_TRUE(print("data", 0));
  EXPECT_TRUE(spooler.calls().empty());
  EXPECT_FALSE(logs.contains("successfully submitted"));
}

TEST_F(RawPrint, UnknownQueueOrBadHandle) {
  PrintOptions options;
  auto missing = print_raw(spooler, "Nope", bytes("x"), "job", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to open printer: Nope");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to open printer: Nope"));
  for (platform::PrinterHandle bad : {platform::PrinterHandle{0}, platform::kInvalidHandle}) {
    spooler.clear_calls();
    // OpenPrinterW is made to hand back handle 0 or the invalid handle. Either is rejected right
    // after the open, with no ClosePrinter call.
    spooler.open_returns_handle(bad, 0);
    auto result = print("x", 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to open printer: Label Printer");
    EXPECT_EQ(spooler.call_names(), Calls{"OpenPrinterW"});
  }
  EXPECT_TRUE(spooler.raw_documents().empty());
}

// For each failing step, the expected call list shows exactly which earlier steps are undone, and
// every case must end with no open handles.
TEST(RawPrintFailures, EachStepUnwindsWhatWasDone) {
  const std::string denied = platform::SystemError::from_win32(platform::kErrorAccessDenied).debug();
  struct Case {
    const char* function;
    Calls calls;
    std::string log;
    std::string error;
  } cases[] = {
      {"StartDocPrinterW", {"OpenPrinterW", "StartDocPrinterW", "ClosePrinter"}, "StartDocPrinterW failed: " + denied,
       "Failed to start print job: " + denied},
      {"StartPagePrinter",
       {"OpenPrinterW", "StartDocPrinterW", "StartPagePrinter", "EndDocPrinter", "ClosePrinter"},
       "StartPagePrinter failed: " + denied, "Failed to start print page: " + denied},
      {"WritePrinter",
       {"OpenPrinterW", "StartDocPrinterW", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter",
        "ClosePrinter"},
       "WritePrinter failed: wrote 0/5 bytes: " + denied, "Failed to write print data: " + denied},
      {"EndDocPrinter",
       {"OpenPrinterW", "StartDocPrinterW", "StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter",
        "ClosePrinter"},
       "EndDocPrinter failed: " + denied, "Failed to finish print job: " + denied},
  };
  // Pins the debug text of an access-denied system error, which every expected message and log in
  // the cases embeds.
  EXPECT_EQ(denied, "Error { code: HRESULT(0x80070005), message: \"Access is denied.\" }");
  for (const auto& c : cases) {
    FakeSpooler spooler;
    spooler.add_queue(FakeQueue::named(u"q"));
    spooler.fail(c.function, platform::kErrorAccessDenied);
    testing::LogCapture logs;
    PrintOptions options;
    auto result = print_raw(spooler, "q", bytes("12345"), "job", options);
    ASSERT_FALSE(result) << c.function;
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(spooler.call_names(), c.calls) << c.function;
    EXPECT_TRUE(logs.contains(log::Level::Error, c.log)) << logs.text();
    EXPECT_EQ(spooler.open_handles(), 0u);
  }
}

TEST_F(RawPrint, ShortWriteFailsAfterClosingTheDocument) {
  spooler.short_write(3);
  auto result = print("12345", 1);
  ASSERT_FALSE(result);
  // The write call itself succeeded, so the last error is 0 and the message carries that success
  // text.
  EXPECT_EQ(result.error().message,
            "Failed to write print data: Error { code: HRESULT(0x00000000), message: \"The operation completed "
            "successfully.\" }");
  EXPECT_TRUE(logs.contains("WritePrinter failed: wrote 3/5 bytes: "));
  EXPECT_EQ(spooler.call_names(), kOneCopy);
}

// The second copy fails at StartPagePrinter after its document was started. Both documents are
// recorded, but only the first copy logs success.
TEST_F(RawPrint, FailureOnTheSecondCopyKeepsTheFirst) {
  spooler.fail("StartPagePrinter", platform::kErrorNotReady, 2);
  auto result = print("abc", 3);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("Failed to start print page: "));
  EXPECT_EQ(spooler.count("OpenPrinterW"), 2u);
  ASSERT_EQ(spooler.raw_documents().size(), 2u);
  EXPECT_TRUE(spooler.raw_documents()[0].ended);
  EXPECT_EQ(spooler.raw_documents()[0].data(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(logs.count("successfully submitted"), 1u);
}

TEST_F(RawPrint, DataBeyondOneWriteGoesOutInPiecesUntruncated) {
  // With writes limited to 4 bytes, 10 bytes take three WritePrinter calls in one document.
  ASSERT_TRUE(print("0123456789", 1, 4));
  EXPECT_EQ(spooler.count("WritePrinter"), 3u);
  ASSERT_EQ(spooler.raw_documents().size(), 1u);
  const auto data = spooler.raw_documents()[0].data();
  EXPECT_EQ(std::string(data.begin(), data.end()), "0123456789");

  // A short second piece fails the copy and reports the bytes that did go out.
  spooler.clear_calls();
  spooler.short_write(1, 0);
  auto result = print("0123456789", 1, 4);
  ASSERT_FALSE(result);
  // The logged count is the bytes of earlier complete pieces plus what the failing call reported,
  // out of the full 10.
  EXPECT_TRUE(logs.contains("WritePrinter failed: wrote 1/10 bytes"));
}

}  // namespace
}  // namespace zembrit::winprint
