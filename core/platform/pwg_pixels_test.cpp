// PWG raster compression against libcups' own: the same bytes for the same pages.

#include "platform/pwg_pixels.h"

#include <cups/raster.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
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

const char* colour_space(unsigned bpp) {
  switch (bpp) {
    case 1:
      return "sgray_8";
    case 3:
      return "srgb_8";
    default:
      return "cmyk_8";
  }
}

// A one-page PWG raster stream: libcups' header, then the pixels compressed by libcups or by us.
std::string stream(const Page& page, const std::vector<std::uint8_t>& pixels, bool ours) {
  std::string out;
  cups_raster_t* raster = cupsRasterOpenIO(append, &out, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG("iso_a4_210x297mm"), colour_space(page.bpp), 300, 300,
                          "one-sided", nullptr);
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

// Our stream is libcups' byte for byte, decodes back to the pixels, and is what the line writer
// gives whichever way it is fed.
void expect_as_libcups(const Page& page, const std::vector<std::uint8_t>& pixels) {
  const std::string theirs = stream(page, pixels, false);
  const std::string ours = stream(page, pixels, true);
  EXPECT_EQ(ours.size(), theirs.size()) << page.name;
  EXPECT_TRUE(ours == theirs) << page.name;
  const auto read = testing::read_raster(ours);
  ASSERT_EQ(read.size(), 1u) << page.name;
  EXPECT_EQ(read[0].pixels, pixels) << page.name;

  // Line by line: the same bytes, and they decode back to the page.
  const std::size_t line = std::size_t{page.width} * page.bpp;
  std::vector<std::uint8_t> whole;
  append_pwg_pixels(pixels.data(), line, page.height, page.bpp, whole);
  enum Feed { kAdd, kNext, kMiddle, kCopies };
  for (const Feed feed : {kAdd, kNext, kMiddle, kCopies}) {
    std::vector<std::uint8_t> by_line;
    PwgLineWriter writer(line, page.bpp, by_line);
    const std::vector<std::uint8_t> white(line, 0xFF);
    if (feed != kAdd) writer.use_fill(white.data());
    for (unsigned y = 0; y < page.height; ++y) {
      const std::uint8_t* row = pixels.data() + y * line;
      if (feed == kAdd) {
        writer.add(row);
      } else if (feed == kNext) {
        std::memcpy(writer.next_line(), row, line);
        writer.add_next();
      } else if (feed == kCopies) {
        // Equal lines at once, however many.
        unsigned same = 1;
        while (y + same < page.height && std::memcmp(row, row + std::size_t{same} * line, line) == 0) ++same;
        writer.add_copies(row, same);
        y += same - 1;
      } else {
        writer.add_middle(row, 0, line);
      }
    }
    writer.finish();
    EXPECT_TRUE(by_line == whole) << page.name << ", fed " << feed;
  }
  // The page's lines as the middles of wider white lines (white margins of every width around
  // the limits of a run): the same bytes as the wider page compressed whole.
  const std::pair<unsigned, unsigned> margins[] = {{1, 0}, {0, 1}, {1, 1}, {2, 2}, {0, 3}, {3, 0},
                                                   {127, 1}, {128, 2}, {129, 3}, {13, 14}, {255, 129}};
  for (const auto& [left, right] : margins) {
    const std::size_t wide = line + std::size_t{left + right} * page.bpp;
    std::vector<std::uint8_t> framed(wide * page.height, 0xFF);
    for (unsigned y = 0; y < page.height; ++y) {
      std::memcpy(&framed[y * wide + std::size_t{left} * page.bpp], pixels.data() + y * line, line);
    }
    std::vector<std::uint8_t> expected, by_line;
    append_pwg_pixels(framed.data(), wide, page.height, page.bpp, expected);
    PwgLineWriter writer(wide, page.bpp, by_line);
    const std::vector<std::uint8_t> white(wide, 0xFF);
    writer.use_fill(white.data());
    for (unsigned y = 0; y < page.height; ++y) {
      writer.add_middle(pixels.data() + y * line, std::size_t{left} * page.bpp, line);
    }
    writer.finish();
    EXPECT_TRUE(by_line == expected) << page.name << ", between white margins of " << left << " and " << right;
  }

  std::vector<std::uint8_t> decoded(pixels.size(), 0x55);
  EXPECT_TRUE(decode_pwg_pixels(whole, line, page.height, page.bpp, decoded.data())) << page.name;
  EXPECT_EQ(decoded, pixels) << page.name;
  EXPECT_FALSE(decode_pwg_pixels(whole, line, page.height + 1, page.bpp, decoded.data())) << page.name;
  if (whole.size() > 1) {
    std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 1);
    EXPECT_FALSE(decode_pwg_pixels(cut, line, page.height, page.bpp, decoded.data())) << page.name;
  }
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
    expect_as_libcups(page, pixels);
  }
}

// Lines of seeded random runs, each run a new colour, the colour before, or the colour before
// with one channel changed, of every length around the limits: 1-3, 15-17 (16 pixels are compared
// at once), 127-129 (a run's longest), 255-257; each line repeated 1-3, 255-257 or 511-513 times.
// Grey, RGB and (through the one-pixel-at-a-time encoder) CMYK.
TEST(PwgPixels, CompressesAsLibcupsDoesAroundEveryLimit) {
  const unsigned lengths[] = {1, 2, 3, 15, 16, 17, 127, 128, 129, 255, 256, 257};
  const unsigned repeats[] = {1, 1, 1, 2, 3, 255, 256, 257, 511, 512, 513};
  for (const unsigned bpp : {1u, 3u, 4u}) {
    for (const unsigned width : {1u, 15u, 16u, 17u, 18u, 33u, 129u, 130u, 257u, 700u}) {
      std::mt19937 random(bpp * 1000 + width);
      auto pick = [&](auto& table) { return table[random() % std::size(table)]; };
      std::vector<std::uint8_t> pixels, line(std::size_t{width} * bpp), colour(bpp, 0xFF);
      unsigned height = 0;
      for (int lines = 0; lines < 24; ++lines) {
        for (unsigned x = 0; x < width;) {
          switch (random() % 3) {
            case 0:
              for (auto& c : colour) c = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
              break;
            case 1:
              colour[random() % bpp] ^= static_cast<std::uint8_t>(1 + random() % 255);
              break;
            default:
              break;  // the run goes on in the same colour after a break of the run's count
          }
          // Runs of single differing pixels as often as long ones.
          const unsigned length = random() % 2 ? pick(lengths) : 1;
          for (unsigned k = 0; k < length && x < width; ++k, ++x) std::copy(colour.begin(), colour.end(), &line[x * bpp]);
        }
        const unsigned repeat = pick(repeats);
        for (unsigned r = 0; r < repeat; ++r) pixels.insert(pixels.end(), line.begin(), line.end());
        height += repeat;
      }
      const std::string name = "random, " + std::to_string(bpp) + " bytes a pixel, " + std::to_string(width) + " wide";
      expect_as_libcups({name.c_str(), width, height, bpp, {}}, pixels);
    }
  }
}

}  // namespace
}  // namespace zembrit::platform
