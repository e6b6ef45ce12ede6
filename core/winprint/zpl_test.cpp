/*
 * Checks the ZPL path in three steps: media name to label size, page image to hex graphic field,
 * and PDF bytes through the renderer to the finished label. The image tests build pixel buffers
 * with solid(). They decode labels back to dots with read_label(), so each dot can be checked
 * against the luma rule. The PDF tests build small documents with make_pdf() and also check the
 * log lines the conversion writes. The PdfToZpl fixture calls use_built_pdfium() before each of
 * its tests.
 */
#include "winprint/zpl.h"

#include <gtest/gtest.h>

#include "pdf/render.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

using test::bytes;
using test::read_label;
using test::solid;

// Only the exact, case-sensitive names change the height: 4 in gives 4 x 203 = 812 dots and 8 in
// gives 1624, while a lowercase name, an A4 name and the empty string all fall back to 6 in, 1218
// dots.
TEST(LabelSize, FollowsTheMediaNameExactly) {
  struct Case {
    const char* media;
    std::uint32_t height;
  } cases[] = {{"Custom.4x4in", 812},       {"Custom.4x8in", 1624}, {"Custom.4x6in", 1218},
               {"custom.4x8in", 1218},      {"iso_a4_210x297mm", 1218}, {"", 1218}};
  for (const auto& c : cases) {
    EXPECT_EQ(label_dots(label_height_inches(c.media)), c.height) << c.media;
  }
  EXPECT_EQ(label_dots(kLabelWidthInches), 812u);
}

TEST(ImageToZpl, WhiteAndBlackLabels) {
  const std::string white = image_to_zpl(solid(812, 1218, 255, 255, 255), 812, 1218);
  // 812 dots need 102 bytes a row (101.5 rounded up), and 102 x 1218 = 124236 bytes, given as both
  // the byte count and the field count.
  const std::string head = "^XA^MMT^PW812^LL1218^LS0^FO0,0^GFA,124236,124236,102,";
  ASSERT_TRUE(white.starts_with(head));
  ASSERT_TRUE(white.ends_with("^FS^XZ"));
  // The hex data lies between the head and the 6-character trailer; white dots are 0 bits, so
  // every hex digit is '0'.
  const std::string data = white.substr(head.size(), white.size() - head.size() - 6);
  EXPECT_EQ(data.size(), 2u * 124236u);
  EXPECT_EQ(data.find_first_not_of('0'), std::string::npos);

  const std::string black = image_to_zpl(solid(812, 1218, 0, 0, 0), 812, 1218);
  const std::string hex = black.substr(head.size(), black.size() - head.size() - 6);
  // Each row is 101 full bytes of black (202 'F') and one byte holding the last 812 - 808 = 4 dots
  // in its high bits, with the 4 padding bits left white: F0.
  const std::string row = std::string(202, 'F') + "F0";
  ASSERT_EQ(hex.size(), row.size() * 1218);
  for (size_t y = 0; y < 1218; ++y) ASSERT_EQ(hex.substr(y * row.size(), row.size()), row) << "row " << y;
}

TEST(ImageToZpl, LumaThresholdAndBitOrder) {
  // One row of 10 dots: the grey values around the threshold, alpha ignored.
  struct Dot {
    std::uint8_t r, g, b, a;
    bool black;
  } dots[] = {{128, 128, 128, 255, false}, {127, 127, 127, 255, true}, {0, 0, 0, 0, true},
              {255, 255, 255, 0, false},   {255, 0, 0, 255, true},     {0, 255, 0, 255, false},
              {0, 0, 255, 255, true},      {0, 180, 0, 255, false},    {0, 178, 0, 255, true},
              {255, 255, 255, 255, false}};
  pdf::PageImage image{10, 1, {}};
  for (const auto& d : dots) image.pixels.insert(image.pixels.end(), {d.r, d.g, d.b, d.a});
  const std::string zpl = image_to_zpl(image, 10, 1);
  // Dots map to bits most significant first, black as 1: dots 0-7 give 0110 1010 = 6A, dots 8-9
  // give 10 padded to 1000 0000 = 80. Green 180 gives luma 7152 x 180 / 10000 = 128, not below, so
  // white; 178 gives 127, black.
  EXPECT_EQ(zpl, "^XA^MMT^PW10^LL1^LS0^FO0,0^GFA,2,2,2,6A80^FS^XZ");
  const auto label = read_label(zpl);
  ASSERT_EQ(label.width, 10u);
  for (std::uint32_t x = 0; x < 10; ++x) EXPECT_EQ(label.at(x, 0), dots[x].black) << "dot " << x;
}

TEST(ImageToZpl, ResamplesEverySizeButTheLabelSize) {
  // Left half black, right half white; one pixel off in either direction is resampled.
  for (auto [w, h] : {std::pair{813u, 1218u}, {812u, 1217u}, {400u, 600u}, {1725u, 2587u}}) {
    pdf::PageImage image = solid(w, h, 255, 255, 255);
    // Only the R, G and B bytes of each left-half pixel are zeroed; the fourth byte keeps what
    // solid() gave it.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x) std::fill_n(&image.pixels[(static_cast<size_t>(y) * w + x) * 4], 3, 0);
    testing::LogCapture logs;
    const auto label = read_label(image_to_zpl(image, 812, 1218));
    ASSERT_EQ(label.width, 812u) << w << "x" << h;
    ASSERT_EQ(label.height, 1218u);
    EXPECT_TRUE(logs.contains(fmt::format("Converting image to ZPL: {}x{} pixels", w, h)));
    // The black half ends at dot 406 of the label, so dots 400 and 411 sit a few dots either side,
    // clear of the resampled edge.
    for (std::uint32_t y : {0u, 609u, 1217u}) {
      EXPECT_TRUE(label.at(0, y) && label.at(400, y)) << w << "x" << h << " y " << y;
      EXPECT_FALSE(label.at(411, y) || label.at(811, y)) << w << "x" << h << " y " << y;
    }
  }
}

