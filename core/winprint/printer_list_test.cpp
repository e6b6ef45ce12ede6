// Enumerating print queues into Printer records, on the in-memory spooler.

#include "winprint/printer_list.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/testing/fake_spooler.h"
#include "platform/win32_error.h"
#include "tests/support/log_capture.h"

namespace zembrit::winprint {
namespace {

using platform::FakeQueue;
using platform::FakeSpooler;

// Builds a fake queue with the given flag bits and comment; a missing comment is kept apart from
// an empty one, which the description test relies on.
FakeQueue queue(std::u16string name, uint32_t flags = 0, std::optional<std::u16string> comment = std::nullopt) {
  FakeQueue q = FakeQueue::named(std::move(name));
  q.flags = flags;
  q.comment = std::move(comment);
  return q;
}

TEST(GetPrinters, RecordOfAQueue) {
  FakeSpooler spooler;
  spooler.add_queue(queue(u"Office Laser 2000", 0, u"Second floor"));
  auto printers = get_printers(spooler);
  ASSERT_TRUE(printers) << printers.error().message;
  ASSERT_EQ(printers->size(), 1u);
  Printer expected;
  expected.id = 0;
  expected.name = "Office Laser 2000";
  expected.model = "Windows Printer";
  expected.path = "/printers/Office Laser 2000";
  expected.uri = "ipp://localhost/printers/Office Laser 2000";
  expected.device_uri = "windows://Office Laser 2000";
  expected.state = "idle";
  expected.media_supported = {"iso_a4_210x297mm"};
  expected.description = "Second floor";
  expected.uuid = "urn:uuid:windows-printer:Office Laser 2000";
  EXPECT_EQ(printers->front(), expected);
  // The spooler is asked twice: once with size 0 to learn the buffer size, then with the size the
  // fake computes for the one level-1 record. COM initialisation comes first.
  EXPECT_EQ(spooler.call_strings(),
            (std::vector<std::string>{"CoInitializeEx(coinit=0)", "EnumPrintersW(flags=6, name=null, level=1, size=0)",
                                      "EnumPrintersW(flags=6, name=null, level=1, size=" +
                                          std::to_string(platform::needed_bytes(platform::PrinterInfo1{
                                              0, u"Office Laser 2000,,", u"Office Laser 2000", u"Second floor"})) +
                                          ")"}));
}

// Each queue's default and shared flags come only from their own bits. Pseudo comes from the name
// alone. "Label TS100" is pseudo because "TS" matches inside "TS100", and the lower-case copy
// matches after upper-casing. "Laser 5" carries other bits but is neither default nor shared.
// "file: port" matches "FILE:" and "writer" matches "WRITER".
TEST(GetPrinters, FlagsPseudoAndDescriptionPerQueueInSpoolerOrder) {
  struct Case {
    std::u16string name;
    uint32_t flags;
    std::optional<std::u16string> comment;
    bool is_default, shared, pseudo;
  };
  const std::vector<Case> cases = {
      {u"Microsoft Print to PDF", 0, u"", false, false, true},
      {u"Office Laser 2000", platform::kPrinterInfo1Default, std::nullopt, true, false, false},
      {u"Label TS100", platform::kPrinterInfo1Shared, u"Labels", false, true, true},
      {u"label ts100", platform::kPrinterInfo1Default | platform::kPrinterInfo1Shared, std::nullopt, true, true, true},
      {u"Laser 5", 0x1 | 0x2 | 0x10 | 0x800000, std::nullopt, false, false, false},
      {u"Hp laserjet file: port", 0, std::nullopt, false, false, true},
      {u"Brother writer", 0, std::nullopt, false, false, true},
  };
  FakeSpooler spooler;
  for (const auto& c : cases) spooler.add_queue(queue(c.name, c.flags, c.comment));
  auto printers = get_printers(spooler);
  ASSERT_TRUE(printers) << printers.error().message;
  ASSERT_EQ(printers->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Printer& p = (*printers)[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.is_default, cases[i].is_default);
    EXPECT_EQ(p.shared, cases[i].shared);
    EXPECT_EQ(p.pseudo, cases[i].pseudo);
    // An empty comment must give an empty description, not a missing one: only an absent comment
    // gives nullopt.
    if (cases[i].comment) {
      EXPECT_EQ(p.description, std::string(cases[i].comment->begin(), cases[i].comment->end()));
    } else {
      EXPECT_EQ(p.description, std::nullopt);
    }
  }
}

TEST(GetPrinters, UpperCasingIsUnicode) {
  EXPECT_TRUE(is_virtual_printer("ms image writer"));
  // U+0131 (dotless i) upper-cases to I: "fıle:" becomes "FILE:".
  EXPECT_TRUE(is_virtual_printer("f\xc4\xb1le: port"));
  EXPECT_FALSE(is_virtual_printer("Office"));
  EXPECT_FALSE(is_virtual_printer(""));
}

TEST(GetPrinters, NamelessAndUnreadableNamesAreSkipped) {
  FakeSpooler spooler;
  FakeQueue nameless;
  spooler.add_queue(nameless);
  // 0xD800 is a lone high surrogate, so this name cannot be converted to UTF-8 and the queue is
  // dropped with an error log. The nameless queue is dropped too, and "Good" survives alone.
  spooler.add_queue(queue(std::u16string{u'B', u'a', u'd', char16_t(0xD800)}));
  spooler.add_queue(queue(u"Good"));
  testing::LogCapture logs;
  auto printers = get_printers(spooler);
  ASSERT_TRUE(printers) << printers.error().message;
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ(printers->front().name, "Good");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to convert printer name: invalid utf-16: lone surrogate found"))
      << logs.text();
}

TEST(GetPrinters, NoQueuesGiveAnEmptyList) {
  FakeSpooler spooler;
  testing::LogCapture logs;
  auto printers = get_printers(spooler);
  ASSERT_TRUE(printers);
  EXPECT_TRUE(printers->empty());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Getting printer list using Windows API"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "No printers found or buffer size query failed"));
  // When the size query finds nothing there is no second call, and the result is an empty list
  // rather than an error.
  EXPECT_EQ(spooler.count("EnumPrintersW"), 1u);
}

// A failing first call is not told apart from an empty spooler: the result is still success with
// no printers.
TEST(GetPrinters, FailingSizeQueryCountsAsNoQueues) {
  FakeSpooler spooler;
  spooler.add_queue(queue(u"Office"));
  spooler.fail("EnumPrintersW", platform::kErrorServerUnavailable, 1);
  auto printers = get_printers(spooler);
  ASSERT_TRUE(printers);
  EXPECT_TRUE(printers->empty());
}

// Only a failure of the second, data-carrying call is an error. Its message embeds the system
// error's debug text, and the log adds the HRESULT in parentheses.
TEST(GetPrinters, FailingEnumerationIsASystemError) {
  FakeSpooler spooler;
  spooler.add_queue(queue(u"Office"));
  spooler.fail("EnumPrintersW", platform::kErrorServerUnavailable, 2);
  testing::LogCapture logs;
  auto printers = get_printers(spooler);
  ASSERT_FALSE(printers);
  const std::string system = platform::SystemError::from_win32(platform::kErrorServerUnavailable).debug();
  // rfind with position 0 checks only for a prefix, so the system-supplied message text after it
  // may vary.
  EXPECT_EQ(system.rfind("Error { code: HRESULT(0x800706BA), message: \"", 0), 0u) << system;
  EXPECT_EQ(printers.error().message, "Failed to get printer information: " + system);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get printer information: " + system + " (0x800706BA)"))
      << logs.text();
}

// A CoInitializeEx failure is returned as the bare system error, and the spooler is never
// enumerated. S_FALSE (already initialised) lets the same spooler enumerate normally.
TEST(GetPrinters, FailingComInitialisationStopsBeforeTheSpooler) {
  FakeSpooler spooler;
  spooler.add_queue(queue(u"Office"));
  spooler.set_co_initialize_result(platform::kRpcEChangedMode);
  auto printers = get_printers(spooler);
  ASSERT_FALSE(printers);
  EXPECT_EQ(printers.error().message, platform::SystemError::from_hresult(platform::kRpcEChangedMode).debug());
  EXPECT_EQ(spooler.count("EnumPrintersW"), 0u);
  spooler.set_co_initialize_result(platform::kSFalse);  // already initialised: fine
  EXPECT_TRUE(get_printers(spooler));
}

// An exception thrown from inside the enumeration is caught and turned into the fixed panic error.
// The exception text is kept only in the log, quoted.
TEST(GetPrinters, AFailureInsideTheEnumerationIsContained) {
  struct Throwing : FakeSpooler {
    bool enum_printers(uint32_t, std::optional<std::u16string_view>, uint32_t, std::vector<platform::PrinterInfo1>*,
                       uint32_t, uint32_t*, uint32_t*) override {
      throw std::runtime_error("driver crashed");
    }
  } spooler;
  testing::LogCapture logs;
  auto printers = get_printers(spooler);
  ASSERT_FALSE(printers);
  EXPECT_EQ(printers.error().message, "Panic occurred while getting printers");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Panic occurred in get_printers: \"driver crashed\"")) << logs.text();
}

}  // namespace
}  // namespace zembrit::winprint
