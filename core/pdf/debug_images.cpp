/*
 * Writes two PNG copies of a rendered page into a "pdf_debug" folder under the current working
 * directory: the page as drawn, and the same pixels with every alpha set to 255. Padded 3-channel
 * pages are first repacked into tight RGBA, because save_png hands libvips exactly width × height
 * × 4 bytes. Every failure is logged as a warning and nothing is returned or thrown.
 */
#include "pdf/debug_images.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "log/log.h"
#include "pdf/log_target.h"
#include "pdf/vips_library.h"

namespace zembrit::pdf {
namespace {

namespace fs = std::filesystem;

// Saves RGBA pixels as PNG; returns the failure text, or nothing on success.
std::optional<std::string> save_png(const PageImage& image, const fs::path& path) {
  // The library is loaded at run time; when that fails, its error text is the failure.
  auto library = vips_library();
  if (!library) return library.error().message;
  const VipsLibrary& vips = **library;
  // The image is built over the caller's buffer as four 8-bit bands, so the pixels must be tightly
  // packed RGBA.
  VipsImage* picture = vips.vips_image_new_from_memory(image.pixels.data(), image.pixels.size(),
                                                  static_cast<int>(image.width),
                                                  static_cast<int>(image.height), 4,
                                                  VIPS_FORMAT_UCHAR);
  if (!picture) {
    // The text is copied before the shared libvips error buffer is cleared.
    std::string text = vips.vips_error_buffer();
    vips.vips_error_clear();
    return text;
  }
  const int status = vips.vips_pngsave(picture, path.c_str(), nullptr);
  // The image is released whether or not saving succeeded.
  vips.g_object_unref(picture);
  if (status != 0) {
    std::string text = vips.vips_error_buffer();
    vips.vips_error_clear();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  return std::nullopt;
}

// The page as R, G, B, A: opaque pages are drawn without an alpha channel.
PageImage as_rgba(const PageImage& image) {
  PageImage out{image.width, image.height, {}};
  out.pixels.resize(std::size_t{image.width} * image.height * 4);
  const std::size_t stride = image.stride();
  // Rows are read at the padded stride and written tightly: width 5 gives input rows of (15 + 3) /
  // 4 × 4 = 16 bytes, output rows of 20.
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t* from = image.pixels.data() + y * stride;
    std::uint8_t* to = out.pixels.data() + y * image.width * 4;
    for (std::size_t x = 0; x < image.width; ++x, from += 3, to += 4) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      to[3] = 255;
    }
  }
  return out;
}

}  // namespace

void write_debug_images(const PageImage& page, int page_number) {
  // Only 3-channel pages are converted; 4-channel pages are saved as they are.
  const std::optional<PageImage> converted =
      page.channels == 3 ? std::optional<PageImage>(as_rgba(page)) : std::nullopt;
  const PageImage& image = converted ? *converted : page;
  const fs::path folder = "pdf_debug";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    // Saving still goes ahead, and its failures are logged on their own.
    if (ec) log::warn(kTarget, "Failed to create debug directory: {}", ec.message());
  }

  const fs::path original = folder / fmt::format("page_{}_original.png", page_number);
  if (auto failure = save_png(image, original)) {
    log::warn(kTarget, "Failed to save debug image: {}", *failure);
  } else {
    log::debug(kTarget, "Saved debug image to: {}", original.string());
  }

  PageImage opaque = image;
  // Bytes 3, 7, 11, … are the alpha bytes; for a converted page these are already 255, so both
  // files match.
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  const fs::path opaque_path = folder / fmt::format("page_{}_opaque.png", page_number);
  if (auto failure = save_png(opaque, opaque_path)) {
    log::warn(kTarget, "Failed to save opaque debug image: {}", *failure);
  }
}

}  // namespace zembrit::pdf
