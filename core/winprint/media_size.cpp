#include "winprint/media_size.h"

#include <locale.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "log/log.h"
#include "pdf/number_text.h"
#include "winprint/log_target.h"

namespace zembrit::winprint {
namespace {

// Numbers are read with a "." as decimal point whatever the process's locale says (the
// windowed program takes the user's, where "8.5" may read as 8). Out-of-range values become
// infinity or zero.
std::optional<float> read_float(const std::ssub_match& group) {
  if (!group.matched) return std::nullopt;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string text = group.str();
  char* end = nullptr;
  const float value = strtof_l(text.c_str(), &end, c_locale);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

// A number as read, for the log (written out in full: 8.5, 11, 100000000000000000000).
std::string as_read(const std::ssub_match& group) { return pdf::plain_number(*read_float(group)); }

// Width and height from groups 1 and 2, in millimetres when the unit (group 3, if any) is "in".
std::optional<MediaSize> size_from(const std::smatch& m, bool with_unit) {
  const auto width = read_float(m[1]);
  const auto height = read_float(m[2]);
  if (!width || !height || (with_unit && !m[3].matched)) return std::nullopt;
  if (with_unit && m[3].str() == "in") return MediaSize{*width * 25.4f, *height * 25.4f};
  return MediaSize{*width, *height};
}

}  // namespace

std::optional<MediaSize> named_paper_size(std::string_view media) {
  struct Named {
    std::string_view name;
    MediaSize size;
  };
  // The IPP names the engine writes, and the names the window offers (app_state's paper sizes):
  // a job carries the window's name as its media.
  static constexpr Named kNamed[] = {
      {"na_letter_8.5x11in", {215.9f, 279.4f}},
      {"iso_a4_210x297mm", {210.0f, 297.0f}},
      {"Custom.4x6in", {101.6f, 152.4f}},
      {"A4", {210.0f, 297.0f}},
      {"A5", {148.0f, 210.0f}},
      {"Letter", {215.9f, 279.4f}},
      {"Legal", {215.9f, 355.6f}},
      {"Envelope", {104.775f, 241.3f}},  // a #10 envelope, 4.125 x 9.5 in
      {"Custom.4x6", {101.6f, 152.4f}},
  };
  for (const Named& named : kNamed)
    if (named.name == media) return named.size;
  return std::nullopt;
}

MediaSize paper_size_mm(std::string_view media) {
  if (auto named = named_paper_size(media)) return *named;
  if (auto parsed = parse_paper_dimensions(media)) return *parsed;
  log::warn(kTarget, "Unknown paper size \"{}\", using A4 (210 x 297 mm)", media);
  return MediaSize{210.0f, 297.0f};
}

std::optional<MediaSize> parse_paper_dimensions(std::string_view media) {
  static const std::regex cups(R"((\d+(?:\.\d+)?)x(\d+(?:\.\d+)?)(in|mm))");
  static const std::regex ipp(R"(.*?(\d+(?:\.\d+)?)(?:x|_x_|\*)(\d+(?:\.\d+)?)(mm|in))");
  static const std::regex simple(R"(^(\d+(?:\.\d+)?)(?:x|\*)(\d+(?:\.\d+)?)$)");

  const std::string name(media);
  std::smatch m;
  if (std::regex_search(name, m, cups)) {
    const auto size = size_from(m, true);
    if (size) {
      log::debug(kTarget, "Found CUPS format paper size: {}x{}{}", as_read(m[1]), as_read(m[2]),
                 m[3].str());
    }
    return size;
  }
  if (std::regex_search(name, m, ipp)) {
    const auto size = size_from(m, true);
    if (size) {
      log::debug(kTarget, "Found IPP format paper size: {}x{}{}", as_read(m[1]), as_read(m[2]),
                 m[3].str());
    }
    return size;
  }
  if (std::regex_search(name, m, simple)) {
    const auto size = size_from(m, false);
    if (size) {
      log::debug(kTarget, "Found simple format paper size: {}x{}mm", as_read(m[1]), as_read(m[2]));
    }
    return size;
  }
  return std::nullopt;
}

}  // namespace zembrit::winprint
