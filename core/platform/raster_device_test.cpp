// The raster device against a private cupsd: pages arrive as PWG raster with the header and
// pixels that were drawn.

#include "platform/raster_device.h"

#include <cups/raster.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/cups_queue.h"
#include "platform/pwg_pixels.h"
#include "platform/win32_error.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/process_status.h"
#include "tests/support/pwg_raster.h"

namespace zembrit::platform {
namespace {

using testing::PrivateCupsd;

using Page = testing::RasterPage;
using testing::read_raster;

// A top-down 32-bit bitmap of w x h pixels given as B, G, R, A.
struct Bitmap {
  int w, h;
  std::vector<uint8_t> bits;
  BitmapInfo info() const {
    BitmapInfo i;
    i.bmiHeader.biWidth = w;
    i.bmiHeader.biHeight = -h;
    i.bmiHeader.biBitCount = 32;
    return i;
  }
};

// 2 x 2: red, green / blue, black.
Bitmap quad() {
  return {2, 2, {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 0, 255}};
}

DevMode settings(int16_t paper, int16_t color, int16_t quality) {
  DevMode dm;
  dm.dmSize = kDevModeSize;
  dm.dmFields = kDmPaperSize | kDmColor | kDmPrintQuality | kDmCopies;
  dm.dmPaperSize = paper;
  dm.dmColor = color;
  dm.dmPrintQuality = quality;
  dm.dmCopies = 1;
  return dm;
}

class RasterDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups_ = new PrivateCupsd();
    ASSERT_TRUE(cups_->ok()) << cups_->error();
    ASSERT_TRUE(cups_->add_ppd_queue("Photo"));
    testing::PpdQueueOptions margins;
    margins.margin_points = 36;  // half an inch
    ASSERT_TRUE(cups_->add_ppd_queue("Margins", margins));
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  // A device context on the "Photo" queue (A4, colour, 150 dpi) with a document `name` started.
  void start_photo_document(const char16_t* name, DeviceContext* dc) { start_document(u"Photo", name, dc); }
  // The same on `queue`.
  void start_document(const char16_t* queue, const char16_t* name, DeviceContext* dc) {
    *dc = gdi_.create_dc(std::nullopt, queue, std::nullopt, nullptr);
    ASSERT_NE(*dc, 0);
    ASSERT_EQ(gdi_.reset_dc(*dc, settings(kDmPaperA4, kDmColorColor, 150)), *dc);
    DocInfo doc;
    doc.lpszDocName = name;
    ASSERT_GT(gdi_.start_doc(*dc, doc), 0);
  }

