/*
 * Tests PDF page rendering against a real PDFium library, and against fake builds of it that trace
 * their calls, fail chosen pages or lack one function. Most tests build a PDF with make_pdf and
 * render it in one of two ways. render_pdf_to_images renders every page and leaves out pages that
 * fail. A PageRenderer renders one page at a time, whole or band by band. The tests check pixel
 * sizes derived from dpi and paper aspect, compare pixels with mutool draw, and check error
 * messages, log lines and the order in which resources are released. The library is chosen through
 * ZEMBRIT_PDFIUM_PATH, which the fixture sets before each test and clears after it.
 */
#include "pdf/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <tuple>
#include <vector>

#include "pdf/number_text.h"
#include "pdf/testing/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_dir.h"

namespace zembrit::pdf {
namespace {

using testing::LogCapture;
using testing::PdfPageSpec;

// Path of the real PDFium build that most tests render with.
std::filesystem::path real_library() { return testing::build_dir() / "lib" / "libpdfium.so"; }
// Path of a fake library build; the name picks a variant, such as fake_pdfium_missing_N, which
// lacks function N.
std::filesystem::path fake_library(const std::string& name = "fake_pdfium") {
  return testing::build_dir() / "tests" / "fake_pdfium" / ("lib" + name + ".so");
}

// Points ZEMBRIT_PDFIUM_PATH at a library for the test's duration.
class RenderTest : public ::testing::Test {
 protected:
  // Overwrites any earlier value, so a test can switch libraries partway through, as the
  // missing-function test does once per function.
  void use_library(const std::filesystem::path& path) {
    ::setenv("ZEMBRIT_PDFIUM_PATH", path.c_str(), 1);
  }
  // Every test starts on the real library; fake-library tests switch away from it explicitly.
  void SetUp() override { use_library(real_library()); }
  // Clears the library path and the fake's settings so that a page-failure or trace setting cannot
  // leak into later tests in the same process.
  void TearDown() override {
    ::unsetenv("ZEMBRIT_PDFIUM_PATH");
    ::unsetenv("FAKE_PDFIUM_FAIL_PAGE");
    ::unsetenv("FAKE_PDFIUM_TRACE");
  }
  // A fresh temporary folder per test, used for PDF files handed to mutool, for trace files and as
  // the child process's working folder.
  testing::TempDir dir_{"pdf-render"};
};

// A content stream with a filled red rectangle, a stroked line and the word Hello in font F1,
// giving both vector and text content to compare.
const std::string kDrawing =
    "1 0 0 rg 10 10 60 80 re f\n"
    "0 0.5 1 RG 4 w 20 150 m 130 200 l S\n"
    "0 g BT /F1 24 Tf 15 120 Td (Hello) Tj ET\n";

// One expected pixel size: page size in points, dpi, paper size in millimetres, and the resulting
// image width and height.
struct SizeCase {
  const char* name;
  double width_pt, height_pt;
  float dpi, target_width_mm, target_height_mm;
  std::uint32_t width, height;
};

// Width is points × dpi / 72 computed in single precision and truncated, so 612 × 300/72 gives
// 2549, not 2550. Height is then set to width × paper aspect when the aspects differ. For example,
// 2549 × 297/210 gives 3605. In the other three cases the scaled aspect is already close enough,
// and the scaled height of 3507, 3299 or 1217 is kept.
TEST_F(RenderTest, PageSizeFollowsDpiAndPaperAspect) {
  const SizeCase cases[] = {
      {"letter on A4 is stretched", 612, 792, 300, 210, 297, 2549, 3605},
      {"A4 on A4 keeps its size", 595.276, 841.89, 300, 210, 297, 2480, 3507},
      {"letter on letter truncates", 612, 792, 300, 215.9f, 279.4f, 2549, 3299},
      {"4x6 label at 203 dpi", 288, 432, 203, 101.6f, 152.4f, 811, 1217},
  };
  // The last check confirms four bytes per pixel with no row padding in the default layout.
  for (const auto& c : cases) {
    const std::string pdf = testing::make_pdf({{c.width_pt, c.height_pt, kDrawing}});
    auto images = render_pdf_to_images(pdf, c.dpi, c.target_width_mm, c.target_height_mm);
    ASSERT_TRUE(images) << c.name << ": " << images.error().message;
    ASSERT_EQ(images->size(), 1u) << c.name;
    EXPECT_EQ((*images)[0].width, c.width) << c.name;
    EXPECT_EQ((*images)[0].height, c.height) << c.name;
    EXPECT_EQ((*images)[0].pixels.size(), std::size_t{c.width} * c.height * 4) << c.name;
  }
}

// Largest channel difference and the share of pixels differing by more than `tolerance`.
struct Difference {
  // Largest difference over the R, G and B channels, taken over all pixels.
  int max = 0;
  // Fraction, from 0 to 1, of pixels whose worst channel differs by more than the tolerance.
  double share_over = 0;
};
// Walks the image as packed 4-byte pixels and the reference as packed 3-byte RGB, comparing only
// the first three channels. The image's alpha is checked separately by the caller. The reference
// is assumed to have the same width and height.
Difference compare(const PageImage& image, const testing::Picture& reference, int tolerance) {
  Difference d;
  std::size_t over = 0;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(image.pixels[i * 4 + c] - reference.pixels[i * 3 + c]));
    }
    d.max = std::max(d.max, worst);
    if (worst > tolerance) ++over;
  }
  d.share_over = static_cast<double>(over) / static_cast<double>(pixels);
  return d;
}

