#include "winprint/paper_size.h"

namespace zembrit::winprint {

const std::vector<PaperSize>& paper_sizes() {
  // B4 and B5 hold 250 x 353 and 176 x 250 mm (ISO B), not the JIS sizes of Windows' own table.
  static const std::vector<PaperSize> table = {
      {"Letter", std::nullopt, 2159, 2794, 1, 0},
      {"Letter Small", std::nullopt, 2159, 2794, 2, 0},
      {"Tabloid", std::nullopt, 2794, 4318, 3, 0},
      {"Ledger", std::nullopt, 4318, 2794, 4, 0},
      {"Legal", std::nullopt, 2159, 3556, 5, 0},
      {"Statement", std::nullopt, 1397, 2159, 6, 0},
      {"Executive", std::nullopt, 1842, 2667, 7, 0},
      {"A3", std::nullopt, 2970, 4200, 8, 0},
      {"A4", std::nullopt, 2100, 2970, 9, 0},
      {"A4 Small", std::nullopt, 2100, 2970, 10, 0},
      {"A5", std::nullopt, 1480, 2100, 11, 0},
      {"B4", std::nullopt, 2500, 3530, 12, 0},
      {"B5", std::nullopt, 1760, 2500, 13, 0},
  };
  return table;
}

std::optional<PaperSize> paper_size_by_id(std::uint16_t id) {
  for (const PaperSize& row : paper_sizes()) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

}  // namespace zembrit::winprint
