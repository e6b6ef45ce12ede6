#pragma once
// The fixed table of Windows paper sizes (DMPAPER numbering 1 to 13), used to decide which of a
// driver's paper identifiers are reported as supported media.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zembrit::winprint {

struct PaperSize {
  std::string name;                       // display name
  std::optional<std::string> extra_text;  // unset in every row
  std::uint32_t width = 0;                // tenths of a millimetre
  std::uint32_t height = 0;               // tenths of a millimetre
  std::uint16_t id = 0;                   // Windows paper identifier (DMPAPER_*)
  std::uint8_t extra_flag = 0;            // 0 in every row

  bool operator==(const PaperSize&) const = default;
};

// The 13 rows, Letter (1) to B5 (13), built on first use.
const std::vector<PaperSize>& paper_sizes();

// A copy of the first row with this identifier; nothing outside 1 to 13.
std::optional<PaperSize> paper_size_by_id(std::uint16_t id);

}  // namespace zembrit::winprint