  static PrivateCupsd* cups_;
  CupsGdi gdi_;
};

PrivateCupsd* RasterDeviceTest::cups_ = nullptr;

TEST_F(RasterDeviceTest, PagesArriveAsPwgRasterWithTheDrawnPixels) {
  size_t before = cups_->captured().size();
  DeviceContext dc = gdi_.create_dc(std::nullopt, u"Photo", std::nullopt, nullptr);
  ASSERT_NE(dc, 0) << get_last_error();
  ASSERT_EQ(gdi_.reset_dc(dc, settings(kDmPaperA4, kDmColorColor, 150)), dc) << get_last_error();
  EXPECT_EQ(gdi_.get_device_caps(dc, kLogPixelsX), 150);
  EXPECT_EQ(gdi_.get_device_caps(dc, kLogPixelsY), 150);
  EXPECT_EQ(gdi_.get_device_caps(dc, kPhysicalWidth), 1240);  // 210 mm at 150 dpi
  EXPECT_EQ(gdi_.get_device_caps(dc, kPhysicalHeight), 1753);
  EXPECT_EQ(gdi_.get_device_caps(dc, kHorzRes), 1240);
  EXPECT_EQ(gdi_.get_device_caps(dc, kPhysicalOffsetX), 0);

  DocInfo doc;
  doc.lpszDocName = u"Raster job";
  ASSERT_GT(gdi_.start_doc(dc, doc), 0);
  Bitmap b = quad();
  // Page 1: the 2 x 2 bitmap stretched to 200 x 100 at (10, 20).
  ASSERT_GT(gdi_.start_page(dc), 0);
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 10, 20, 200, 100, 0, 0, 2, 2, b.bits, b.info(), kDibRgbColors, kSrcCopy), 2);
  ASSERT_GT(gdi_.end_page(dc), 0);
  // Page 2: only the bottom-right pixel (black), 1:1 at the far corner, partly off the page.
  ASSERT_GT(gdi_.start_page(dc), 0);
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 1238, 1751, 4, 4, 1, 1, 1, 1, b.bits, b.info(), kDibRgbColors, kSrcCopy), 1);
  ASSERT_GT(gdi_.end_page(dc), 0);
  // Page 3: the quad as a 24-bit bitmap (rows of 6 bytes padded to 8), drawn twice: the second
  // drawing leaves the first in place.
  const std::vector<uint8_t> bgr = {0, 0, 255, 0, 255, 0, 0xEE, 0xEE, 255, 0, 0, 0, 0, 0, 0xEE, 0xEE};
  BitmapInfo info24 = b.info();
  info24.bmiHeader.biBitCount = 24;
  ASSERT_GT(gdi_.start_page(dc), 0);
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 4, 4, 0, 0, 2, 2, bgr, info24, kDibRgbColors, kSrcCopy), 2);
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 100, 50, 2, 2, 0, 0, 2, 2, bgr, info24, kDibRgbColors, kSrcCopy), 2);
  // And as R, G, B, A given by BI_BITFIELDS masks, and as X, B, G, R.
  const std::vector<uint8_t> rgba = {255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255, 9, 0, 0, 0, 9};
  BitmapInfo masked = b.info();
  masked.bmiHeader.biCompression = kBiBitfields;
  masked.bmiColors[0] = 0x000000FF;
  masked.bmiColors[1] = 0x0000FF00;
  masked.bmiColors[2] = 0x00FF0000;
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 200, 50, 2, 2, 0, 0, 2, 2, rgba, masked, kDibRgbColors, kSrcCopy), 2);
  const std::vector<uint8_t> xbgr = {9, 0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9, 0, 0, 0};
  masked.bmiColors[0] = 0xFF000000;
  masked.bmiColors[1] = 0x00FF0000;
  masked.bmiColors[2] = 0x0000FF00;
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 300, 50, 2, 2, 0, 0, 2, 2, xbgr, masked, kDibRgbColors, kSrcCopy), 2);
  // And as 24-bit R, G, B by masks (rows padded to 8 bytes), 1:1 and stretched.
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0xEE, 0xEE, 0, 0, 255, 0, 0, 0, 0xEE, 0xEE};
  BitmapInfo masked24 = info24;
  masked24.bmiHeader.biCompression = kBiBitfields;
  masked24.bmiColors[0] = 0x000000FF;
  masked24.bmiColors[1] = 0x0000FF00;
  masked24.bmiColors[2] = 0x00FF0000;
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 400, 50, 2, 2, 0, 0, 2, 2, rgb, masked24, kDibRgbColors, kSrcCopy), 2);
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 500, 50, 4, 4, 0, 0, 2, 2, rgb, masked24, kDibRgbColors, kSrcCopy), 2);
  ASSERT_GT(gdi_.end_page(dc), 0);
  ASSERT_GT(gdi_.end_doc(dc), 0) << get_last_error();
  EXPECT_TRUE(gdi_.delete_dc(dc));

  auto jobs = cups_->wait_for_jobs(before + 1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  const auto& job = jobs->back();
  EXPECT_EQ(job.title, "Raster job");
  EXPECT_EQ(job.content_type, "image/pwg-raster");
  auto pages = read_raster(job.data);
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& p : pages) {
    EXPECT_EQ(p.header.cupsWidth, 1240u);
    EXPECT_EQ(p.header.cupsHeight, 1753u);
    EXPECT_EQ(p.header.HWResolution[0], 150u);
    EXPECT_EQ(p.header.HWResolution[1], 150u);
    EXPECT_EQ(p.header.cupsColorSpace, CUPS_CSPACE_SRGB);
    EXPECT_EQ(p.header.cupsBitsPerPixel, 24u);
    EXPECT_STREQ(p.header.cupsPageSizeName, "iso_a4_210x297mm");
  }
  struct Probe {
    unsigned x, y;
    uint8_t r, g, b;
  } page1[] = {
      {10, 20, 255, 0, 0},    {109, 69, 255, 0, 0}, {110, 20, 0, 255, 0},  {209, 69, 0, 255, 0},
      {10, 70, 0, 0, 255},    {209, 119, 0, 0, 0},  {9, 20, 255, 255, 255}, {210, 119, 255, 255, 255},
      {10, 120, 255, 255, 255}, {0, 0, 255, 255, 255},
  };
  for (const auto& p : page1) {
    EXPECT_EQ(pages[0].at(p.x, p.y, 0), p.r) << p.x << "," << p.y;
    EXPECT_EQ(pages[0].at(p.x, p.y, 1), p.g) << p.x << "," << p.y;
    EXPECT_EQ(pages[0].at(p.x, p.y, 2), p.b) << p.x << "," << p.y;
  }
  EXPECT_EQ(pages[1].at(1239, 1752), 0);
  EXPECT_EQ(pages[1].at(1237, 1752), 255);
  EXPECT_EQ(pages[1].at(10, 20), 255);
  struct Rgb {
    unsigned x, y;
    std::array<int, 3> rgb;
  } page3[] = {{0, 0, {255, 0, 0}},     {3, 1, {0, 255, 0}},     {1, 3, {0, 0, 255}},  {3, 3, {0, 0, 0}},
               {4, 0, {255, 255, 255}}, {100, 50, {255, 0, 0}}, {101, 51, {0, 0, 0}}, {102, 50, {255, 255, 255}},
               {99, 51, {255, 255, 255}}, {100, 52, {255, 255, 255}}, {200, 50, {255, 0, 0}},
               {201, 50, {0, 255, 0}},   {200, 51, {0, 0, 255}},   {201, 51, {0, 0, 0}},  {300, 50, {255, 0, 0}},
               {301, 50, {0, 255, 0}},   {300, 51, {0, 0, 255}},   {301, 51, {0, 0, 0}},  {400, 50, {255, 0, 0}},
               {401, 50, {0, 255, 0}},   {400, 51, {0, 0, 255}},   {401, 51, {0, 0, 0}},  {402, 50, {255, 255, 255}},
               {501, 51, {255, 0, 0}},   {502, 50, {0, 255, 0}},   {500, 53, {0, 0, 255}},  {503, 53, {0, 0, 0}},
               {504, 53, {255, 255, 255}}};
  for (const auto& p : page3) {
    const auto* px = pages[2].pixel(p.x, p.y);
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), p.rgb) << p.x << "," << p.y;
  }
}