// Compares each page with mutool draw output at 144 dpi. For the rotated page, 144×216 points
// turned by 90° become 432×288 pixels, which already matches the 150×100 mm paper. The last case
// stretches 288×432 onto square paper, so mutool is forced to 288×288 with -w -h -f.
TEST_F(RenderTest, PixelsMatchMutoolDraw) {
  struct Case {
    const char* name;
    PdfPageSpec page;
    float target_width_mm, target_height_mm;
    std::string mutool_args;
  };
  const Case cases[] = {
      {"plain page", {144, 216, kDrawing}, 100, 150, "-r 144"},
      {"text and vector letter page", {612, 792, testing::text_and_vector_content(612, 792, 3)},
       215.9f, 279.4f, "-r 144"},
      {"rotated page", {144, 216, kDrawing, 90}, 150, 100, "-r 144"},
      {"crop box", {144, 216, kDrawing, 0, std::array<double, 4>{0, 36, 144, 180}}, 100, 100,
       "-r 144"},
      {"stretched to the paper", {144, 216, kDrawing}, 100, 100, "-w 288 -h 288 -f"},
  };
  // The PDF is both written to disk for mutool and passed in memory to the renderer, so both see
  // the same bytes.
  for (const auto& c : cases) {
    const auto file = dir_ / "page.pdf";
    const std::string pdf = testing::make_pdf({c.page});
    testing::write_file(file, pdf);
    auto images = render_pdf_to_images(pdf, 144, c.target_width_mm, c.target_height_mm);
    ASSERT_TRUE(images) << c.name << ": " << images.error().message;
    ASSERT_EQ(images->size(), 1u);
    const PageImage& image = (*images)[0];
    const testing::Picture reference = testing::mutool_draw(file, 1, c.mutool_args);
    ASSERT_EQ(reference.width, static_cast<int>(image.width)) << c.name;
    ASSERT_EQ(reference.height, static_cast<int>(image.height)) << c.name;
    // Antialiasing differs slightly between the two renderers. A channel difference of up to 8 is
    // allowed, and at most one pixel in a thousand may exceed it.
    const Difference d = compare(image, reference, 8);
    EXPECT_LE(d.share_over, 0.001) << c.name << " (largest difference " << d.max << ")";
    // Index 3 and every fourth byte after it is alpha, which must be 255 because pages are filled
    // white before drawing.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
      ASSERT_EQ(image.pixels[i], 255) << c.name << ": pages are drawn on opaque white";
    }
  }
}

