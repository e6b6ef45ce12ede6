#pragma once
// Pictures for the raster and label paths: decoding image files to RGBA (libvips), a separable
// Lanczos3 resample to an exact size, and PNG / JPEG / ... encoding (for tests and debugging).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pdf/page_image.h"

namespace zembrit::winprint {

// The formats the decoder recognises from their leading bytes.
enum class ImageFormat { Png, Jpeg, Gif, Bmp, Tiff };

// The format whose signature `data` starts with, if any.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data);

// Decoded pictures may take at most this many bytes as 8-bit RGBA.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{512} << 20;

// Decodes a PNG, JPEG, GIF (first frame), BMP or TIFF file into 8-bit RGBA: grey is expanded to
// equal R, G and B, a missing alpha channel becomes 255, 16-bit and floating-point channels are
// scaled to 8 bits. Errors: "The image format could not be determined", "Image is too large to
// decode: {}x{} pixels", or the decoder's own text.
Result<pdf::PageImage> decode_image(std::span<const std::uint8_t> data);

// Resamples to exactly width x height (aspect ratio not kept) with the separable Lanczos3
// filter sinc(x)·sinc(x/3), |x| < 3, widened by the reduction factor when shrinking. R, G, B and
// A are resampled alike. An image of that size already is returned as a copy.
pdf::PageImage resize_lanczos3(const pdf::PageImage& image, std::uint32_t width, std::uint32_t height);

// Encodes RGBA pixels with libvips; `suffix` picks the format (".png", ".jpg", ".gif", ".tif",
// ".bmp", ...). Used by tests and debugging aids.
Result<std::vector<std::uint8_t>> encode_image(const pdf::PageImage& image, std::string_view suffix);

}  // namespace zembrit::winprint