long peak_rss_kib() { return testing::process_status_kib("VmHWM"); }

TEST_F(RasterDeviceTest, LongDocumentsHoldOnePageAtATime) {
  size_t before = cups_->captured().size();
  DeviceContext dc = 0;
  ASSERT_NO_FATAL_FAILURE(start_photo_document(u"Long", &dc));
  Bitmap b = quad();
  constexpr int kPages = 30;
  const long page_kib = 1240L * 1753 * 3 / 1024;
  long peak_before = 0;
  for (int i = 0; i < kPages; ++i) {
    ASSERT_GT(gdi_.start_page(dc), 0);
    EXPECT_EQ(gdi_.stretch_dib_bits(dc, i * 10, i * 10, 100, 100, 0, 0, 2, 2, b.bits, b.info(), kDibRgbColors,
                                    kSrcCopy),
              2);
    ASSERT_GT(gdi_.end_page(dc), 0);
    if (i == 1) peak_before = peak_rss_kib();
  }
  // Holding every page would add kPages page buffers to the peak. (AddressSanitizer keeps
  // freed memory in quarantine, so the peak says nothing there.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak_rss_kib() - peak_before, 4 * page_kib);
#else
  (void)peak_before;
  (void)page_kib;
#endif
  ASSERT_GT(gdi_.end_doc(dc), 0);
  gdi_.delete_dc(dc);
  auto jobs = cups_->wait_for_jobs(before + 1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  auto pages = read_raster(jobs->back().data);
  ASSERT_EQ(pages.size(), static_cast<size_t>(kPages));
  EXPECT_EQ(pages[29].at(290, 290, 0), 255);
  EXPECT_EQ(pages[29].at(290, 290, 1), 0);
}

TEST_F(RasterDeviceTest, TheNextPageIsDrawnWhileThePageBeforeIsStillBeingSent) {
  const size_t before = cups_->captured().size();
  DeviceContext dc = 0;
  ASSERT_NO_FATAL_FAILURE(start_photo_document(u"Overlap", &dc));
  // A white first page goes out at once; then the scheduler stops reading, and a page of noise
  // (megabytes after compression, far more than the socket holds) stays in the sending.
  ASSERT_GT(gdi_.start_page(dc), 0);
  ASSERT_GT(gdi_.end_page(dc), 0);
  cups_->freeze(true);
  struct Thaw {
    PrivateCupsd* cups;
    ~Thaw() { cups->freeze(false); }
  } thaw{cups_};
  Bitmap noise{1240, 1753, std::vector<uint8_t>(size_t{1240} * 1753 * 4)};
  uint32_t state = 12345;
  for (auto& byte : noise.bits) byte = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  ASSERT_GT(gdi_.start_page(dc), 0);
  ASSERT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 1240, 1753, 0, 0, 1240, 1753, noise.bits, noise.info(), kDibRgbColors,
                                  kSrcCopy),
            1753);
  ASSERT_GT(gdi_.end_page(dc), 0);
  // Page 3 is started and drawn while page 2 cannot get out.
  Bitmap b = quad();
  auto third = std::async(std::launch::async, [&] {
    return gdi_.start_page(dc) > 0 &&
           gdi_.stretch_dib_bits(dc, 0, 0, 100, 100, 0, 0, 2, 2, b.bits, b.info(), kDibRgbColors, kSrcCopy) == 2;
  });
  const bool drawn_meanwhile = third.wait_for(testing::kPatience) == std::future_status::ready;
  cups_->freeze(false);
  EXPECT_TRUE(drawn_meanwhile);
  ASSERT_TRUE(third.get());
  ASSERT_GT(gdi_.end_page(dc), 0);
  ASSERT_GT(gdi_.end_doc(dc), 0);
  gdi_.delete_dc(dc);
  auto jobs = cups_->wait_for_jobs(before + 1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  auto pages = read_raster(jobs->back().data);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].at(600, 900, 0), 255);
  // Noise pixel (10, 20) is bytes B, G, R of its 32-bit source pixel.
  const uint8_t* source = noise.bits.data() + (20 * 1240 + 10) * 4;
  EXPECT_EQ(pages[1].at(10, 20, 0), source[2]);
  EXPECT_EQ(pages[1].at(10, 20, 2), source[0]);
  EXPECT_EQ(pages[2].at(10, 10, 0), 255);  // red
  EXPECT_EQ(pages[2].at(10, 10, 1), 0);
}