// At 72 dpi the scale is exactly 1. Page i is 72(i+1) points wide, and on square paper its height
// equals its width.
TEST_F(RenderTest, PagesRenderOneAtATime) {
  std::vector<PdfPageSpec> pages;
  for (int i = 0; i < 3; ++i) pages.push_back({72.0 * (i + 1), 72, ""});
  const std::string pdf = testing::make_pdf(pages);
  auto renderer = PageRenderer::open(pdf, 72, 100, 100);
  ASSERT_TRUE(renderer) << renderer.error().message;
  ASSERT_EQ(renderer->page_count(), 3);
  // Pages may be taken in any order; an empty page is all white.
  for (int i : {2, 0, 1}) {
    auto image = renderer->render_page(i);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 72u * (i + 1));
    EXPECT_EQ(image->pixels, std::vector<std::uint8_t>(image->pixels.size(), 0xFF));
  }
  LogCapture logs;
  auto missing = renderer->render_page(3);
  ASSERT_FALSE(missing);
  // Page indexes are 0-based while messages are 1-based, so index 3 is reported as page 4.
  EXPECT_EQ(missing.error().message, "Failed to load page 4");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to load page 4"));

  // One image reused from page to page holds the last page, or nothing after a failure.
  PageImage image;
  // render_page_into refills the caller's image, so its width and size follow the latest page
  // rendered.
  ASSERT_TRUE(renderer->render_page_into(2, image));
  EXPECT_EQ(image.width, 216u);
  ASSERT_TRUE(renderer->render_page_into(0, image));
  EXPECT_EQ(image.width, 72u);
  EXPECT_EQ(image.pixels.size(), 72u * 72 * 4);
  // A failed render clears the image instead of leaving the previous page in it.
  ASSERT_FALSE(renderer->render_page_into(-1, image));
  EXPECT_EQ(image.width, 0u);
  EXPECT_TRUE(image.pixels.empty());
}

