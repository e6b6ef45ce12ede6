#include "winprint/gdi_print.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/testing/fake_gdi.h"
#include "platform/testing/fake_spooler.h"
#include "platform/paper_table.h"
#include "platform/win32_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "winprint/image.h"
#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

using platform::FakeQueue;
using platform::FakeGdi;
using platform::FakeSpooler;
using test::bytes;
using Calls = std::vector<std::string>;

TEST(GdiDevmode, PaperQualityColourAndDuplex) {
  constexpr std::uint32_t kBase = 7426, kSize = platform::kDmPaperWidth | platform::kDmPaperLength;
  struct Case {
    const char* media;
    std::int16_t paper;
    std::int16_t width, length;
    std::uint32_t fields;
  } cases[] = {
      {"na_letter_8.5x11in", 1, 0, 0, kBase},
      {"iso_a4_210x297mm", 9, 0, 0, kBase},
      {"A4", 9, 0, 0, kBase},  // no size in the name: A4, as the page geometry
      // The paper the page is laid out on, not A4 (paper_request):
      {"na_legal_8.5x14in", 5, 0, 0, kBase},
      {"iso_a5_148x210mm", 11, 0, 0, kBase},
      {"na_ledger_11x17in", 3, 0, 0, kBase},  // 279.4 x 431.8: Tabloid's size
      {"100x150", 256, 1000, 1500, kBase | kSize},
      {"Custom.4x6in", 256, 1016, 1524, kBase | kSize},
      {"Custom.label", 256, 0, 0, kBase},
  };
  for (const auto& c : cases) {
    PrintOptions options;
    options.media_size = c.media;
    options.copies = 7;
    const platform::DevMode mode = gdi_devmode(options);
    EXPECT_EQ(mode.dmPaperSize, c.paper) << c.media;
    EXPECT_EQ(mode.dmPaperWidth, c.width) << c.media;
    EXPECT_EQ(mode.dmPaperLength, c.length) << c.media;
    EXPECT_EQ(mode.dmFields, c.fields) << c.media;
    EXPECT_EQ(mode.dmSize, 220);
    EXPECT_EQ(mode.dmCopies, 1);
    EXPECT_EQ(mode.dmOrientation, 0);
    EXPECT_EQ(mode.dmCollate, 0);
  }
  struct Quality {
    const char* text;
    float dpi;
    std::int16_t devmode;
  } qualities[] = {{"high", 600, -4}, {"draft", 200, -1}, {"normal", 300, -3}, {"High", 300, -3}, {"", 300, -3}};
  for (const auto& q : qualities) {
    EXPECT_EQ(render_dpi(q.text), q.dpi) << q.text;
    PrintOptions options;
    options.quality = q.text;
    EXPECT_EQ(gdi_devmode(options).dmPrintQuality, q.devmode) << q.text;
  }
  PrintOptions options;
  options.color = true;
  options.duplex = true;
  EXPECT_EQ(gdi_devmode(options).dmColor, 2);
  EXPECT_EQ(gdi_devmode(options).dmDuplex, 2);
  options.color = false;
  options.duplex = false;
  EXPECT_EQ(gdi_devmode(options).dmColor, 1);
  EXPECT_EQ(gdi_devmode(options).dmDuplex, 1);
}

TEST(FitToPage, ScalesKeepsAspectAndCentres) {
  struct Case {
    std::uint32_t w, h;
    int page_w, page_h;
    Placement expected;
  } cases[] = {
      {1000, 500, 4960, 7015, {25, 2280, 4910, 2455}},  // wider: full width
      {500, 1000, 1000, 1000, {252, 5, 495, 990}},     // taller: full height
      {2480, 3507, 2480, 3507, {12, 18, 2455, 3471}},   // same aspect
      {100, 100, 100, 100, {0, 0, 99, 99}},             // the spare pixel goes right / bottom
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_to_page(c.w, c.h, c.page_w, c.page_h), c.expected) << c.w << "x" << c.h;
  }
}