TEST_F(RasterDeviceTest, AQueuesDescriptionIsKeptUntilTheQueueChanges) {
  // The queue's margins are only in its description, which device contexts keep for the next one.
  auto offset = [&] {
    DeviceContext dc = gdi_.create_dc_a("Changing", std::nullopt, std::nullopt, nullptr);
    EXPECT_NE(dc, 0) << get_last_error();
    const int x = gdi_.get_device_caps(dc, kPhysicalOffsetX);
    gdi_.delete_dc(dc);
    return x;
  };
  // A description can be kept once the queue's configuration is a second old, by the
  // scheduler's clock; the next one of the queue is then that same description.
  auto kept_once_settled = [&] {
    cups_queue::Http http = cups_queue::connect();
    cups_queue::Description first;
    const bool settled = testing::eventually(
        [&] { return (first = cups_queue::describe(http.get(), "Changing")).keepable; },
        testing::kPatience, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    if (!settled) return false;
    const cups_dinfo_t* info = first.info.get();
    cups_queue::keep("Changing", std::move(first));
    cups_queue::Description again = cups_queue::describe(http.get(), "Changing");
    const bool same = again.info.get() == info;
    cups_queue::keep("Changing", std::move(again));
    return same;
  };
  ASSERT_TRUE(cups_->add_ppd_queue("Changing"));
  ASSERT_TRUE(kept_once_settled());
  EXPECT_EQ(offset(), 0);
  testing::PpdQueueOptions margins;
  margins.margin_points = 36;  // half an inch: 150 dots at 300 dpi
  ASSERT_TRUE(cups_->add_ppd_queue("Changing", margins));
  EXPECT_EQ(offset(), 150);  // changed at once, within the second the description was kept in
  ASSERT_TRUE(kept_once_settled());
  EXPECT_EQ(offset(), 150);
  ASSERT_TRUE(cups_->add_ppd_queue("Changing"));
  EXPECT_EQ(offset(), 0);
}

TEST_F(RasterDeviceTest, AJobOnAQueueWhoseDescriptionIsKeptTakesOneRequestBeforeItsJob) {
  // Once the queue's description is kept (its configuration a second old by the scheduler's
  // clock), a document is one small question whether the queue is still configured so, the job,
  // and its document: the queue is not looked up again.
  ASSERT_TRUE(cups_->add_ppd_queue("Steady"));
  const bool kept = testing::eventually(
      [&] {
        cups_queue::Http http = cups_queue::connect();
        cups_queue::Description description = cups_queue::describe(http.get(), "Steady");
        const bool keepable = description.keepable;
        cups_queue::keep("Steady", std::move(description));
        return keepable;
      },
      testing::kPatience, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  ASSERT_TRUE(kept);
  const size_t captured = cups_->captured().size();
  const size_t offset = cups_->log_size();

  DeviceContext dc = 0;
  ASSERT_NO_FATAL_FAILURE(start_document(u"Steady", u"Counted", &dc));
  Bitmap b = quad();
  ASSERT_GT(gdi_.start_page(dc), 0);
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 10, 20, 200, 100, 0, 0, 2, 2, b.bits, b.info(), kDibRgbColors, kSrcCopy), 2);
  ASSERT_GT(gdi_.end_page(dc), 0);
  ASSERT_GT(gdi_.end_doc(dc), 0) << get_last_error();
  EXPECT_TRUE(gdi_.delete_dc(dc));
  auto jobs = cups_->wait_for_jobs(captured + 1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  EXPECT_EQ(read_raster(jobs->back().data).size(), 1u);

  EXPECT_EQ(cups_->answered_since(offset),
            (std::vector<std::string>{"Get-Printer-Attributes", "Create-Job", "Send-Document"}));
}

TEST_F(RasterDeviceTest, APageDrawnWholeIsCompressedAsInOnePass) {
  // A 620 x 876 bitmap stretched twice over an A4 page at 150 dpi (1240 x 1753, the last line
  // white): the job's page is the compression of the expected pixels in one pass, also where
  // a run of equal lines, longer than one repeat count holds, spans the middle of the page, and
  // where the page, compressed in parts, is drawn again and so taken back from its parts.
  constexpr int kW = 620, kH = 876, kPageW = 1240, kPageH = 1753;
  auto varied = [](int x, int y) { return std::array<uint8_t, 3>{uint8_t(y), uint8_t(x / 8 + y / 3), uint8_t(x % 7 * 30)}; };
  const struct {
    const char* name;
    int16_t color;
    std::function<std::array<uint8_t, 3>(int, int)> rgb;
    bool twice = false;
  } cases[] = {
      {"equal lines over the middle", kDmColorColor,
       [&](int x, int y) { return y >= 250 && y < 650 ? std::array<uint8_t, 3>{10, 20, 30} : varied(x, y); }},
      {"every line different", kDmColorColor, varied},
      {"every line different, drawn twice", kDmColorColor, varied, true},
      {"white from above the middle on", kDmColorColor,
       [&](int x, int y) { return y < 200 ? varied(x, y) : std::array<uint8_t, 3>{255, 255, 255}; }},
      {"white in the last third", kDmColorColor,
       [&](int x, int y) { return y < 580 ? varied(x, y) : std::array<uint8_t, 3>{255, 255, 255}; }},
      {"grey, equal lines over the middle", kDmColorMonochrome,
       [&](int x, int y) { return y >= 250 && y < 650 ? std::array<uint8_t, 3>{10, 20, 30} : varied(x, y); }},
  };
  for (const auto& c : cases) {
    size_t before = cups_->captured().size();
    DeviceContext dc = gdi_.create_dc(std::nullopt, u"Photo", std::nullopt, nullptr);
    ASSERT_NE(dc, 0);
    ASSERT_EQ(gdi_.reset_dc(dc, settings(kDmPaperA4, c.color, 150)), dc);
    const size_t bpp = c.color == kDmColorColor ? 3 : 1;
    Bitmap b{kW, kH, std::vector<uint8_t>(size_t{kW} * kH * 4)};
    std::vector<uint8_t> expected(size_t{kPageW} * kPageH * bpp, 0xFF);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const auto rgb = c.rgb(x, y);
        uint8_t* px = &b.bits[(size_t{kW} * y + x) * 4];
        px[0] = rgb[2], px[1] = rgb[1], px[2] = rgb[0], px[3] = 255;
      }
    }
    for (int y = 0; y < kPageH - 1; ++y) {
      for (int x = 0; x < kPageW; ++x) {
        const auto rgb = c.rgb(x / 2, y / 2);
        uint8_t* out = &expected[(size_t{kPageW} * y + x) * bpp];
        if (bpp == 3) {
          std::memcpy(out, rgb.data(), 3);
        } else {
          out[0] = static_cast<uint8_t>((rgb[0] * 299 + rgb[1] * 587 + rgb[2] * 114 + 500) / 1000);
        }
      }
    }
    DocInfo doc;
    doc.lpszDocName = u"Whole page";
    ASSERT_GT(gdi_.start_doc(dc, doc), 0);
    ASSERT_GT(gdi_.start_page(dc), 0);
    for (int drawing = 0; drawing < (c.twice ? 2 : 1); ++drawing) {
      EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 2 * kW, 2 * kH, 0, 0, kW, kH, b.bits, b.info(), kDibRgbColors, kSrcCopy),
                kH)
          << c.name;
    }
    ASSERT_GT(gdi_.end_page(dc), 0);
    ASSERT_GT(gdi_.end_doc(dc), 0) << get_last_error();
    gdi_.delete_dc(dc);
    auto jobs = cups_->wait_for_jobs(before + 1);
    ASSERT_TRUE(jobs) << jobs.error().message;
    std::vector<uint8_t> one_pass;
    append_pwg_pixels(expected.data(), kPageW * bpp, kPageH, bpp, one_pass);
    constexpr size_t kSyncAndHeader = 4 + 1796;
    const std::string& data = jobs->back().data;
    ASSERT_GT(data.size(), kSyncAndHeader) << c.name;
    EXPECT_EQ(data.size() - kSyncAndHeader, one_pass.size()) << c.name;
    EXPECT_EQ(std::memcmp(data.data() + kSyncAndHeader, one_pass.data(), std::min(one_pass.size(), data.size() - kSyncAndHeader)), 0)
        << c.name;
  }
}