class PdfToZpl : public ::testing::Test {
 protected:
  void SetUp() override { test::use_built_pdfium(); }
};

// 288 x 432 points is 4 x 6 in at 72 points an inch; the small square on page one is 20 points, 20
// / 72 x 203 = 56 dots a side.
TEST_F(PdfToZpl, LabelIsTheFirstPageRenderedAt203Dpi) {
  // A 4x6 in page with a black square 1 in from the left and 2 in from the bottom, then a
  // black second page that must not show up.
  const std::string pdf = testing::make_pdf({{288, 432, "0 0 0 rg 72 144 72 72 re f 0 0 0 rg 200 400 20 20 re f"},
                                             {288, 432, "0 0 0 rg 0 0 288 432 re f"}});
  testing::LogCapture logs;
  PrintOptions options;
  options.media_size = "Custom.4x6in";
  auto zpl = convert_pdf_to_zpl("Zebra ZD420", bytes(pdf), options);
  ASSERT_TRUE(zpl) << zpl.error().message;
  EXPECT_TRUE(zpl->starts_with("^XA^MMT^PW812^LL1218^LS0^FO0,0^GFA,124236,124236,102,"));
  for (const char* line : {"Converting PDF to ZPL for Zebra printer: Zebra ZD420",
                           "Converting PDF to image: 4x6 inches (101.6x152.4 mm) at 203 DPI",
                           "Converted PDF to image: 811x1217 pixels", "Converting image to ZPL: 811x1217 pixels"}) {
    EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
  }
  EXPECT_TRUE(logs.contains(fmt::format("Converted image to ZPL: {} bytes", zpl->size())));

  // The thresholded rendering of page 1 (PDFium gives 811x1217 pixels for 4x6 in at 203 dpi,
  // so the label is resampled: only dots along the square's edges may differ).
  auto pages = pdf::render_pdf_to_images(bytes(pdf), 203.0f, 101.6f, 152.4f);
  ASSERT_TRUE(pages && pages->size() == 2);
  const pdf::PageImage& page = pages->front();
  const auto label = read_label(*zpl);
  ASSERT_EQ(label.height, 1218u);
  size_t black = 0, differ = 0;
  for (std::uint32_t y = 0; y < 1218; ++y) {
    for (std::uint32_t x = 0; x < 812; ++x) {
      // Each label dot is compared with the page pixel it maps to by truncated index, e.g. x 811
      // maps to 811 x 811 / 812 = 810, thresholded with the same luma rule as image_to_zpl.
      const std::uint32_t sx = x * page.width / 812, sy = y * page.height / 1218;
      const std::uint8_t* p = &page.pixels[(static_cast<size_t>(sy) * page.width + sx) * 4];
      const bool dark = (2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u < 128;
      differ += label.at(x, y) != dark;
      black += label.at(x, y);
    }
  }
  // Differences are allowed only along the two squares' perimeters, 4 x (203 + 56) dots.
  EXPECT_LT(differ, 4u * (203 + 56)) << "dots that differ from the rendered page";
  // The square: 1 in (203 dots) on a side at x 203, y 6 in - 3 in = 609 from the top.
  EXPECT_TRUE(label.at(210, 620) && label.at(400, 805));
  EXPECT_FALSE(label.at(195, 700) || label.at(300, 600) || label.at(420, 700));
  // The black dots should be the two squares' areas, 203 x 203 + 56 x 56, within the same
  // perimeter allowance.
  EXPECT_NEAR(static_cast<double>(black), 203.0 * 203 + 56.0 * 56, 203.0 * 4 + 56 * 4);
}

// A Letter page, 612 x 792 points, is scaled without keeping its aspect to 812 x 1624 dots, so 102
// x 1624 = 165648 bytes; its black 306 points end at dot 406.
TEST_F(PdfToZpl, OtherPagesAreStretchedToTheLabel) {
  // A Letter page whose left half is black fills the 4x8 label's left half.
  const std::string pdf = testing::make_pdf({{612, 792, "0 0 0 rg 0 0 306 792 re f"}});
  PrintOptions options;
  options.media_size = "Custom.4x8in";
  auto zpl = convert_pdf_to_zpl("zpl", bytes(pdf), options);
  ASSERT_TRUE(zpl) << zpl.error().message;
  const auto label = read_label(*zpl);
  ASSERT_EQ(label.width, 812u);
  ASSERT_EQ(label.height, 1624u);
  EXPECT_TRUE(zpl->find("^GFA,165648,165648,102,") != std::string::npos);
  for (std::uint32_t y : {0u, 800u, 1623u}) {
    EXPECT_TRUE(label.at(0, y) && label.at(400, y));
    EXPECT_FALSE(label.at(412, y) || label.at(811, y));
  }
}

// Default options are enough to reach the renderer, whose message comes back unchanged.
TEST_F(PdfToZpl, RenderErrorsPassThrough) {
  PrintOptions options;
  auto result = convert_pdf_to_zpl("zebra", bytes("%PDF-1.4 not really"), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to load PDF document");
}

}  // namespace
}  // namespace zembrit::winprint