// Renders the same pages as packed RGBA and as padded RGB, checks page_size and draw_pages_at, and
// compares pages drawn at a smaller size with mutool, with and without antialiasing.
TEST_F(RenderTest, OpaquePagesHaveTheSameColoursAndCanBeDrawnAtTheirPrintedSize) {
  // A letter page stretched to A4 (150 / 72 in single precision is a little under 2.0833): drawn opaque it has the colours of its R, G, B, A drawing, in
  // rows padded to 4 bytes.
  const std::string pdf = testing::make_pdf(
      {{612, 792, testing::text_and_vector_content(612, 792, 2)}, {144, 216, kDrawing}, {72, 72, ""}});
  // The default layout is 4-byte RGBA; the second renderer asks for 3-byte RGB.
  auto rgba = PageRenderer::open(pdf, 150, 210, 297);
  auto rgb = PageRenderer::open(pdf, 150, 210, 297, PixelLayout::rgb);
  ASSERT_TRUE(rgba && rgb);
  auto four = rgba->render_page(0);
  auto three = rgb->render_page(0);
  ASSERT_TRUE(four && three);
  EXPECT_EQ(three->channels, 3u);
  // 612 × 150/72 in float truncates to 1274, and 1274 × 297/210 ≈ 1801.8 truncates to 1801.
  ASSERT_EQ(std::tuple(three->width, three->height), std::tuple(1274u, 1801u));
  ASSERT_EQ(std::tuple(four->width, four->height), std::tuple(1274u, 1801u));
  // 1274 × 3 = 3822 bytes, rounded up to the next multiple of 4, gives 3824.
  EXPECT_EQ(three->stride(), 3824u);  // 1274 x 3 bytes, padded
  ASSERT_EQ(three->pixels.size(), std::size_t{3824} * 1801);
  std::size_t different = 0;
  for (std::size_t y = 0; y < 1801; ++y) {
    for (std::size_t x = 0; x < 1274; ++x) {
      // Padded RGB rows are addressed through the 3824-byte stride, while RGBA pixels are packed
      // at width × 4.
      different += std::memcmp(&three->pixels[y * 3824 + x * 3], &four->pixels[(y * 1274 + x) * 4], 3) != 0;
    }
  }
  EXPECT_EQ(different, 0u);
  EXPECT_EQ(std::tuple(three->page_width(), three->page_height()), std::tuple(1274u, 1801u));

  // Without drawing or logging, the size of each page's image; nothing for a page that fails.
  LogCapture logs;
  // page_size computes the same size as rendering would, and for a missing page returns an empty
  // result without logging.
  EXPECT_EQ(rgb->page_size(0), (PageSize{1274, 1801}));
  // 144 × 150/72 truncates to 299, and 299 × 297/210 ≈ 422.9 truncates to 422.
  EXPECT_EQ(rgb->page_size(1), (PageSize{299, 422}));
  EXPECT_FALSE(rgb->page_size(3));
  EXPECT_TRUE(logs.records().empty());

  // Drawn at a smaller size, the page is what mutool draws at that size, and keeps the size it
  // stands for; a larger or empty size draws it at its image's size.
  std::vector<PageSize> asked;
  PageSize answer{270, 382};
  // The callback is given the page's image size and returns the size to draw at; it is called once
  // per rendered page.
  rgb->draw_pages_at([&](PageSize image) {
    asked.push_back(image);
    return answer;
  });
  auto smaller = rgb->render_page(1);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(asked, (std::vector<PageSize>{{299, 422}}));
  EXPECT_EQ(std::tuple(smaller->width, smaller->height), std::tuple(270u, 382u));
  // page_width and page_height keep the full 299×422 size that the smaller drawing stands for.
  EXPECT_EQ(std::tuple(smaller->page_width(), smaller->page_height()), std::tuple(299u, 422u));
  EXPECT_TRUE(logs.contains("Drawing page 2 at the size it is printed at: 270x382 pixels"));
  const auto file = dir_ / "page.pdf";
  testing::write_file(file, pdf);
  const testing::Picture reference = testing::mutool_draw(file, 2, "-w 270 -h 382 -f");
  ASSERT_EQ(std::tuple(reference.width, reference.height), std::tuple(270, 382));
  different = 0;
  for (std::size_t y = 0; y < 382; ++y) {
    // Compared row by row: the RGB rows are padded from 810 to 812 bytes, while mutool's rows are
    // packed.
    different += std::memcmp(&smaller->pixels[y * smaller->stride()], &reference.pixels[y * 270 * 3], 270 * 3) != 0;
  }
  EXPECT_EQ(different, 0u);
  // With hard edges, the page at that size is what mutool draws with no antialiasing.
  auto hard = PageRenderer::open(pdf, 150, 210, 297, PixelLayout::rgb, Edges::hard);
  ASSERT_TRUE(hard);
  hard->draw_pages_at([](PageSize) { return PageSize{270, 382}; });
  auto sharp = hard->render_page(1);
  ASSERT_TRUE(sharp);
  const testing::Picture unsmoothed = testing::mutool_draw(file, 2, "-w 270 -h 382 -f -A 0");
  ASSERT_EQ(std::tuple(unsmoothed.width, unsmoothed.height), std::tuple(270, 382));
  different = 0;
  std::size_t unlike_smoothed = 0;
  for (std::size_t y = 0; y < 382; ++y) {
    different += std::memcmp(&sharp->pixels[y * sharp->stride()], &unsmoothed.pixels[y * 270 * 3], 270 * 3) != 0;
    unlike_smoothed += std::memcmp(&sharp->pixels[y * sharp->stride()], &reference.pixels[y * 270 * 3], 270 * 3) != 0;
  }
  EXPECT_EQ(different, 0u);
  // Proves that hard edges actually change the output, so the match above is not also a match with
  // the smoothed drawing.
  EXPECT_GT(unlike_smoothed, 0u);
  // A size larger in either dimension than 299×422, or with a zero side, is ignored and the page
  // is drawn whole.
  for (PageSize other : {PageSize{300, 422}, PageSize{299, 423}, PageSize{0, 100}}) {
    answer = other;
    auto whole = rgb->render_page(1);
    ASSERT_TRUE(whole);
    // full_width stays 0 when the page is drawn at its image size.
    EXPECT_EQ(std::tuple(whole->width, whole->height, whole->full_width), std::tuple(299u, 422u, 0u));
  }
}