TEST_F(RasterDeviceTest, AnRgbPageDrawnOneToOneIsItsOwnLinesBetweenWhiteMargins) {
  // A 24-bit R, G, B bitmap (by colour masks, rows padded to 4 bytes) drawn 1:1 at (13, 18) on an
  // A4 page at 150 dpi, as PDF pages are: runs of equal lines, white lines and varied ones; the
  // job's page is the compression of the expected pixels in one pass. Drawn whole, or band by
  // band from the top as printed PDF pages are (each band a bitmap of its own rows, freed before
  // the next is drawn): bands that cut runs of equal lines, white ones and runs longer than one
  // repeat count holds, in 24 or 32 bits, or a band drawn again over one before (the page is
  // then held whole).
  constexpr int kW = 1201, kH = 1700, kPageW = 1240, kPageH = 1753, kX = 13, kY = 18;
  auto rgb = [](int x, int y) {
    if (y >= 300 && y < 900) return std::array<uint8_t, 3>{10, 20, 30};
    if (y >= 1000 && y < 1300) return std::array<uint8_t, 3>{255, 255, 255};
    return std::array<uint8_t, 3>{uint8_t(y), uint8_t(x / 8 + y / 3), uint8_t(x % 7 * 30)};
  };
  const struct {
    const char* name;
    std::vector<int> cuts;  // rows of the bitmap where bands begin, after the first at 0
    int bits = 24;
    int again = -1;  // a band drawn a second time, after the last
  } cases[] = {
      {"whole", {}},
      {"bands of 281 rows", {281, 562, 843, 1124, 1405, 1686}},
      {"bands cutting runs", {1, 300, 301, 556, 557, 1000, 1299, 1699}},
      {"bands of 32 bits", {281, 562, 843, 1124, 1405, 1686}, 32},
      {"a band drawn again", {281, 562, 843, 1124, 1405, 1686}, 24, 2},
  };
  std::vector<uint8_t> expected(size_t{kPageW} * kPageH * 3, 0xFF);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) std::memcpy(&expected[(size_t{kPageW} * (y + kY) + x + kX) * 3], rgb(x, y).data(), 3);
  }
  std::vector<uint8_t> one_pass;
  append_pwg_pixels(expected.data(), kPageW * 3, kPageH, 3, one_pass);
  for (const auto& c : cases) {
    const int bpp = c.bits / 8;
    const size_t stride = (size_t{kW} * c.bits + 31) / 32 * 4;
    BitmapInfo info;
    info.bmiHeader.biWidth = kW;
    info.bmiHeader.biBitCount = static_cast<uint16_t>(c.bits);
    info.bmiHeader.biCompression = kBiBitfields;
    info.bmiColors[0] = 0x000000FF;
    info.bmiColors[1] = 0x0000FF00;
    info.bmiColors[2] = 0x00FF0000;
    // Rows [from, to) of the bitmap as one of their own.
    auto band = [&](int from, int to) {
      std::vector<uint8_t> bits(stride * (to - from), 0xEE);
      for (int y = from; y < to; ++y) {
        for (int x = 0; x < kW; ++x) std::memcpy(&bits[stride * (y - from) + x * bpp], rgb(x, y).data(), 3);
      }
      return bits;
    };
    std::vector<int> edges{0};
    edges.insert(edges.end(), c.cuts.begin(), c.cuts.end());
    edges.push_back(kH);
    std::vector<std::pair<int, int>> bands;
    for (size_t i = 0; i + 1 < edges.size(); ++i) bands.emplace_back(edges[i], edges[i + 1]);
    if (c.again >= 0) bands.push_back(bands[static_cast<size_t>(c.again)]);
    size_t before = cups_->captured().size();
    DeviceContext dc = 0;
    ASSERT_NO_FATAL_FAILURE(start_photo_document(u"One to one", &dc));
    ASSERT_GT(gdi_.start_page(dc), 0);
    for (const auto& [from, to] : bands) {
      std::vector<uint8_t> bits = band(from, to);
      info.bmiHeader.biHeight = -(to - from);
      EXPECT_EQ(gdi_.stretch_dib_bits(dc, kX, kY + from, kW, to - from, 0, 0, kW, to - from, bits, info, kDibRgbColors,
                                      kSrcCopy),
                to - from)
          << c.name;
      std::fill(bits.begin(), bits.end(), 0x11);  // the device holds none of the caller's pixels
    }
    ASSERT_GT(gdi_.end_page(dc), 0);
    ASSERT_GT(gdi_.end_doc(dc), 0) << get_last_error();
    gdi_.delete_dc(dc);
    auto jobs = cups_->wait_for_jobs(before + 1);
    ASSERT_TRUE(jobs) << jobs.error().message;
    constexpr size_t kSyncAndHeader = 4 + 1796;
    const std::string& data = jobs->back().data;
    ASSERT_GT(data.size(), kSyncAndHeader) << c.name;
    EXPECT_EQ(data.size() - kSyncAndHeader, one_pass.size()) << c.name;
    EXPECT_EQ(std::memcmp(data.data() + kSyncAndHeader, one_pass.data(), std::min(one_pass.size(), data.size() - kSyncAndHeader)), 0)
        << c.name;
  }
}

