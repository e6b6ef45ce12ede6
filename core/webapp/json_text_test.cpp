// The direct JSON writer gives the same text as the records' JSON forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "webapp/json_text.h"

namespace zembrit::webapp {
namespace {

// Compact dump (indent -1) with non-ASCII left as it is and invalid UTF-8 replaced by U+FFFD, the
// form the direct writer must match.
std::string dumped(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The texts cover empty, escapes, controls, multibyte characters, an embedded NUL and invalid
// UTF-8. Each is reused across several fields through rotated indices.
const std::vector<std::string> kTexts = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    "controls \b\f\n\r\t \x01\x1f \x7f",
    "Bürodrucker 東京 🖨",
    std::string("nul \0 inside", 12),
    "bad \xff utf-8 \xc3",
    "surrogate \xed\xa0\x80 overlong \xc0\xaf",
};

TEST(JsonTextTest, PrintersMatchTheirJsonForm) {
  std::vector<Printer> printers;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    Printer p;
    // Odd i gives a negative id, even i gives 2^62, so both signs and large magnitudes are
    // compared.
    p.id = i % 2 ? -static_cast<std::int64_t>(i) : std::int64_t{1} << 62;
    p.name = kTexts[i];
    p.model = kTexts[(i + 1) % kTexts.size()];
    p.path = "/printers/" + kTexts[i];
    p.uri = kTexts[(i + 2) % kTexts.size()];
    if (i % 2) p.device_uri = kTexts[i];
    p.state = i % 3 ? "idle" : "stopped";
    for (std::size_t k = 0; k < i % 3; ++k) p.media_supported.push_back(kTexts[(i + k) % kTexts.size()]);
    p.shared = i % 2;
    p.is_default = i % 3 == 1;
    p.pseudo = i % 4 == 1;
    if (i % 3) p.description = kTexts[i];
    if (i % 2 == 0) p.location = kTexts[i];
    p.uuid = "urn:uuid:" + std::to_string(i);
    p.created_at = "2025-01-01T00:00:00+00:00";
    p.updated_at = kTexts[i];
    printers.push_back(std::move(p));
  }
  // Prefixes of 0, 1 and all printers check the empty list "[]" and the comma placement.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, printers.size()}) {
    std::vector<Printer> some(printers.begin(), printers.begin() + n);
    std::string out;
    json_text::append_printers(out, some);
    EXPECT_EQ(out, dumped(Printer::list_to_json(some)));
  }
}

TEST(JsonTextTest, PresetsMatchTheirJsonForm) {
  std::vector<PrintPreset> presets;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    PrintPreset p;
    p.id = static_cast<std::int64_t>(i) * 1000;
    p.name = kTexts[i];
    if (i % 2) p.description = kTexts[(i + 3) % kTexts.size()];
    p.shared = i % 2;
    p.is_default = i == 0;
    if (i % 3) p.printer = kTexts[i];
    // At i=3 copies is the largest uint32, so the unsigned formatting is compared at its top
    // value.
    p.options.copies = i == 3 ? 4294967295u : static_cast<std::uint32_t>(i);
    p.options.collate = i % 2;
    p.options.color = i % 3 == 0;
    p.options.duplex = i % 4 == 0;
    p.options.media_size = kTexts[i];
    p.options.orientation = "landscape";
    p.options.quality = kTexts[(i + 1) % kTexts.size()];
    p.options.scale = static_cast<std::uint32_t>(i * 25);
    p.created_at = kTexts[i];
    presets.push_back(std::move(p));
  }
  std::string out;
  json_text::append_presets(out, presets);
  EXPECT_EQ(out, dumped(PrintPreset::list_to_json(presets)));
}

}  // namespace
}  // namespace zembrit::webapp