// A queue that prints Letter, Legal and A4 at 300 dpi.
FakeQueue office_queue() {
  FakeQueue q = FakeQueue::named(u"Office");
  q.caps.paper_ids = {platform::kDmPaperLetter, platform::kDmPaperLegal, platform::kDmPaperA4};
  return q;
}

class GdiPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_built_pdfium();
    spooler.add_queue(office_queue());
  }
  void TearDown() override {
    for (const char* name : {"FAKE_PDFIUM_PAGES", "FAKE_PDFIUM_FAIL_PAGE", "FAKE_PDFIUM_TRACE"}) ::unsetenv(name);
  }
  // Renders through the stand-in PDFium: every page 72 x 72 points, filled with B = page index.
  static void use_fake_pdfium(int pages, const std::string& library = "fake_pdfium") {
    const auto path = testing::build_dir() / "tests" / "fake_pdfium" / ("lib" + library + ".so");
    ::setenv("ZEMBRIT_PDFIUM_PATH", path.c_str(), 1);
    ::setenv("FAKE_PDFIUM_PAGES", std::to_string(pages).c_str(), 1);
  }
  Result<void> print(std::span<const std::uint8_t> data, PrintOptions options = {}) {
    return print_gdi(gdi, "Office", data, "Report", options);
  }
  // The blue byte of the first pixel of each drawn page (R, G, B, A): the fake renderer's page index.
  std::vector<int> drawn_pages() const {
    std::vector<int> pages;
    for (const auto& page : gdi.documents().at(0).pages) pages.push_back(page.at(0).bits.at(2));
    return pages;
  }
  FakeSpooler spooler;
  FakeGdi gdi{spooler};
  testing::LogCapture logs;
};

TEST_F(GdiPrint, ImageIsOnePageFittedAndCentred) {
  // 300 x 200 picture, red top-left pixel, on A4 at 300 dpi: 2480 x 3507 pixels.
  pdf::PageImage picture = test::solid(300, 200, 10, 20, 30, 255);
  picture.pixels[0] = 250;
  auto png = encode_image(picture, ".png");
  ASSERT_TRUE(png);
  PrintOptions options;
  options.media_size = "iso_a4_210x297mm";
  ASSERT_TRUE(print(*png, options)) << logs.text();

  Calls expected = {"CreateDCW", "ResetDCW"};
  expected.insert(expected.end(), 8, "GetDeviceCaps");
  expected.insert(expected.end(), {"StartDocW", "StartPage", "StretchDIBits", "EndPage", "EndDoc", "DeleteDC"});
  EXPECT_EQ(spooler.call_names(), expected);
  EXPECT_EQ(gdi.open_device_contexts(), 0u);

  ASSERT_EQ(gdi.documents().size(), 1u);
  const auto& doc = gdi.documents()[0];
  EXPECT_EQ(doc.name, u"Report");
  EXPECT_TRUE(doc.ended);
  ASSERT_EQ(doc.pages.size(), 1u);
  ASSERT_EQ(doc.pages[0].size(), 1u);
  const auto& draw = doc.pages[0][0];
  // fit width 2480, height 2480 / 1.5 = 1653; x 0.99: 2455 x 1636, centred.
  EXPECT_EQ(std::tuple(draw.x_dest, draw.y_dest, draw.dest_width, draw.dest_height), std::tuple(12, 935, 2455, 1636));
  EXPECT_EQ(std::tuple(draw.x_src, draw.y_src, draw.src_width, draw.src_height), std::tuple(0, 0, 300, 200));
  EXPECT_EQ(draw.info.bmiHeader.biWidth, 300);
  EXPECT_EQ(draw.info.bmiHeader.biHeight, -200);
  EXPECT_EQ(draw.info.bmiHeader.biBitCount, 32);
  EXPECT_EQ(draw.info.bmiHeader.biPlanes, 1);
  // R, G, B, A pixels as they are, described by colour masks.
  EXPECT_EQ(draw.info.bmiHeader.biCompression, platform::kBiBitfields);
  EXPECT_EQ((std::array<std::uint32_t, 3>{draw.info.bmiColors[0], draw.info.bmiColors[1], draw.info.bmiColors[2]}),
            (std::array<std::uint32_t, 3>{0xFF, 0xFF00, 0xFF0000}));
  EXPECT_EQ(draw.usage, platform::kDibRgbColors);
  EXPECT_EQ(draw.rop, platform::kSrcCopy);
  ASSERT_EQ(draw.bits.size(), 300u * 200 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(draw.bits.begin(), draw.bits.begin() + 8)),
            (std::vector<std::uint8_t>{250, 20, 30, 255, 10, 20, 30, 255}));

  for (const char* line :
       {"Document is PDF: false", "Loading non-PDF document as image", "Processing 1 image(s) for printing",
        "Using paper size: 9", "Printer resolution: 300x300 DPI",
        "Using actual paper dimensions: 210x297 mm = 2480x3507 pixels",
        "Scaling image to: 2455x1636 pixels, position: (12, 935)", "Print job submitted successfully",
        "Cleaning up device context"}) {
    EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
  }
}

