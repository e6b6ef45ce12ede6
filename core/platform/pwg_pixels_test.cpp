// PWG raster compression against libcups' own: the same bytes for the same pages.

#include "platform/pwg_pixels.h"

#include <cups/raster.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/pwg_raster.h"

namespace zembrit::platform {
namespace {

ssize_t append(void* ctx, unsigned char* buffer, size_t length) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

struct Page {
  const char* name;
  unsigned width, height, bpp;
  std::function<std::uint8_t(unsigned x, unsigned y, unsigned channel)> pixel;
};

// A one-page PWG raster stream: libcups' header, then the pixels compressed by libcups or by us.
std::string stream(const Page& page, const std::vector<std::uint8_t>& pixels, bool ours) {
  std::string out;
  cups_raster_t* raster = cupsRasterOpenIO(append, &out, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG("iso_a4_210x297mm"), page.bpp == 3 ? "srgb_8" : "sgray_8", 300,
                          300, "one-sided", nullptr);
  header.cupsWidth = page.width;
  header.cupsHeight = page.height;
  header.cupsBytesPerLine = page.width * page.bpp;
  EXPECT_TRUE(cupsRasterWriteHeader2(raster, &header));
  const std::size_t line = header.cupsBytesPerLine;
  if (ours) {
    std::vector<std::uint8_t> encoded;
    append_pwg_pixels(pixels.data(), line, page.height, page.bpp, encoded);
    out.append(encoded.begin(), encoded.end());
  } else {
    for (unsigned y = 0; y < page.height; ++y) {
      EXPECT_EQ(cupsRasterWritePixels(raster, const_cast<std::uint8_t*>(pixels.data()) + y * line,
                                      static_cast<unsigned>(line)),
                line);
    }
  }
  cupsRasterClose(raster);
  return out;
}

TEST(PwgPixels, CompressesAsLibcupsDoes) {
  auto noise = [](unsigned x, unsigned y, unsigned c) {
    return static_cast<std::uint8_t>(((x * 7919u + y * 104729u + c * 31u) >> 3) % 5 == 0 ? 200 : x % 3);
  };
  const Page pages[] = {
      {"white", 300, 20, 3, [](unsigned, unsigned, unsigned) { return std::uint8_t{255}; }},
      {"all different", 300, 3, 3, [](unsigned x, unsigned, unsigned c) { return std::uint8_t(x * 3 + c); }},
      {"pairs", 301, 3, 3, [](unsigned x, unsigned, unsigned) { return std::uint8_t(x / 2); }},
      {"runs across 128", 700, 2, 3, [](unsigned x, unsigned, unsigned) { return std::uint8_t(x / 129); }},
      {"singles then a run", 260, 2, 3, [](unsigned x, unsigned, unsigned) { return std::uint8_t(x < 130 ? x : 0); }},
      {"one pixel", 1, 5, 3, [](unsigned, unsigned y, unsigned) { return std::uint8_t(y / 2); }},
      {"two pixels", 2, 2, 3, [](unsigned x, unsigned, unsigned) { return std::uint8_t(x); }},
      {"last pixel differs", 50, 1, 3, [](unsigned x, unsigned, unsigned) { return std::uint8_t(x == 49); }},
      {"one channel differs", 40, 1, 3, [](unsigned x, unsigned, unsigned c) { return std::uint8_t(c == 2 && x % 4 == 0); }},
      {"600 same lines", 64, 600, 3, [](unsigned x, unsigned y, unsigned) { return std::uint8_t(y < 300 ? x : 7); }},
      {"noise", 513, 40, 3, noise},
      {"grey noise", 513, 40, 1, noise},
      {"grey lines repeating", 100, 520, 1, [](unsigned x, unsigned y, unsigned) { return std::uint8_t(y / 257 + x / 50); }},
  };
  for (const Page& page : pages) {
    std::vector<std::uint8_t> pixels(std::size_t{page.width} * page.height * page.bpp);
    for (unsigned y = 0; y < page.height; ++y) {
      for (unsigned x = 0; x < page.width; ++x) {
        for (unsigned c = 0; c < page.bpp; ++c) pixels[(std::size_t{y} * page.width + x) * page.bpp + c] = page.pixel(x, y, c);
      }
    }
    const std::string theirs = stream(page, pixels, false);
    const std::string ours = stream(page, pixels, true);
    EXPECT_EQ(ours.size(), theirs.size()) << page.name;
    EXPECT_TRUE(ours == theirs) << page.name;
    const auto read = testing::read_raster(ours);
    ASSERT_EQ(read.size(), 1u) << page.name;
    EXPECT_EQ(read[0].pixels, pixels) << page.name;

    // Line by line: the same bytes, and they decode back to the page.
    const std::size_t line = std::size_t{page.width} * page.bpp;
    std::vector<std::uint8_t> whole, by_line;
    append_pwg_pixels(pixels.data(), line, page.height, page.bpp, whole);
    PwgLineWriter writer(line, page.bpp, by_line);
    for (unsigned y = 0; y < page.height; ++y) writer.add(pixels.data() + y * line);
    writer.finish();
    EXPECT_TRUE(by_line == whole) << page.name;
    std::vector<std::uint8_t> decoded(pixels.size(), 0x55);
    EXPECT_TRUE(decode_pwg_pixels(whole, line, page.height, page.bpp, decoded.data())) << page.name;
    EXPECT_EQ(decoded, pixels) << page.name;
    EXPECT_FALSE(decode_pwg_pixels(whole, line, page.height + 1, page.bpp, decoded.data())) << page.name;
    if (whole.size() > 1) {
      std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 1);
      EXPECT_FALSE(decode_pwg_pixels(cut, line, page.height, page.bpp, decoded.data())) << page.name;
    }
  }
}

}  // namespace
}  // namespace zembrit::platform