// For every case and both edge modes, one renderer draws the page whole while a second draws it in
// bands. Each band must continue exactly where the previous one ended and match the whole page row
// for row.
TEST_F(RenderTest, PagesDrawnBandByBandHaveThePixelsOfThePagesDrawnWhole) {
  // Printing draws each page band by band: the bands, put together, are the page render_page
  // draws, byte for byte (row padding included), for text and curves, a picture, a page turned
  // by its /Rotate, a letter page stretched onto A4, drawn at the size it is printed at, and a
  // page whose line from corner to corner leaves no row to cut at (one band). Only a band is in
  // memory: a page of text and curves is cut into bands of at most the rows asked for (a picture,
  // or curves that run down a turned page, leave no row to cut at across them: that band is
  // larger).
  const std::string picture =
      testing::text_and_vector_content(595, 842, 7) +
      "q 300 0 0 200 150 320 cm BI /W 4 /H 3 /BPC 8 /CS /RGB /F /AHx ID\n"
      "FF000000FF000000FFFFFF00 00FFFF FF00FF 808080 C0C0C0 102030 405060 708090 A0B0C0 D0E0F0>\nEI Q\n";
  std::string text = "BT /F1 11 Tf 13 TL 40 800 Td\n";
  for (int line = 0; line < 58; ++line) text += "(Line " + std::to_string(line) + " of text, as a text filter sets it) '\n";
  text += "ET\n";
  const std::string pdf = testing::make_pdf({{595, 842, testing::text_and_vector_content(595, 842, 1)},
                                             {595, 842, picture},
                                             {595, 842, testing::text_and_vector_content(595, 842, 2), 90},
                                             {612, 792, testing::text_and_vector_content(612, 792, 3)},
                                             {595, 842, "0 0 1 RG 2 w 20 20 m 575 822 l S\n"},
                                             {595, 842, text}});
  // index is the page in the PDF, and at_printed_size applies draw_pages_at. least_bands is the
  // minimum number of bands expected; a value of 1 also requires exactly one band.
  const struct {
    const char* name;
    int index;
    bool at_printed_size;
    std::uint32_t least_bands;
  } cases[] = {{"text and curves", 0, false, 10}, {"picture", 1, false, 6},       {"turned", 2, false, 2},
               {"stretched onto A4", 3, false, 10}, {"at its printed size", 0, true, 10}, {"corner to corner", 4, false, 1},
               {"text", 5, false, 12}};
  // Rows asked for per band; for text and curves pages it is also the upper limit on band height.
  constexpr std::uint32_t kRows = 280;
  for (Edges edges : {Edges::hard, Edges::smooth}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (edges == Edges::hard ? ", hard edges" : ", smoothed");
      // Two renderers are opened so that the whole render and the banded render keep independent
      // state for the same page.
      auto whole_pages = PageRenderer::open(pdf, 300, 210, 297, PixelLayout::rgb, edges);
      auto banded_pages = PageRenderer::open(pdf, 300, 210, 297, PixelLayout::rgb, edges);
      ASSERT_TRUE(whole_pages && banded_pages);
      if (c.at_printed_size) {
        for (auto* pages : {&*whole_pages, &*banded_pages}) {
          // Integer division truncates; a 2479-pixel-wide page, for example, is drawn 2479 × 99 /
          // 100 = 2454 wide.
          pages->draw_pages_at([](PageSize image) { return PageSize{image.width * 99 / 100, image.height * 99 / 100}; });
        }
      }
      auto whole = whole_pages->render_page(c.index);
      ASSERT_TRUE(whole) << name;
      // begin_page reports the page's full shape before any band is drawn, so it can be checked
      // against the whole render.
      auto shape = banded_pages->begin_page(c.index);
      ASSERT_TRUE(shape) << name;
      EXPECT_EQ(std::tuple(shape->width, shape->drawn_height(), shape->page_width(), shape->page_height()),
                std::tuple(whole->width, whole->height, whole->page_width(), whole->page_height()))
          << name;
      PageImage band;
      std::uint32_t bands = 0, next = 0, largest = 0;
      std::size_t different = 0;
      // next_band is called until page_done; end_page is then called once.
      while (!banded_pages->page_done()) {
        ASSERT_TRUE(banded_pages->next_band(kRows, band)) << name;
        ++bands;
        ASSERT_EQ(band.top, next) << name;
        ASSERT_LE(band.top + band.height, whole->height) << name;
        ASSERT_EQ(band.width, whole->width) << name;
        // Each band reports the height of the whole drawn page, not just its own rows.
        EXPECT_EQ(band.drawn_height(), whole->height) << name;
        EXPECT_EQ(std::tuple(band.page_width(), band.page_height()), std::tuple(whole->page_width(), whole->page_height()))
            << name;
        for (std::uint32_t y = 0; y < band.height; ++y) {
          // Comparing the full stride includes the row padding bytes.
          different += std::memcmp(&band.pixels[y * band.stride()], &whole->pixels[(band.top + y) * whole->stride()],
                                   whole->stride()) != 0;
        }
        largest = std::max(largest, band.height);
        next = band.top + band.height;
      }
      banded_pages->end_page();
      EXPECT_EQ(next, whole->height) << name;
      EXPECT_EQ(different, 0u) << name << ": rows differ";
      EXPECT_GE(bands, c.least_bands) << name;
      if (c.least_bands == 1) {
        EXPECT_EQ(bands, 1u) << name;
      } else if (c.index == 0 || c.index == 3 || c.index == 5) {
        EXPECT_LE(largest, kRows) << name;
      }
    }
  }
}