TEST_F(RasterDeviceTest, MonochromeLetterWithMarginsDrawsFromThePrintableOrigin) {
  size_t before = cups_->captured().size();
  DevMode init = settings(kDmPaperLetter, kDmColorMonochrome, 150);
  DeviceContext dc = gdi_.create_dc(std::nullopt, u"Margins", std::nullopt, &init);
  ASSERT_NE(dc, 0) << get_last_error();
  EXPECT_EQ(gdi_.get_device_caps(dc, kPhysicalWidth), 1275);  // 8.5 in
  EXPECT_EQ(gdi_.get_device_caps(dc, kPhysicalHeight), 1650);
  EXPECT_EQ(gdi_.get_device_caps(dc, kPhysicalOffsetX), 75);
  EXPECT_EQ(gdi_.get_device_caps(dc, kPhysicalOffsetY), 75);
  EXPECT_EQ(gdi_.get_device_caps(dc, kHorzRes), 1125);
  EXPECT_EQ(gdi_.get_device_caps(dc, kVertRes), 1500);
  DocInfo doc;
  doc.lpszDocName = u"Grey";
  ASSERT_GT(gdi_.start_doc(dc, doc), 0);
  ASSERT_GT(gdi_.start_page(dc), 0);
  Bitmap b = quad();
  // The whole bitmap into 10 x 10 at the printable origin.
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 10, 10, 0, 0, 2, 2, b.bits, b.info(), kDibRgbColors, kSrcCopy), 2);
  // Clipped to the printable area: nothing lands in the right margin.
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 1120, 0, 50, 10, 0, 0, 2, 2, b.bits, b.info(), kDibRgbColors, kSrcCopy), 2);
  ASSERT_GT(gdi_.end_page(dc), 0);
  ASSERT_GT(gdi_.end_doc(dc), 0) << get_last_error();
  gdi_.delete_dc(dc);

  auto jobs = cups_->wait_for_jobs(before + 1);
  ASSERT_TRUE(jobs) << jobs.error().message;
  auto pages = read_raster(jobs->back().data);
  ASSERT_EQ(pages.size(), 1u);
  const auto& p = pages[0];
  EXPECT_EQ(p.header.cupsColorSpace, CUPS_CSPACE_SW);
  EXPECT_EQ(p.header.cupsBitsPerPixel, 8u);
  EXPECT_STREQ(p.header.cupsPageSizeName, "na_letter_8.5x11in");
  EXPECT_EQ(p.at(75, 75), 76);    // red as grey
  EXPECT_EQ(p.at(80, 75), 150);   // green
  EXPECT_EQ(p.at(75, 80), 29);    // blue
  EXPECT_EQ(p.at(84, 84), 0);     // black
  EXPECT_EQ(p.at(74, 75), 255);   // margin stays white
  EXPECT_EQ(p.at(1199, 75), 76);  // last printable column
  EXPECT_EQ(p.at(1200, 75), 255);
}