TEST_F(GdiPrint, PaperSettingsAreLoggedInOrderWithTheNamedSize) {
  auto png = encode_image(test::solid(4, 4, 0, 0, 0), ".png");
  ASSERT_TRUE(png);
  struct Case {
    const char* media;
    std::vector<std::string> lines;  // from "Configuring printer settings" to "Using paper size: {}"
  } cases[] = {
      {"Custom.4x6in",
       {"Using custom paper size for: Custom.4x6in", "Found CUPS format paper size: 4x6in",
        "Custom paper dimensions: 101.6x152.4 mm", "Using paper size: 256"}},
      // The dimensions as the name gives them, not as tenths of a millimetre.
      {"Custom.100.55x50.05mm",
       {"Using custom paper size for: Custom.100.55x50.05mm", "Found CUPS format paper size: 100.55x50.05mm",
        "Custom paper dimensions: 100.55x50.05 mm", "Using paper size: 256"}},
      {"Custom.label",
       {"Using custom paper size for: Custom.label",
        "Could not extract dimensions from custom media name, using default size", "Using paper size: 256"}},
      {"100x150",
       {"Found simple format paper size: 100x150mm",
        "No Windows paper has the size of 100x150, using a user-defined size of 100x150 mm", "Using paper size: 256"}},
      {"na_legal_8.5x14in", {"Found CUPS format paper size: 8.5x14in", "Using paper size: 5"}},
  };
  for (const auto& c : cases) {
    logs.clear();
    PrintOptions options;
    options.media_size = c.media;
    ASSERT_TRUE(print(*png, options)) << c.media;
    const auto messages = logs.messages();
    const auto from = std::find(messages.begin(), messages.end(), "Configuring printer settings");
    const auto to = std::find_if(from, messages.end(), [](const std::string& m) { return m.starts_with("Using paper size: "); });
    ASSERT_NE(to, messages.end()) << c.media << "\n" << logs.text();
    EXPECT_EQ(std::vector<std::string>(from + 1, to + 1), c.lines) << c.media;
  }
}

// Pages the fake library has rendered, by its trace file.
size_t renders_in(const std::filesystem::path& trace) {
  const std::string calls = testing::read_file(trace);
  size_t n = 0;
  for (size_t at = calls.find("FPDF_RenderPageBitmap"); at != std::string::npos;
       at = calls.find("FPDF_RenderPageBitmap", at + 1))
    ++n;
  return n;
}