// Documents that fail to parse all give the same load error. A well-formed document with no pages
// gets its own message.
TEST_F(RenderTest, UnreadableDocumentsAreRefused) {
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"empty", "", "Failed to load PDF document"},
      {"not a PDF", "Hello, this is plain text and nothing else.\n", "Failed to load PDF document"},
      {"binary junk", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "Failed to load PDF document"},
      {"truncated header", "%PDF-1.4\n1 0 obj\n<< /Type", "Failed to load PDF document"},
      {"no pages", testing::make_pdf({}), "PDF document has no pages"},
  };
  for (const auto& c : cases) {
    auto images = render_pdf_to_images(c.data, 300, 210, 297);
    ASSERT_FALSE(images) << c.name;
    EXPECT_EQ(images.error().message, c.error) << c.name;
  }
}

// Opening succeeds and the failure comes when the page is rendered. For zero paper width, the
// aspect 297/0 drives the height to 2147483647. For zero paper height, the height becomes 0, and
// bitmap creation fails instead of the size check.
TEST_F(RenderTest, HugeOrDegeneratePagesAreRefusedNotRendered) {
  const struct {
    const char* name;
    double width_pt, height_pt;
    float dpi, target_width_mm, target_height_mm;
    std::string error;
  } cases[] = {
      {"largest PDF page at 600 dpi", 14400, 14400, 600, 210, 210,
       "Page 1 is too large to render: 119999x119999 pixels"},
      {"zero paper width", 144, 216, 72, 0, 297,
       "Page 1 is too large to render: 144x2147483647 pixels"},
      {"too many bytes", 7000, 7000, 600, 100, 100,
       "Page 1 is too large to render: 58333x58333 pixels"},
      {"zero paper height", 144, 216, 72, 210, 0, "Failed to create bitmap for page 1"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const std::string pdf = testing::make_pdf({{c.width_pt, c.height_pt, kDrawing}});
    auto renderer = PageRenderer::open(pdf, c.dpi, c.target_width_mm, c.target_height_mm);
    ASSERT_TRUE(renderer) << c.name;
    auto image = renderer->render_page(0);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().message, c.error) << c.name;
    EXPECT_TRUE(logs.contains(log::Level::Error, c.error)) << c.name;
    // The list form skips the page and still succeeds.
    auto images = render_pdf_to_images(pdf, c.dpi, c.target_width_mm, c.target_height_mm);
    ASSERT_TRUE(images) << c.name;
    EXPECT_TRUE(images->empty()) << c.name;
  }
}

