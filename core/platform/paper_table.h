#pragma once
// The Windows paper identifiers (DMPAPER_*) with their sizes, and the match from a paper size
// (as a print queue lists it) to an identifier.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zembrit::platform {

struct DmPaper {
  int16_t id;
  std::string_view name;
  int width;   // tenths of a millimetre
  int height;  // tenths of a millimetre
  // False for identifiers that repeat the size of an earlier one (Letter Small, A4 Small, ...);
  // a size maps to its primary identifier only.
  bool primary;
};

std::optional<DmPaper> dm_paper_by_id(int16_t id);
// The primary identifier whose size is within half a millimetre of width x height (tenths of a
// millimetre, portrait and landscape as given).
std::optional<DmPaper> dm_paper_by_size(int width, int height);

}  // namespace zembrit::platform