TEST_F(GdiPrint, PdfCopiesAreCollatedAndRenderedPageByPage) {
  const testing::TempDir dir;
  const auto trace = dir / "trace";
  use_fake_pdfium(3);
  ::setenv("FAKE_PDFIUM_TRACE", trace.c_str(), 1);
  PrintOptions options;
  options.copies = 2;
  ASSERT_TRUE(print(bytes("%PDF-1.7 three pages"), options)) << logs.text();
  EXPECT_EQ(drawn_pages(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(spooler.count("StartDocW"), 1u);
  EXPECT_EQ(logs.count("Starting copy"), 1u);
  EXPECT_TRUE(logs.contains("Starting copy 2 of 2"));
  EXPECT_TRUE(logs.contains("Processing page 3 of 3"));
  // Every page is rendered again for the second copy, the first one too: two page images at most.
  const size_t renders = renders_in(trace);
  EXPECT_EQ(renders, 6u);
}

// A GDI whose first EndPage (the first page being sent), or its StartDocW (the job being
// started), waits until the renderer has drawn `renders` pages: those pages render meanwhile.
class SendingGdi : public FakeGdi {
 public:
  enum class Waits { first_end_page, start_doc, nothing };
  SendingGdi(FakeSpooler& spooler, std::filesystem::path trace, size_t renders, Waits waits = Waits::first_end_page)
      : FakeGdi(spooler), trace_(std::move(trace)), renders_(renders), waits_(waits) {}
  int start_doc(platform::DeviceContext dc, const platform::DocInfo& doc) override {
    if (waits_ == Waits::start_doc) wait_for_renders();
    return FakeGdi::start_doc(dc, doc);
  }
  int end_page(platform::DeviceContext dc) override {
    if (++pages_ == 1) {
      if (waits_ == Waits::first_end_page) wait_for_renders();
      renders_at_first_end_page = renders_in(trace_);
    }
    return FakeGdi::end_page(dc);
  }
  bool rendered_ahead = false;
  size_t renders_at_first_end_page = 0;

 private:
  void wait_for_renders() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(rendered_ahead = renders_in(trace_) >= renders_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the trace file for the condition
    }
  }
  std::filesystem::path trace_;
  size_t renders_;
  Waits waits_;
  int pages_ = 0;
};

// Pages of a PDF are drawn in their turn on the printing thread: the next is not drawn before the
// one before has been sent, so each band is drawn and read by one processor.
TEST_F(GdiPrint, EachPageRendersInItsTurnAndTheLogKeepsItsOrder) {
  const testing::TempDir dir;
  const auto trace = dir / "trace";
  use_fake_pdfium(3);
  ::setenv("FAKE_PDFIUM_TRACE", trace.c_str(), 1);
  SendingGdi sending{spooler, trace, 2, SendingGdi::Waits::nothing};
  ASSERT_TRUE(print_gdi(sending, "Office", bytes("%PDF-1.7 three pages"), "Report", PrintOptions{})) << logs.text();
  EXPECT_EQ(sending.renders_at_first_end_page, 1u);
  EXPECT_EQ(renders_in(trace), 3u);
  std::vector<int> drawn;
  for (const auto& page : sending.documents().at(0).pages) drawn.push_back(page.at(0).bits.at(2));
  EXPECT_EQ(drawn, (std::vector<int>{0, 1, 2}));

  Calls expected = {"CreateDCW", "ResetDCW"};
  expected.insert(expected.end(), 8, "GetDeviceCaps");
  expected.push_back("StartDocW");
  for (int p = 0; p < 3; ++p) expected.insert(expected.end(), {"StartPage", "StretchDIBits", "EndPage"});
  expected.insert(expected.end(), {"EndDoc", "DeleteDC"});
  EXPECT_EQ(spooler.call_names(), expected);

  // Each page's rendering is logged just before it is sent, as if rendered in its turn.
  std::vector<std::string> order;
  for (const auto& r : logs.records()) {
    const bool pdf = r.target == "zembrit::pdf";
    if (r.message.starts_with("Processing page") || r.message.starts_with("Starting page") ||
        r.message.starts_with("Ending page") || (pdf && r.message.starts_with("Closing PDF page"))) {
      order.push_back((pdf ? "pdf: " : "") + r.message);
    }
  }
  std::vector<std::string> want;
  for (int p = 1; p <= 3; ++p) {
    const std::string n = std::to_string(p);
    want.insert(want.end(), {"pdf: Processing page " + n + " of 3", "pdf: Closing PDF page",
                             "Processing page " + n + " of 3", "Starting page " + n, "Ending page " + n});
  }
  EXPECT_EQ(order, want) << logs.text();
}

TEST_F(GdiPrint, AnOnlyPageRendersOnceWhileTheJobStarts) {
  const testing::TempDir dir;
  const auto trace = dir / "trace";
  use_fake_pdfium(1);
  ::setenv("FAKE_PDFIUM_TRACE", trace.c_str(), 1);
  SendingGdi sending{spooler, trace, 1, SendingGdi::Waits::start_doc};
  PrintOptions options;
  options.copies = 3;
  ASSERT_TRUE(print_gdi(sending, "Office", bytes("%PDF-1.7 one page"), "Card", options)) << logs.text();
  EXPECT_TRUE(sending.rendered_ahead);
  std::vector<int> drawn;
  for (const auto& page : sending.documents().at(0).pages) drawn.push_back(page.at(0).bits.at(2));
  EXPECT_EQ(drawn, (std::vector<int>{0, 0, 0}));
  const size_t renders = renders_in(trace);
  EXPECT_EQ(renders, 1u);  // drawn once for every copy
}

TEST_F(GdiPrint, ZeroCopiesStartAndEndAnEmptyDocument) {
  use_fake_pdfium(2);
  PrintOptions options;
  options.copies = 0;
  auto printed = print(bytes("%PDF-1.7"), options);
  ASSERT_TRUE(printed) << printed.error().message << logs.text();
  EXPECT_EQ(spooler.count("StartPage"), 0u);
  ASSERT_EQ(gdi.documents().size(), 1u);
  EXPECT_TRUE(gdi.documents()[0].ended);
  EXPECT_TRUE(gdi.documents()[0].pages.empty());
  EXPECT_TRUE(logs.contains("Print job submitted successfully"));
}

TEST_F(GdiPrint, PagesThatFailAreLeftOut) {
  use_fake_pdfium(3);
  ::setenv("FAKE_PDFIUM_FAIL_PAGE", "2", 1);
  PrintOptions options;
  options.copies = 2;
  ASSERT_TRUE(print(bytes("%PDF-1.7"), options));
  EXPECT_EQ(drawn_pages(), (std::vector<int>{0, 2, 0, 2}));

  // Nothing renders: no device context at all.
  spooler.clear_calls();
  use_fake_pdfium(1);
  ::setenv("FAKE_PDFIUM_FAIL_PAGE", "1", 1);
  auto none = print(bytes("%PDF-1.7"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No images to print");
  EXPECT_EQ(spooler.count("CreateDCW"), 0u);
}

TEST_F(GdiPrint, RealPdfPageFillsTheRequestedPaper) {
  // A Legal page printed on Legal paper: the printer is asked for Legal (5), and the page
  // is laid out on 215.9 x 355.6 mm.
  const std::string pdf = testing::make_pdf({{612, 1008, "0 0 1 rg 0 0 612 1008 re f"}});
  PrintOptions options;
  options.media_size = "na_legal_8.5x14in";
  ASSERT_TRUE(print(bytes(pdf), options)) << logs.text();
  EXPECT_EQ(gdi.documents().at(0).settings.dmPaperSize, platform::kDmPaperLegal);
  EXPECT_TRUE(logs.contains("Using paper size: 5"));
  EXPECT_TRUE(logs.contains("Using actual paper dimensions: 215.9x355.6 mm = 2550x4200 pixels")) << logs.text();
  // 612 x 1008 pt at 300 dpi: a 2549 x 4199 image (truncated), fitted to 2549 x 4200 then x 0.99;
  // the page is drawn straight at that size, opaque, R, G, B in rows padded to 4 bytes, band by
  // band from the top: each band 1:1 at its rows of the placed page.
  EXPECT_TRUE(logs.contains("Page 1 image dimensions: 2549x4199 pixels")) << logs.text();
  const auto& draws = gdi.documents()[0].pages.at(0);
  ASSERT_GT(draws.size(), 10u);
  int next_row = 21;
  std::size_t bytes = 0;
  for (const auto& draw : draws) {
    EXPECT_EQ(std::tuple(draw.x_dest, draw.y_dest, draw.dest_width), std::tuple(13, next_row, 2523));
    EXPECT_EQ(std::tuple(draw.src_width, draw.src_height), std::tuple(2523, draw.dest_height));
    EXPECT_LE(draw.bits.size(), std::size_t{2} << 20);
    EXPECT_EQ(draw.info.bmiHeader.biBitCount, 24);
    EXPECT_EQ(draw.info.bmiHeader.biCompression, platform::kBiBitfields);
    EXPECT_EQ(draw.info.bmiColors[2], 0xFF0000u);  // blue is the third byte
    EXPECT_EQ((std::vector<std::uint8_t>(draw.bits.begin(), draw.bits.begin() + 3)),
              (std::vector<std::uint8_t>{0, 0, 255}));
    next_row += draw.dest_height;
    bytes += draw.bits.size();
  }
  EXPECT_EQ(next_row, 21 + 4158);
  EXPECT_EQ(bytes, std::size_t{7572} * 4158);
}

TEST_F(GdiPrint, AOnePagePdfIsRenderedOnceForAllCopies) {
  const testing::TempDir dir;
  const auto trace = dir / "trace";
  use_fake_pdfium(1);
  ::setenv("FAKE_PDFIUM_TRACE", trace.c_str(), 1);
  PrintOptions options;
  options.copies = 3;
  ASSERT_TRUE(print(bytes("%PDF-1.7 one page"), options)) << logs.text();
  EXPECT_EQ(drawn_pages(), (std::vector<int>{0, 0, 0}));
  const size_t renders = renders_in(trace);
  EXPECT_EQ(renders, 1u);
  EXPECT_EQ(logs.count("Processing page 1 of 1"), 4u);  // the renderer's once, the printing's three times
}

TEST_F(GdiPrint, CopiesTheQueueMakesAreLeftToItAndEachPageIsDrawnOnce) {
  // A queue that makes copies gets them in the DEVMODE (dmCopies, dmCollate) and each page once;
  // one that makes too few, or cannot collate the collated copies of several pages, gets the
  // pages again for each copy, collated.
  const struct {
    const char* name;
    int max_copies;
    bool collates;
    bool collate;  // as the job asks
    int pages;
    std::vector<int> drawn;
    int dm_copies, dm_collate;
  } cases[] = {
      {"collated by the queue", 9999, true, true, 3, {0, 1, 2}, 2, platform::kDmCollateTrue},
      {"uncollated by the queue", 9999, false, false, 3, {0, 1, 2}, 2, platform::kDmCollateFalse},
      {"one page, the queue cannot collate", 9999, false, true, 1, {0}, 2, platform::kDmCollateFalse},
      {"collated, the queue cannot collate", 9999, false, true, 3, {0, 1, 2, 0, 1, 2}, 1, platform::kDmCollateTrue},
      {"the queue makes no copies", 1, true, true, 3, {0, 1, 2, 0, 1, 2}, 1, platform::kDmCollateTrue},
  };
  for (const auto& c : cases) {
    FakeSpooler copies_spooler;
    FakeQueue queue = office_queue();
    queue.caps.max_copies = c.max_copies;
    queue.caps.collate = c.collates;
    copies_spooler.add_queue(queue);
    FakeGdi copies_gdi{copies_spooler};
    use_fake_pdfium(c.pages);
    PrintOptions options;
    options.copies = 2;
    options.collate = c.collate;
    ASSERT_TRUE(print_gdi(copies_gdi, "Office", bytes("%PDF-1.7 pages"), "Report", options)) << c.name << logs.text();
    ASSERT_EQ(copies_gdi.documents().size(), 1u) << c.name;
    const auto& doc = copies_gdi.documents()[0];
    std::vector<int> drawn;
    for (const auto& page : doc.pages) drawn.push_back(page.at(0).bits.at(2));
    EXPECT_EQ(drawn, c.drawn) << c.name;
    EXPECT_EQ(doc.settings.dmCopies, c.dm_copies) << c.name;
    EXPECT_EQ(doc.settings.dmCollate, c.dm_collate) << c.name;
  }
}

TEST_F(GdiPrint, DocumentErrorsCreateNoDeviceContext) {
  struct Case {
    std::string data;
    std::string library;  // stand-in PDFium, or the real one when empty
    std::string error;
  } cases[] = {
      {"ab", "", "Failed to load image data: The image format could not be determined"},
      {"%PDF-1.4 broken", "", "Failed to load PDF document"},
      {"%PDF-1.4", "fake_pdfium_missing_0",
       "PDFium library is not available, cannot process PDF. Please ensure pdfium.dll is available in the system "
       "or specify location with ZEMBRIT_PDFIUM_PATH environment variable."},
  };
  for (const auto& c : cases) {
    if (c.library.empty()) {
      test::use_built_pdfium();
    } else {
      use_fake_pdfium(1, c.library);
    }
    spooler.clear_calls();
    auto result = print(bytes(c.data));
    ASSERT_FALSE(result) << c.data;
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_TRUE(spooler.calls().empty()) << c.data;
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to convert PDF to images: Failed to load PDF document"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "PDFium library is not available, cannot process PDF"));
}

TEST_F(GdiPrint, DeviceFailuresEndWhatWasStarted) {
  const std::string denied = platform::SystemError::from_win32(platform::kErrorAccessDenied).debug();
  struct Case {
    const char* function;
    int nth;
    std::optional<std::int64_t> result;
    std::string error;
    std::vector<std::string> tail;  // the calls after the failing one
    size_t pages;                   // pages left in the ended document
  } cases[] = {
      {"CreateDCW", 1, {}, "Failed to create printer device context", {}, 0},
      {"ResetDCW", 1, {}, "Failed to set device context properties: " + denied, {"DeleteDC"}, 0},
      {"StartDocW", 1, 0, "Failed to start print job", {"DeleteDC"}, 0},
      {"StartPage", 2, {}, "Failed to start page", {"EndDoc", "DeleteDC"}, 1},
      {"StretchDIBits", 3, 0, "Failed to draw image for page 3", {"EndPage", "EndDoc", "DeleteDC"}, 3},
      {"EndDoc", 1, 0, "Failed to finish print job", {"DeleteDC"}, 3},
  };
  use_fake_pdfium(3);
  for (const auto& c : cases) {
    FakeSpooler fake;
    FakeGdi fake_gdi{fake};
    fake.add_queue(office_queue());
    fake.fail(c.function, platform::kErrorAccessDenied, c.nth, c.result);
    auto result = print_gdi(fake_gdi, "Office", bytes("%PDF-1.7"), "Report", PrintOptions{});
    ASSERT_FALSE(result) << c.function;
    EXPECT_EQ(result.error().message, c.error);
    auto names = fake.call_names();
    const auto failing = std::find(names.rbegin(), names.rend(), c.function).base();
    EXPECT_EQ(std::vector<std::string>(failing, names.end()), c.tail) << c.function;
    EXPECT_EQ(fake_gdi.open_device_contexts(), 0u);
    if (!fake_gdi.documents().empty()) {
      // A failed EndDoc leaves its document unfinished; every other failure ends it.
      EXPECT_EQ(fake_gdi.documents()[0].ended, std::string_view(c.function) != "EndDoc");
      EXPECT_EQ(fake_gdi.documents()[0].pages.size(), c.pages) << c.function;
    }
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "ResetDCW failed: " + denied));
  EXPECT_TRUE(logs.contains(log::Level::Error, "StretchDIBits failed for page 3"));

  auto nul = print_gdi(gdi, std::string_view("Off\0ice", 7), bytes("%PDF-1.7"), "Report", PrintOptions{});
  ASSERT_FALSE(nul);
  EXPECT_EQ(spooler.count("CreateDCW"), 0u);
}

}  // namespace
}  // namespace zembrit::winprint
