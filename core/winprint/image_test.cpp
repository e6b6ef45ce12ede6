/*
 * Tests the image functions together. A synthetic RGBA picture is encoded in each format with
 * encode_image, and each result must sniff as that format and decode back to the same size with
 * nearly the same bytes. Other tests build a 16-bit grey PNG directly with libvips, pass
 * unreadable or truncated data, and patch a PNG header to claim a huge size, which reaches each of
 * the decoder's error texts. The resize test checks that flat colour comes out exact and that a
 * black-to-white edge keeps its place.
 */
#include "winprint/image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>

#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

using test::solid;

// A 24x16 picture: red, green and blue columns 8 pixels wide, semi-transparent bottom rows.
pdf::PageImage sample() {
  pdf::PageImage image = solid(24, 16, 0, 0, 0);
  const std::uint8_t colours[3][3] = {{220, 20, 30}, {10, 200, 40}, {30, 40, 210}};
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 24; ++x) {
      // Pixels are row-major RGBA, 4 bytes each, so pixel (x, y) starts at (y * 24 + x) * 4; for
      // example (9, 1) starts at byte 132.
      std::uint8_t* p = &image.pixels[(y * 24 + x) * 4];
      // x / 8 gives colour 0, 1 or 2 for columns 0–7, 8–15 and 16–23.
      const auto& c = colours[x / 8];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      // Rows 12 to 15 get alpha 128; the formats without alpha leave these rows out of the
      // comparison below.
      p[3] = y >= 12 ? 128 : 255;
    }
  }
  return image;
}

TEST(DecodeImage, EveryFormatComesBackAsRgba) {
  struct Case {
    const char* suffix;
    ImageFormat format;
    // The largest difference allowed for each byte.
    int tolerance;       // lossy formats
    // Whether the format stores alpha; when false, alpha bytes and the half-transparent rows are
    // not compared.
    bool keeps_alpha;
  } cases[] = {{".png", ImageFormat::Png, 0, true},   {".tif", ImageFormat::Tiff, 0, true},
               {".bmp", ImageFormat::Bmp, 0, true},   {".gif", ImageFormat::Gif, 12, false},
               {".jpg[Q=100,subsample_mode=off]", ImageFormat::Jpeg, 8, false}};
  const pdf::PageImage original = sample();
  for (const auto& c : cases) {
    auto encoded = encode_image(original, c.suffix);
    ASSERT_TRUE(encoded) << c.suffix << ": " << encoded.error().message;
    // The suffix given to encode_image must lead to the signature that sniff_image_format expects.
    EXPECT_EQ(sniff_image_format(*encoded), c.format) << c.suffix;
    auto decoded = decode_image(*encoded);
    ASSERT_TRUE(decoded) << c.suffix << ": " << decoded.error().message;
    ASSERT_EQ(decoded->width, 24u) << c.suffix;
    ASSERT_EQ(decoded->height, 16u) << c.suffix;
    ASSERT_EQ(decoded->pixels.size(), 24u * 16 * 4);
    for (size_t i = 0; i < original.pixels.size(); ++i) {
      // Bytes at i % 4 == 3 are alpha; bytes from index 12 * 24 * 4 = 1152 onwards belong to rows
      // 12 to 15.
      const bool alpha = i % 4 == 3;
      // Formats without alpha flatten the half-transparent rows 12 to 15.
      if (!c.keeps_alpha && (alpha || i >= 12u * 24 * 4)) continue;
      // Lossy codecs get a tolerance.
      ASSERT_NEAR(decoded->pixels[i], original.pixels[i], c.tolerance) << c.suffix << " byte " << i;
    }
    // JPEG stores no alpha, so the decoder must add 255 to every pixel.
    if (c.format == ImageFormat::Jpeg) {
      for (size_t i = 3; i < decoded->pixels.size(); i += 4) ASSERT_EQ(decoded->pixels[i], 255) << "alpha added";
    }
  }
}

TEST(DecodeImage, GreyAndSixteenBitPicturesBecomeEightBitRgb) {
  VIPS_INIT("test");
  // 2x1 16-bit grey PNG: 65535 and 32896 (= 128 * 257).
  std::uint16_t grey16[2] = {65535, 32896};
  // One 16-bit band; tagging it GREY16 makes pngsave write a 16-bit grey PNG rather than something
  // else.
  VipsImage* in = vips_image_new_from_memory(grey16, sizeof grey16, 2, 1, 1, VIPS_FORMAT_USHORT);
  ASSERT_NE(in, nullptr);
  VipsImage* tagged = nullptr;
  ASSERT_EQ(vips_copy(in, &tagged, "interpretation", VIPS_INTERPRETATION_GREY16, nullptr), 0);
  void* buffer = nullptr;
  size_t size = 0;
  ASSERT_EQ(vips_pngsave_buffer(tagged, &buffer, &size, nullptr), 0);
  std::vector<std::uint8_t> png(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
  // The libvips buffer and images are released before decoding, so only the copied bytes reach
  // decode_image.
  g_free(buffer);
  g_object_unref(tagged);
  g_object_unref(in);

  auto decoded = decode_image(png);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Each grey sample becomes three equal bytes and gains an alpha of 255; 32896 / 257 gives 128.
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 128, 128, 128, 255}));
}