TEST(RasterDeviceFailures, DocumentCutOffByTheSchedulerIsCancelledNotLeftWaiting) {
  PrivateCupsd cups(testing::CupsdOptions{.max_request_bytes = 64 * 1024});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Small"));
  CupsGdi gdi;
  DeviceContext dc = gdi.create_dc_a("Small", std::nullopt, std::nullopt, nullptr);
  ASSERT_NE(dc, 0) << get_last_error();
  ASSERT_EQ(gdi.reset_dc(dc, settings(kDmPaperA4, kDmColorColor, 150)), dc) << get_last_error();
  DocInfo doc;
  doc.lpszDocName = u"Too big";
  ASSERT_GT(gdi.start_doc(dc, doc), 0);
  // Pages of noise, so that compression keeps them large.
  std::vector<uint8_t> noise(64 * 64 * 4);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  Bitmap b{64, 64, noise};
  int ended = 1;
  for (int page = 0; page < 4 && ended > 0; ++page) {
    ASSERT_GT(gdi.start_page(dc), 0);
    ASSERT_GT(gdi.stretch_dib_bits(dc, 0, 0, 1200, 1700, 0, 0, 64, 64, b.bits, b.info(), kDibRgbColors, kSrcCopy),
              0);
    ended = gdi.end_page(dc);
  }
  EXPECT_EQ(gdi.end_doc(dc), kSpError);
  EXPECT_NE(get_last_error(), 0u);
  EXPECT_TRUE(gdi.delete_dc(dc));
  auto idle = cups.wait_until_idle(std::chrono::seconds(5));
  EXPECT_TRUE(idle) << idle.error().message;
  EXPECT_TRUE(cups.captured().empty());
}

