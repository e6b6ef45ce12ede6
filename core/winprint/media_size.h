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

// The size of a fixed name: the IPP names na_letter_8.5x11in, iso_a4_210x297mm and Custom.4x6in,
// and the names the window offers ("A4", "A5", "Letter", "Legal", "Envelope" (#10),
// "Custom.4x6"); nothing for any other name.
std::optional<MediaSize> named_paper_size(std::string_view media);

// Always a size: a fixed name's, else what the name carries, else A4 (210 x 297), with a warning
// naming the unknown name.
MediaSize paper_size_mm(std::string_view media);

// The size a media name carries ("{w}x{h}in|mm" anywhere, also with "_x_" or "*" between, or a
// bare "{w}x{h}" in millimetres), or nothing.
std::optional<MediaSize> parse_paper_dimensions(std::string_view media);

}  // namespace zembrit::winprint