// The expected log ends with releases in reverse order of acquisition: bitmap, page, document,
// then library.
TEST_F(RenderTest, LogsTheStepsAndReleasesInOrder) {
  LogCapture logs;
  const std::string pdf = testing::make_pdf({{612, 792, kDrawing}});
  ASSERT_TRUE(render_pdf_to_images(pdf, 300, 210, 297));
  const std::vector<std::string> expected = {
      "Converting PDF to images at 300 DPI",
      "Using PDFium library from ZEMBRIT_PDFIUM_PATH: " + real_library().string(),
      "PDF document has 1 pages",
      "Processing page 1 of 1",
      "Adjusting image to match target aspect ratio: 1.4142857 (target) vs 1.2941177 (current)",
      "Page size: 612x792 points, scaled to 2549x3299 pixels (final: 2549x3605)",
      "Destroying bitmap",
      "Closing PDF page",
      "Closing PDF document",
      "Cleaning up PDFium library",
  };
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) {
    // Only records logged under zembrit::pdf are kept, so log lines from other code cannot break
    // the comparison.
    if (r.target == "zembrit::pdf") messages.push_back(r.message);
  }
  EXPECT_EQ(messages, expected);
}

// Numbers in the log lines are written out in full, never in exponent form.
TEST(PlainNumberTest, ShortestDigitsWithoutExponent) {
  // as_float picks the float overload, which prints the shortest digits that identify a float.
  // 1.4142857f therefore prints as 1.4142857 rather than the digits of its double value.
  const struct {
    double value;
    bool as_float;
    const char* text;
  } cases[] = {
      {300, true, "300"},
      {203, true, "203"},
      {1.4142857f, true, "1.4142857"},
      {612, false, "612"},
      {595.2760009765625, false, "595.2760009765625"},
      {0.00001f, true, "0.00001"},
      {1e-7, false, "0.0000001"},
      {1e20f, true, "100000000000000000000"},
      {123456789e10, false, "1234567890000000000"},
      {0, false, "0"},
      {-2.5, false, "-2.5"},
      {std::numeric_limits<double>::infinity(), true, "inf"},
      {std::numeric_limits<double>::quiet_NaN(), false, "NaN"},
  };
  // Each value is rendered with fixed digits and no exponent, so 1e20f prints all twenty zeros.
  for (const auto& c : cases) {
    const std::string text =
        c.as_float ? plain_number(static_cast<float>(c.value)) : plain_number(c.value);
    EXPECT_EQ(text, c.text) << c.text;
  }
}

// The fake library has three 72-point pages by default; page 2 is made to fail and the trace
// records every traced call.
TEST_F(RenderTest, FailedPagesAreLeftOut) {
  use_library(fake_library());
  const auto trace = dir_ / "trace.txt";
  ::setenv("FAKE_PDFIUM_FAIL_PAGE", "2", 1);
  ::setenv("FAKE_PDFIUM_TRACE", trace.c_str(), 1);
  LogCapture logs;
  // The fake library accepts any data starting with %PDF, so these bytes count as a document.
  auto images = render_pdf_to_images(std::string_view("%PDF-fake"), 144, 100, 100);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  // The stand-in paints B = page index: pages 1 and 3 came through, as R, G, B, A.
  for (int i = 0; i < 2; ++i) {
    const auto& image = (*images)[i];
    EXPECT_EQ(image.width, 144u);
    EXPECT_EQ(image.height, 144u);
    // The fake library writes red first when the render flags carry the 0x10 bit, as they do in
    // the trace, so bytes 0 to 2 are R, G and B. B is the page index, 0 or 2.
    EXPECT_EQ(image.pixels[0], 0x33);
    EXPECT_EQ(image.pixels[1], 0x22);
    EXPECT_EQ(image.pixels[2], i == 0 ? 0 : 2);
    EXPECT_EQ(image.pixels[3], 0xFF);
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to load page 2"));
  const std::string calls = testing::read_file(trace);
  // The failed page shows only FPDF_LoadPage, with no bitmap and no close, and rendering goes on
  // to page 3. Page size and FillRect calls do not appear because the fake library does not trace
  // them.
  EXPECT_EQ(calls,
            "FPDF_InitLibrary\nFPDF_LoadMemDocument\nFPDF_GetPageCount\n"
            "FPDF_LoadPage\nFPDFBitmap_CreateEx\nFPDF_RenderPageBitmap 0 0 144 144 0 0x811\n"
            "FPDFBitmap_Destroy\nFPDF_ClosePage\n"
            "FPDF_LoadPage\n"
            "FPDF_LoadPage\nFPDFBitmap_CreateEx\nFPDF_RenderPageBitmap 0 0 144 144 0 0x811\n"
            "FPDFBitmap_Destroy\nFPDF_ClosePage\n"
            "FPDF_CloseDocument\nFPDF_DestroyLibrary\n");
}

// Each array index matches the fake library's OMIT number, so build N lacks names[N] and the error
// must name that function.
TEST_F(RenderTest, AMissingFunctionIsNamed) {
  const char* names[] = {
      "FPDF_InitLibrary",   "FPDF_DestroyLibrary", "FPDF_LoadMemDocument", "FPDF_CloseDocument",
      "FPDF_GetPageCount",  "FPDF_LoadPage",       "FPDF_ClosePage",       "FPDF_GetPageWidth",
      "FPDF_GetPageHeight", "FPDFBitmap_CreateEx", "FPDFBitmap_Destroy",   "FPDFBitmap_FillRect",
      "FPDF_RenderPageBitmap"};
  for (int i = 0; i < 13; ++i) {
    use_library(fake_library("fake_pdfium_missing_" + std::to_string(i)));
    auto images = render_pdf_to_images(std::string_view("%PDF-fake"), 72, 100, 100);
    ASSERT_FALSE(images) << names[i];
    EXPECT_EQ(images.error().message,
              std::string("Failed to load ") + names[i] + ": GetProcAddress failed");
  }
}

// A file with the expected library name but arbitrary contents must fail at load time.
TEST_F(RenderTest, AFileThatIsNoLibraryDoesNotLoad) {
  const auto junk = dir_ / "libpdfium.so";
  testing::write_file(junk, "not a shared library");
  use_library(junk);
  auto images = render_pdf_to_images(testing::make_pdf({{72, 72, ""}}), 72, 100, 100);
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().message, "Failed to load PDFium library: LoadLibraryExW failed");
}

