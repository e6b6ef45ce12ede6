/*
 * Exercises print_job, the Print-Job handler, against a fake spooler and a fake GDI, checking the
 * IPP response it builds, the log lines it writes, and the documents and calls that reach the
 * fakes. The fixture registers four queues on one FakeSpooler, and run sends each request through
 * that spooler and the FakeGdi built on it, so documents pile up across the runs of a single test.
 * Requests come from the request helper, whose operation group always holds charset, language,
 * printer-uri and user name in that order. The tests cover option parsing, path choice between
 * raw, GDI and ZPL, the error responses, the name helpers and the guard against thrown exceptions.
 */
#include "winprint/print_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "platform/testing/fake_gdi.h"
#include "platform/testing/fake_spooler.h"
#include "platform/wide_string.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "winprint/image.h"
#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

using ipp::Value;
using platform::FakeQueue;
using platform::FakeGdi;
using platform::FakeSpooler;

// Byte copy of a text, so submitted documents can be compared as byte vectors.
std::vector<std::uint8_t> to_vector(std::string_view s) { return {s.begin(), s.end()}; }

// A Print-Job request for `printer` with the given job attributes and document.
ipp::Message request(std::string printer, std::vector<std::pair<std::string, Value>> job_attributes,
                     std::string_view data, std::int32_t id = 42) {
  // The id defaults to 42, which the error cases later expect echoed back in request_id.
  ipp::Message m = ipp::Message::request(ipp::op::print_job, id);
  auto& op = m.add_group(ipp::group_tag::operation);
  op.set("attributes-charset", Value::charset("utf-8"));
  op.set("attributes-natural-language", Value::natural_language("en"));
  // The printer part is appended unescaped, so callers pass percent escapes such as
  // "Label%20Printer" themselves and the handler must decode them.
  op.set("printer-uri", Value::uri("ipp://localhost/printers/" + printer));
  op.set("requesting-user-name", Value::name("tester"));
  // Without job attributes no job group is added, so such a request holds only the operation
  // group.
  if (!job_attributes.empty()) {
    auto& job = m.add_group(ipp::group_tag::job);
    for (auto& [name, value] : job_attributes) job.set(name, value);
  }
  m.data = to_vector(data);
  return m;
}

class PrintJob : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_built_pdfium();
    // The empty name backs the case of a printer-uri that ends in "/"; every queue reports the
    // same three paper ids.
    for (auto name : {u"Office", u"Label Printer", u"ZDesigner GK420d", u""}) {
      FakeQueue q = FakeQueue::named(name);
      q.caps.paper_ids = {1, 5, 9};
      spooler.add_queue(q);
    }
  }
  // Each call uses the fixture's one spooler, so documents submitted by earlier runs in the same
  // test stay counted.
  Result<ipp::Message> run(ipp::Message m) { return print_job(std::move(m), {spooler, gdi}); }
  FakeSpooler spooler;
  FakeGdi gdi{spooler};
  testing::LogCapture logs;
};

TEST_F(PrintJob, RawDocumentAndTheSuccessResponse) {
  const auto before = std::chrono::system_clock::now();
  auto m = request("Label%20Printer", {{"job-name", Value::name("Labels")}}, "^XA^FO10,10^FDx^FS^XZ", 7);
  // The request is sent as IPP 1.1; the checks below expect the response to come back as 2.0
  // regardless.
  m.version_major = 1;
  m.version_minor = 1;
  auto response = run(std::move(m));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->version_major, 2);
  EXPECT_EQ(response->version_minor, 0);
  EXPECT_EQ(response->code, ipp::status::successful_ok);
  EXPECT_EQ(response->request_id, 7);
  EXPECT_TRUE(response->data.empty());
  ASSERT_EQ(response->groups.size(), 2u);
  const auto& op = response->groups[0];
  EXPECT_EQ(op.tag, ipp::group_tag::operation);
  ASSERT_EQ(op.attributes.size(), 2u);
  EXPECT_EQ(op.find("attributes-charset")->value(), Value::charset("utf-8"));
  EXPECT_EQ(op.find("attributes-natural-language")->value(), Value::natural_language("en"));
  const auto& job = response->groups[1];
  EXPECT_EQ(job.tag, ipp::group_tag::job);
  ASSERT_EQ(job.attributes.size(), 3u);
  const auto id = job.find("job-id")->value();
  ASSERT_EQ(id.tag, ipp::value_tag::integer);
  // The job id follows the wall clock in seconds: the signed id is read as unsigned and compared
  // with the low 32 bits of the seconds at the start, allowing 5 seconds of drift.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(static_cast<std::uint32_t>(*id.as_int())),
              static_cast<double>(seconds & 0xFFFFFFFF), 5.0);
  EXPECT_EQ(job.find("job-state")->value(), Value::enumeration(9));
  EXPECT_EQ(job.find("job-state-reasons")->value(), Value::keyword("job-completed-successfully"));

  // The percent escape of the queue name is decoded; the bytes arrive unchanged.
  ASSERT_EQ(spooler.raw_documents().size(), 1u);
  // "Label%20Printer" in the URI arrives at the spooler as "Label Printer".
  EXPECT_EQ(spooler.raw_documents()[0].printer, u"Label Printer");
  EXPECT_EQ(spooler.raw_documents()[0].name, u"Labels");
  EXPECT_EQ(spooler.raw_documents()[0].data(), to_vector("^XA^FO10,10^FDx^FS^XZ"));
  // 21 is the byte length of the document "^XA^FO10,10^FDx^FS^XZ".
  for (const char* line : {"IPP request attributes:", "  requesting-user-name: nameWithoutLanguage(\"tester\")",
                           "Printing job 'Labels' to printer 'Label Printer', 21 bytes of data",
                           "Using RAW mode for printing"}) {
    EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
  }
}