TEST(DecodeImage, UnknownOrBrokenData) {
  // None of these strings begins with a known signature, the empty one included, so sniffing fails
  // before any decoder runs.
  for (std::string data : {std::string(""), std::string("%PD"), std::string("hello world"),
                           std::string("<svg xmlns='http://www.w3.org/2000/svg'/>")}) {
    auto result = decode_image(test::bytes(data));
    ASSERT_FALSE(result) << data;
    EXPECT_EQ(result.error().message, "The image format could not be determined");
  }
  auto png = encode_image(sample(), ".png");
  ASSERT_TRUE(png);
  // Half a PNG still starts with its signature, so the error text comes from the decoder, and the
  // test only checks that it is not empty.
  png->resize(png->size() / 2);
  auto truncated = decode_image(*png);
  ASSERT_FALSE(truncated);
  EXPECT_FALSE(truncated.error().message.empty());
}

TEST(DecodeImage, RefusesPicturesOverTheMemoryLimit) {
  // A PNG header claiming 20000 x 20000 pixels (1.6 GB as RGBA).
  pdf::PageImage small = solid(1, 1, 0, 0, 0);
  auto png = encode_image(small, ".png");
  ASSERT_TRUE(png);
  auto& b = *png;
  // IHDR: width and height at bytes 16..23, its CRC over bytes 12..28 at 29..32.
  const std::uint32_t side = 20000;
  for (int i = 0; i < 4; ++i) {
    // Big-endian: i = 0 takes the top byte, so 20000 (0x4E20) is written as 00 00 4E 20.
    b[16 + i] = static_cast<std::uint8_t>(side >> (24 - 8 * i));
    b[20 + i] = static_cast<std::uint8_t>(side >> (24 - 8 * i));
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  // Bytes 12 to 28 are the chunk type and the 13 data bytes of IHDR.
  for (int i = 12; i < 29; ++i) {
    crc ^= b[i];
    // Bitwise CRC-32 as PNG uses it: 0u - (crc & 1u) is all ones only when the low bit is set, and
    // only then is the polynomial XORed in.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) b[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  auto result = decode_image(b);
  ASSERT_FALSE(result);
  // 20000 * 20000 * 4 is 1.6e9 bytes, well above kMaxDecodedBytes (536870912), so the header alone
  // is refused.
  EXPECT_EQ(result.error().message, "Image is too large to decode: 20000x20000 pixels");
}

TEST(ResizeLanczos3, KeepsFlatColourAndEdges) {
  for (auto [w, h] : {std::pair{5u, 3u}, {50u, 40u}, {17u, 90u}}) {
    // A flat picture, alpha 200 included, must come out exactly the same whether each axis shrinks
    // (5x3) or grows (17x90 in height).
    const auto flat = resize_lanczos3(solid(20, 30, 10, 120, 240, 200), w, h);
    ASSERT_EQ(flat.width, w);
    ASSERT_EQ(flat.height, h);
    for (size_t i = 0; i < flat.pixels.size(); i += 4) {
      ASSERT_EQ(flat.pixels[i], 10);
      ASSERT_EQ(flat.pixels[i + 1], 120);
      ASSERT_EQ(flat.pixels[i + 2], 240);
      ASSERT_EQ(flat.pixels[i + 3], 200);
    }
  }
  // A vertical edge in the middle stays in the middle, with Lanczos ringing near it only.
  pdf::PageImage edge = solid(40, 2, 255, 255, 255);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) std::fill_n(&edge.pixels[(y * 40 + x) * 4], 3, 0);
  for (std::uint32_t w : {10u, 100u}) {
    const auto out = resize_lanczos3(edge, w, 2);
    // For w = 10 the checks read pixels 0, 9, 3 and 6, and for w = 100 pixels 0, 99, 48 and 51;
    // the bounds near the middle are looser to allow for ringing.
    EXPECT_LT(out.pixels[0], 5);
    EXPECT_GT(out.pixels[(w - 1) * 4], 250);
    EXPECT_LT(out.pixels[(w / 2 - 2) * 4], 60);
    EXPECT_GT(out.pixels[(w / 2 + 1) * 4], 195);
  }
  // The same size is a copy.
  EXPECT_EQ(resize_lanczos3(edge, 40, 2).pixels, edge.pixels);
}

}  // namespace
}  // namespace zembrit::winprint