// Debug images go to the working folder, so this runs in a child process.
TEST_F(RenderTest, DebugModeWritesPageImages) {
  // A helper program that renders the given file and prints its results and log lines.
  const auto probe = testing::build_dir() / "tests" / "pdf_probe";
  const auto file = dir_ / "two.pdf";
  testing::write_file(file, testing::make_pdf({{72, 72, kDrawing}, {72, 72, ""}}));
  const std::vector<std::string> args = {"render", file.string(), "72", "100", "100"};

  // Unset, or set to a value that is not UTF-8: no debug images.
  const std::optional<std::string> off_values[] = {std::nullopt, "\xff"};
  // With the variable unset or not valid UTF-8, the child still renders both 72×72 pages but
  // writes no pdf_debug folder.
  for (const auto& value : off_values) {
    auto off = testing::run_child(probe, args,
                                  {{"ZEMBRIT_PDFIUM_PATH", real_library().string()},
                                   {"ZEMBRIT_DEBUG_PDF", value}},
                                  dir_.path());
    EXPECT_NE(off.output.find("render ok 2 72x72 72x72"), std::string::npos) << off.output;
    EXPECT_EQ(off.output.find("PDF debug mode enabled"), std::string::npos) << off.output;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pdf_debug"));
  }

  // Set to an empty value, the variable turns debug mode on; images are written under pdf_debug in
  // the child's working folder.
  auto on = testing::run_child(probe, args,
                               {{"ZEMBRIT_PDFIUM_PATH", real_library().string()},
                                {"ZEMBRIT_DEBUG_PDF", ""}},
                               dir_.path());
  EXPECT_NE(on.output.find("log DEBUG PDF debug mode enabled - will save images to disk"),
            std::string::npos)
      << on.output;
  EXPECT_NE(on.output.find("log DEBUG Saved debug image to: pdf_debug/page_2_original.png"),
            std::string::npos)
      << on.output;
  // Each page gets two images, its original rendering and its opaque version; each must start with
  // the PNG signature.
  for (const char* name : {"page_1_original.png", "page_1_opaque.png", "page_2_original.png",
                           "page_2_opaque.png"}) {
    const std::string png = testing::read_file(dir_ / "pdf_debug" / name);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  }
}

}  // namespace
}  // namespace zembrit::pdf