TEST_F(RasterDeviceTest, FailuresGiveWin32Errors) {
  EXPECT_EQ(gdi_.create_dc(std::nullopt, u"NoSuchQueue", std::nullopt, nullptr), 0);
  EXPECT_EQ(get_last_error(), kErrorInvalidPrinterName);
  EXPECT_EQ(gdi_.create_dc_a("NoSuchQueue", std::nullopt, std::nullopt, nullptr), 0);
  EXPECT_EQ(get_last_error(), kErrorInvalidPrinterName);
  EXPECT_EQ(gdi_.get_device_caps(0x7777, kLogPixelsX), 0);
  EXPECT_EQ(get_last_error(), kErrorInvalidHandle);

  size_t before = cups_->captured().size();
  DeviceContext dc = gdi_.create_dc_a("Photo", std::nullopt, std::nullopt, nullptr);
  ASSERT_NE(dc, 0);
  DevMode bad;  // dmSize 0
  EXPECT_EQ(gdi_.reset_dc(dc, bad), 0);
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
  Bitmap b = quad();
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 1, 1, 0, 0, 2, 2, b.bits, b.info(), kDibRgbColors, kSrcCopy), 0);
  EXPECT_EQ(gdi_.start_page(dc), kSpError);
  EXPECT_EQ(get_last_error(), kErrorSplNoStartdoc);
  DocInfo doc;
  doc.lpszDocName = u"Nothing";
  ASSERT_GT(gdi_.start_doc(dc, doc), 0);
  ASSERT_GT(gdi_.start_page(dc), 0);
  // A source rectangle outside the bitmap, and too few bits.
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 1, 1, 1, 1, 2, 2, b.bits, b.info(), kDibRgbColors, kSrcCopy), 0);
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 1, 1, 0, 0, 2, 2, std::span(b.bits).first(8), b.info(), kDibRgbColors,
                                  kSrcCopy),
            0);
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
  // Colour masks that are not one whole byte each, or that share a byte; at 24 bits, a mask on a
  // fourth byte.
  for (std::array<uint32_t, 3> masks : {std::array<uint32_t, 3>{0xFF, 0xFF00, 0xFF00},
                                        std::array<uint32_t, 3>{0x3FF, 0xFFC00, 0x3FF00000},
                                        std::array<uint32_t, 3>{0, 0xFF00, 0xFF0000}}) {
    BitmapInfo masked = b.info();
    masked.bmiHeader.biCompression = kBiBitfields;
    std::copy(masks.begin(), masks.end(), masked.bmiColors);
    set_last_error(0);
    EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 1, 1, 0, 0, 2, 2, b.bits, masked, kDibRgbColors, kSrcCopy), 0);
    EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
  }
  BitmapInfo masked24 = b.info();
  masked24.bmiHeader.biCompression = kBiBitfields;
  masked24.bmiHeader.biBitCount = 24;
  masked24.bmiColors[0] = 0xFF000000;
  masked24.bmiColors[1] = 0xFF00;
  masked24.bmiColors[2] = 0xFF;
  EXPECT_EQ(gdi_.stretch_dib_bits(dc, 0, 0, 1, 1, 0, 0, 2, 2, b.bits, masked24, kDibRgbColors, kSrcCopy), 0);
  // Deleting the context mid-document abandons it: no job.
  EXPECT_TRUE(gdi_.delete_dc(dc));
  // Also once a page went out.
  dc = gdi_.create_dc_a("Photo", std::nullopt, std::nullopt, nullptr);
  ASSERT_GT(gdi_.start_doc(dc, doc), 0);
  ASSERT_GT(gdi_.start_page(dc), 0);
  ASSERT_GT(gdi_.end_page(dc), 0);
  EXPECT_TRUE(gdi_.delete_dc(dc));
  // A queue that rejects jobs fails at StartDoc.
  ASSERT_TRUE(cups_->reject_jobs("Photo"));
  dc = gdi_.create_dc_a("Photo", std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(gdi_.start_doc(dc, doc), kSpError);
  EXPECT_EQ(get_last_error(), kErrorInvalidPrinterState);
  gdi_.delete_dc(dc);
  ASSERT_TRUE(cups_->accept_jobs("Photo"));
  // A document without pages sends nothing either.
  dc = gdi_.create_dc_a("Photo", std::nullopt, std::nullopt, nullptr);
  ASSERT_GT(gdi_.start_doc(dc, doc), 0);
  EXPECT_GT(gdi_.end_doc(dc), 0);
  gdi_.delete_dc(dc);
  auto idle = cups_->wait_until_idle();
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_EQ(cups_->captured().size(), before);
}

}  // namespace
}  // namespace zembrit::platform