// Each case lists job attributes and the options line the handler is expected to log for them.
TEST_F(PrintJob, JobAttributesBecomeOptions) {
  struct Case {
    std::vector<std::pair<std::string, Value>> attributes;
    std::string options;
  } cases[] = {
      {{}, "copies=1, color=true, duplex=false, media=iso_a4_210x297mm, quality=normal"},
      {{{"copies", Value::integer(2)},
        {"print-color-mode", Value::keyword("monochrome")},
        {"sides", Value::keyword("two-sided-short-edge")},
        {"media", Value::keyword("na_letter_8.5x11in")},
        {"print-quality", Value::enumeration(5)}},
       "copies=2, color=false, duplex=true, media=na_letter_8.5x11in, quality=high"},
      {{{"print-color-mode", Value::keyword("Color")}, {"sides", Value::keyword("one-sided")},
        {"print-quality", Value::enumeration(3)}},
       "copies=1, color=false, duplex=false, media=iso_a4_210x297mm, quality=draft"},
      {{{"print-color-mode", Value::keyword("color")}, {"print-quality", Value::enumeration(7)}},
       "copies=1, color=true, duplex=false, media=iso_a4_210x297mm, quality=normal"},
      // 0 copies pass on as 0: the RAW path submits nothing and succeeds.
      {{{"copies", Value::integer(0)}, {"print-color-mode", Value::keyword("auto")}},
       "copies=0, color=false, duplex=false, media=iso_a4_210x297mm, quality=normal"},
      // Other syntaxes are ignored.
      {{{"copies", Value::enumeration(3)},
        {"media", Value::name("na_letter_8.5x11in")},
        {"print-color-mode", Value::name("monochrome")},
        {"print-quality", Value::integer(3)},
        {"sides", Value::text("two-sided-long-edge")}},
       "copies=1, color=true, duplex=false, media=iso_a4_210x297mm, quality=normal"},
  };
  // The log is cleared per case so a match can only come from that run.
  for (const auto& c : cases) {
    logs.clear();
    ASSERT_TRUE(run(request("Office", c.attributes, "raw")));
    EXPECT_TRUE(logs.contains("Print options: " + c.options)) << c.options << "\n" << logs.text();
  }
  // The count is the sum of copies over the cases: 2 for the first non-default case, 1 for each of
  // the four cases that keep or fall back to 1 copy, and none for the copies=0 case.
  EXPECT_EQ(spooler.raw_documents().size(), 2u + 1 + 1 + 1 + 1);
}

TEST_F(PrintJob, LaterGroupsOverrideAndJobNameNeedsAPlainName) {
  auto m = request("Office", {{"copies", Value::integer(3)}, {"job-name", Value::name_with_language("en", "x")}},
                   "raw");
  // The operation group, sent first, now says 2 copies while the later job group says 3; 3
  // documents show the later group won.
  m.groups[0].set("copies", Value::integer(2));
  ASSERT_TRUE(run(std::move(m)));
  EXPECT_EQ(spooler.raw_documents().size(), 3u);
  // The job-name has a language attached, so it is not taken; the name is generated as "Windows
  // Print Job " followed by eight digits, an underscore and six digits.
  const auto name = platform::from_utf16(*spooler.raw_documents()[0].name);
  EXPECT_TRUE(std::regex_match(*name, std::regex("Windows Print Job [0-9]{8}_[0-9]{6}"))) << *name;
}

