/*
 * Decodes picture files, recognised by their leading bytes, into 8-bit RGBA pixel buffers through
 * libvips; resizes such buffers with a separable Lanczos-3 filter; and encodes them back into
 * image files. The libvips functions come from a loaded library table. decode_image and
 * encode_image call start_vips first, and api() relies on that call having succeeded. Decoding
 * goes through these steps in order: sniff the format, load, check the size, convert to 8-bit sRGB
 * with alpha, then copy into a PageImage whose byte count must equal width × height × 4. ImageRef
 * holds each intermediate VipsImage, so an early return drops it. Resizing is plain C++ and does
 * not use libvips.
 */
#include "winprint/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "pdf/vips_library.h"

namespace zembrit::winprint {
namespace {

// libvips is loaded on the first picture; the helpers below run only after that succeeded.
Result<void> start_vips() {
  if (auto library = pdf::vips_library(); !library) return std::unexpected(library.error());
  return {};
}

const pdf::VipsLibrary& api() { return **pdf::vips_library(); }

// The libvips error text of the last failure, cleared afterwards.
std::string vips_failure() {
  std::string text = api().vips_error_buffer();
  api().vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing breaks are trimmed first, and each inner line break then becomes "; ". For example,
  // "bad header\nread failed\n" gives "bad header; read failed".
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) text.replace(at, 1, "; ");
  // Callers pass this text straight into their failure, so it is never left empty.
  if (text.empty()) text = "image processing failed";
  return text;
}

// Owns one VipsImage reference.
struct ImageRef {
  VipsImage* image = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* i) : image(i) {}
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (image) api().g_object_unref(image);
  }
  // Replaces the held image by `next` (the result of an operation on it).
  void reset(VipsImage* next) {
    // The input reference is dropped only once an operation has produced its output. If an
    // operation fails, the caller returns without calling reset, and the destructor releases the
    // input that is still held.
    if (image) api().g_object_unref(image);
    image = next;
  }
};

bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Returns the libvips status, where nonzero means failure; an unlisted enum value also fails, with
// -1. With fail_on set to truncated, a cut-off file fails instead of giving partial pixels. BMP is
// read through the magick loader.
int load(ImageFormat format, std::span<const std::uint8_t> data, VipsImage** out) {
  void* bytes = const_cast<std::uint8_t*>(data.data());
  switch (format) {
    case ImageFormat::Png:
      return api().vips_pngload_buffer(bytes, data.size(), out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::Jpeg:
      return api().vips_jpegload_buffer(bytes, data.size(), out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::Gif:
      return api().vips_gifload_buffer(bytes, data.size(), out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::Tiff:
      return api().vips_tiffload_buffer(bytes, data.size(), out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    case ImageFormat::Bmp:
      return api().vips_magickload_buffer(bytes, data.size(), out, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  }
  return -1;
}

// Brings a decoded picture to 8-bit sRGB with alpha.
bool to_rgba8(ImageRef& picture) {
  VipsImage* next = nullptr;
  const VipsBandFormat format = api().vips_image_get_format(picture.image);
  if (format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE) {
    // Floating-point samples are 0..1.
    if (api().vips_linear1(picture.image, &next, 255.0, 0.0, nullptr)) return false;
    picture.reset(next);
    if (api().vips_cast_uchar(picture.image, &next, nullptr)) return false;
    picture.reset(next);
  }
  const VipsInterpretation kind = api().vips_image_guess_interpretation(picture.image);
  // A picture that is not sRGB, or whose samples are not bytes, is converted to sRGB here.
  if (kind != VIPS_INTERPRETATION_sRGB || api().vips_image_get_format(picture.image) != VIPS_FORMAT_UCHAR) {
    if (api().vips_colourspace(picture.image, &next, VIPS_INTERPRETATION_sRGB, nullptr)) return false;
    picture.reset(next);
  }
  // The format is checked again because it may still not be UCHAR after vips_colourspace.
  if (api().vips_image_get_format(picture.image) != VIPS_FORMAT_UCHAR) {
    if (api().vips_cast_uchar(picture.image, &next, nullptr)) return false;
    picture.reset(next);
  }
  const int bands = api().vips_image_get_bands(picture.image);
  // Three bands get an opaque alpha band of 255, more than four keep only the first four, and
  // fewer than three fail. The failure is raised through vips_error so that vips_failure reports
  // it.
  if (bands == 3) {
    if (api().vips_bandjoin_const1(picture.image, &next, 255.0, nullptr)) return false;
    picture.reset(next);
  } else if (bands > 4) {
    if (api().vips_extract_band(picture.image, &next, 0, "n", 4, nullptr)) return false;
    picture.reset(next);
  } else if (bands < 3) {
    api().vips_error("zembrit", "unsupported number of colour channels: %d", bands);
    return false;
  }
  return true;
}

// Computes sinc(x)·sinc(x/3), which is 1 at 0 and 0 from 3 onwards. For example, x = 1.5 gives
// 3·sin(1.5π)·sin(0.5π)/(1.5π)² ≈ −0.135, one of the negative lobes.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Filter taps of one output position: first source index and normalised weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Output pixel i is centred at (i + 0.5)·scale in source coordinates. When shrinking, the kernel
// is stretched by scale so that every source pixel contributes. Example: 4 → 2 gives scale 2 and
// support 6, so output 0 (centre 1) takes sources 0..3 at kernel positions −0.25, 0.25, 0.75 and
// 1.25, normalised to sum 1.
std::vector<Taps> make_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  std::vector<Taps> taps(out_size);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    // hi is capped at in_size, so first + weights.size() never passes the source edge, and the
    // loops in resize_lanczos3 read only inside the row or column.
    const auto hi = static_cast<std::int64_t>(std::min<double>(in_size, std::ceil(centre + support)));
    Taps& t = taps[i];
    t.first = static_cast<std::uint32_t>(lo);
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double v = lanczos3((j + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || sum == 0) {  // cannot happen for sizes >= 1, but keep the nearest pixel
      t.first = static_cast<std::uint32_t>(std::min<double>(in_size - 1, std::floor(centre)));
      t.weights = {1.0f};
      continue;
    }
    t.weights.reserve(w.size());
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return taps;
}

// Rounds to the nearest value and clamps, because the negative lobes can push a filtered sample
// below 0 or above 255.
std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data) {
  if (starts_with(data, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(data, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return ImageFormat::Gif;
  // Any data that starts with the two bytes "BM" is taken as a BMP.
  if (starts_with(data, "BM")) return ImageFormat::Bmp;
  // TIFF is recognised in both byte orders, little-endian "II" and big-endian "MM".
  if (starts_with(data, std::string_view("II*\0", 4)) || starts_with(data, std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  return std::nullopt;
}

Result<pdf::PageImage> decode_image(std::span<const std::uint8_t> data) {
  const auto format = sniff_image_format(data);
  if (!format) return fail("The image format could not be determined");
  ZEMBRIT_TRY(start_vips());

  ImageRef picture;
  // The error buffer is cleared first, so the later checks of it see only messages from this
  // decode.
  api().vips_error_clear();
  if (load(*format, data, &picture.image)) return fail(vips_failure());
  const auto width = static_cast<std::uint64_t>(api().vips_image_get_width(picture.image));
  const auto height = static_cast<std::uint64_t>(api().vips_image_get_height(picture.image));
  // The size is checked in 64 bits, before the costly conversion and copy, so width × height × 4
  // cannot wrap.
  if (width * height * 4 > kMaxDecodedBytes) return failf("Image is too large to decode: {}x{} pixels", width, height);
  if (!to_rgba8(picture)) return fail(vips_failure());

  size_t size = 0;
  void* memory = api().vips_image_write_to_memory(picture.image, &size);
  // A damaged file can fail while its pixels are read and still give a buffer; the failure is
  // then only in the error text.
  if (memory && *api().vips_error_buffer() != '\0') {
    api().g_free(memory);
    memory = nullptr;
  }
  if (!memory) return fail(vips_failure());
  pdf::PageImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  image.pixels.assign(bytes, bytes + size);
  api().g_free(memory);
  // A buffer of any other length means the result is not four bytes per pixel, so it is rejected
  // rather than misread.
  if (image.pixels.size() != width * height * 4) return fail("image decoder returned an unexpected pixel layout");
  return image;
}

pdf::PageImage resize_lanczos3(const pdf::PageImage& image, std::uint32_t width, std::uint32_t height) {
  // An unchanged size returns a copy of the input without filtering.
  if (image.width == width && image.height == height) return image;
  pdf::PageImage out;
  out.width = width;
  out.height = height;
  // A zero width or height gives an image with no pixels.
  if (width == 0 || height == 0) return out;
  out.pixels.assign(static_cast<size_t>(width) * height * 4, 0);  // transparent black from an empty image
  if (image.width == 0 || image.height == 0) return out;

  // Horizontal pass into floats, then the vertical pass into bytes.
  const auto horizontal = make_taps(image.width, width);
  // The intermediate buffer is source-height rows of target-width floats, 4 per pixel. For
  // example, 1000 source rows resized to 2000 wide need 8 million floats, 32 MB.
  std::vector<float> middle(static_cast<size_t>(width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.width * 4;
    float* dst = middle.data() + static_cast<size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = horizontal[x];
      float acc[4] = {0, 0, 0, 0};
      const std::uint8_t* src = row + static_cast<size_t>(t.first) * 4;
      for (float w : t.weights) {
        for (int c = 0; c < 4; ++c) acc[c] += w * src[c];
        src += 4;
      }
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = acc[c];
    }
  }
  const auto vertical = make_taps(image.height, height);
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<float> acc(stride);
  // Each output row sums whole rows of the intermediate buffer, weighted by that row's vertical
  // taps.
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = vertical[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* src = middle.data() + static_cast<size_t>(t.first) * stride;
    for (float w : t.weights) {
      for (size_t i = 0; i < stride; ++i) acc[i] += w * src[i];
      src += stride;
    }
    std::uint8_t* dst = out.pixels.data() + y * stride;
    for (size_t i = 0; i < stride; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_image(const pdf::PageImage& image, std::string_view suffix) {
  ZEMBRIT_TRY(start_vips());
  // The buffer must hold exactly 4 bytes per pixel, because it is handed to libvips as 4 UCHAR
  // bands.
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("image pixels do not match its size");
  }
  ImageRef picture(api().vips_image_new_from_memory(image.pixels.data(), image.pixels.size(),
                                              static_cast<int>(image.width), static_cast<int>(image.height), 4,
                                              VIPS_FORMAT_UCHAR));
  if (!picture.image) return fail(vips_failure());
  void* buffer = nullptr;
  size_t size = 0;
  int status;
  if (suffix == ".bmp" || suffix == ".gif") {
    // libvips has no BMP saver, and its GIF saver garbles small pictures.
    status = api().vips_magicksave_buffer(picture.image, &buffer, &size, "format", suffix == ".bmp" ? "BMP" : "GIF",
                                    nullptr);
  } else {
    // The suffix, such as ".png", selects the libvips saver. It is copied into a std::string
    // because the call needs a NUL-terminated name.
    const std::string name(suffix);
    status = api().vips_image_write_to_buffer(picture.image, name.c_str(), &buffer, &size, nullptr);
  }
  if (status) return fail(vips_failure());
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::vector<std::uint8_t> out(bytes, bytes + size);
  // The bytes are copied into the vector first, so the libvips buffer can be freed before
  // returning.
  api().g_free(buffer);
  return out;
}

}  // namespace zembrit::winprint
