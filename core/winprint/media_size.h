#pragma once
// Paper sizes in millimetres from media names such as "iso_a5_148x210mm", "Custom.4x8in" or
// "100x150".

#include <optional>
#include <string_view>

namespace zembrit::winprint {

struct MediaSize {
  float width = 0;   // millimetres
  float height = 0;  // millimetres
  bool operator==(const MediaSize&) const = default;
};

// Always a size: three fixed names, else what the name carries, else A4 (210 x 297).
MediaSize paper_size_mm(std::string_view media);

// The size a media name carries ("{w}x{h}in|mm" anywhere, also with "_x_" or "*" between, or a
// bare "{w}x{h}" in millimetres), or nothing.
std::optional<MediaSize> parse_paper_dimensions(std::string_view media);

}  // namespace zembrit::winprint