TEST_F(PrintJob, RequestsThatCannotPrint) {
  // No operation group, or no printer-uri in the first one: an error value, no response.
  ipp::Message bare = ipp::Message::request(ipp::op::print_job, 1);
  bare.add_group(ipp::group_tag::job).set("printer-uri", Value::uri("ipp://localhost/printers/Office"));
  bare.data = to_vector("x");
  // Two messages that must fail before any response exists: one whose only group is a job group,
  // and one whose printer-uri was removed.
  for (auto& m : {bare, [] {
                    auto m = request("Office", {}, "x");
                    // Index 2 of the operation group is printer-uri, after charset and language.
                    m.groups[0].attributes.erase(m.groups[0].attributes.begin() + 2);
                    return m;
                  }()}) {
    auto result = run(m);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Missing printer-uri attribute");
  }

  struct Case {
    ipp::Message message;
    std::uint16_t status;
    const char* log;
  } cases[] = {
      {[] {
         auto m = request("Office", {}, "x");
         m.groups[0].set("printer-uri", Value::name("ipp://localhost/printers/Office"));
         return m;
       }(),
       ipp::status::client_error_bad_request, "Invalid printer-uri attribute type"},
      {request("Office", {}, ""), ipp::status::client_error_document_format_error, "Empty document data"},
  };
  // These do get a response, with an error status and only the operation group.
  for (auto& c : cases) {
    auto response = run(c.message);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, c.status);
    // 42 is the request helper's default id.
    EXPECT_EQ(response->request_id, 42);
    EXPECT_EQ(response->groups.size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Error, c.log));
  }
  // No case in this test may reach the spooler at all.
  EXPECT_TRUE(spooler.calls().empty());
}

TEST_F(PrintJob, PrintFailureIsAServerErrorWithItsText) {
  // "Missing" is not among the fixture's queues, so opening it fails.
  auto response = run(request("Missing", {}, "data"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->code, ipp::status::server_error_internal_error);
  ASSERT_EQ(response->groups.size(), 2u);
  EXPECT_EQ(response->groups[1].tag, ipp::group_tag::operation);
  ASSERT_EQ(response->groups[1].attributes.size(), 1u);
  // The spooler's error text is carried into status-message behind a "Failed to print: " prefix.
  EXPECT_EQ(response->groups[1].find("status-message")->value(),
            Value::text("Failed to print: Failed to open printer: Missing"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to print document: Failed to open printer: Missing"));

  // A printer-uri ending in "/" names the queue "" and is passed on as such.
  auto empty = run(request("", {}, "data"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->code, ipp::status::successful_ok);
  EXPECT_EQ(spooler.raw_documents().at(0).printer, u"");
}

// A one-page PDF of 288 by 432 points with a black rectangle, reused as data in most cases.
TEST_F(PrintJob, DocumentFormatAndPrinterNameChooseThePath) {
  const std::string pdf = testing::make_pdf({{288, 432, "0 0 0 rg 0 0 144 432 re f"}});
  auto png = encode_image(test::solid(4, 4, 0, 0, 0), ".png");
  ASSERT_TRUE(png);
  // The PNG bytes as text, so they can stand as document data, including under a PDF
  // document-format.
  const std::string png_text(png->begin(), png->end());
  auto format = [](const char* f) { return std::vector<std::pair<std::string, Value>>{{"document-format", Value::mime_media_type(f)}}; };
  struct Case {
    const char* printer;
    std::vector<std::pair<std::string, Value>> attributes;
    std::string data;
    const char* path;  // "raw", "gdi" or "zpl"
    bool in_operation_group = false;  // the attributes go into the operation group instead
  } cases[] = {
      {"Office", format("application/pdf"), pdf, "gdi"},
      {"Office", format("application/pdf"), png_text, "gdi"},  // GDI then finds a PNG
      {"Office", format("image/png"), png_text, "gdi"},
      {"Office", format("application/vnd.cups-raw"), pdf, "raw"},
      {"Office", format("application/octet-stream"), pdf, "raw"},
      {"Office", {{"document-format", Value::keyword("application/pdf")}}, pdf, "raw"},
      {"Office", {}, pdf, "raw"},
      {"Office", format("application/pdf"), pdf, "raw", true},  // only the job group is looked at
      {"ZDesigner GK420d", format("application/vnd.cups-raw"), pdf, "zpl"},
      {"ZDesigner GK420d", {}, pdf, "zpl"},
      {"ZDesigner GK420d", format("image/png"), png_text, "gdi"},
      {"ZDesigner GK420d", {}, "^XA^XZ", "raw"},
  };
  for (const auto& c : cases) {
    FakeSpooler fake;
    FakeGdi fake_gdi{fake};
    fake.add_queue(FakeQueue::named(platform::to_utf16(c.printer)));
    // When the attributes belong in the operation group, the job group is left out and they are
    // set on groups[0] instead.
    auto m = request(c.printer, c.in_operation_group ? decltype(c.attributes){} : c.attributes, c.data);
    if (c.in_operation_group) {
      for (const auto& [name, value] : c.attributes) m.groups[0].set(name, value);
    }
    auto response = print_job(std::move(m), {fake, fake_gdi});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->code, ipp::status::successful_ok) << c.printer << " " << c.path << "\n" << logs.text();
    const std::string path = c.path;
    // CreateDCW counts GDI rendering: exactly one call on the GDI path, none otherwise.
    EXPECT_EQ(fake.count("CreateDCW"), path == "gdi" ? 1u : 0u) << c.printer << " " << c.path;
    ASSERT_EQ(fake.raw_documents().size(), path == "gdi" ? 0u : 1u) << c.printer << " " << c.path;
    if (path != "gdi") {
      const auto data = fake.raw_documents()[0].data();
      const std::string sent(data.begin(), data.end());
      if (path == "zpl") {
        EXPECT_TRUE(sent.starts_with("^XA^MMT^PW812^LL1218^LS0^FO0,0^GFA,124236,124236,102,"));
      } else {
        // Raw printing sends the document bytes untouched.
        EXPECT_EQ(sent, c.data);
      }
    }
  }
  EXPECT_TRUE(logs.contains("RAW format detected (e.g., ZPL), using RAW printing mode"));
  EXPECT_TRUE(logs.contains("Detected Zebra printer and PDF document, using PDF to ZPL conversion"));
  EXPECT_TRUE(logs.contains("Using GDI mode for printing"));
}

TEST(ZebraPrinter, NameTest) {
  struct Case {
    const char* name;
    bool zebra;
  } cases[] = {{"Zebra ZT410", true}, {"ZEBRA", true},        {"ZDesigner GK420d", true}, {"my-ZPL-queue", true},
               {"Lazdrive", true},    {"Office", false},      {"Zebr", false},            {"Z D", false},
               {"ＺＤ", false},       {"\xC3\x9C" "ZPL", true}, {"", false}};
  // The cases show a case-insensitive match on the ASCII text "zebra", "zd" or "zpl" anywhere in
  // the name: "Lazdrive" matches through "zd", while "Zebr", "Z D" and the full-width letters do
  // not.
  for (const auto& c : cases) EXPECT_EQ(is_zebra_printer(c.name), c.zebra) << c.name;
  EXPECT_EQ(printer_name_from_uri("ipp://localhost/printers/A%20B"), "A B");
  // Percent escapes are decoded after the name is taken from the path, so "%2F" yields a "/"
  // inside the name rather than a split.
  EXPECT_EQ(printer_name_from_uri("ipp://localhost/printers/Front%20desk%20%232%2F100%25"), "Front desk #2/100%");
  // A text with no "/" is returned whole.
  EXPECT_EQ(printer_name_from_uri("noslash"), "noslash");
  EXPECT_EQ(printer_name_from_uri("ipp://localhost/printers/"), "");
}

// A spooler whose open throws, as a fault deep inside a path would.
class ThrowingSpooler : public FakeSpooler {
 public:
  // Every open_printer call throws instead of returning false.
  bool open_printer(std::u16string_view, platform::PrinterHandle*) override { throw std::runtime_error("boom"); }
};

// The exception escapes the spooler and must be caught inside print_job, which turns it into a
// response.
TEST(PrintJobGuard, FaultsBecomeAnInternalError) {
  ThrowingSpooler spooler;
  FakeGdi gdi{spooler};
  testing::LogCapture logs;
  auto response = print_job(request("Office", {}, "x", 99), {spooler, gdi});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->code, ipp::status::server_error_internal_error);
  EXPECT_EQ(response->request_id, 99);
  EXPECT_EQ(response->version_major, 2);
  ASSERT_EQ(response->groups.size(), 1u);
  // A single group with two attributes, and no status-message group like the one a print failure
  // gets.
  EXPECT_EQ(response->groups[0].attributes.size(), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Panic occurred in print_job"));
}

}  // namespace
}  // namespace zembrit::winprint
