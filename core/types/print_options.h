#pragma once
// How a job or a preset is printed; also the parameter record of the raw, GDI and label paths.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "types/debug.h"
#include "types/describe.h"

namespace zembrit {

struct PrintOptions {
  std::uint32_t copies = 1;
  bool collate = false;
  bool color = false;
  bool duplex = false;
  std::string media_size = "A4";
  std::string orientation = "portrait";
  std::string quality = "normal";  // "draft", "normal" or "high" are acted on; any text is kept
  std::uint32_t scale = 100;       // percent

  // The default options (the same values a missing JSON key gives).
  static PrintOptions defaults() { return {}; }

  // {"copies":..,"collate":..,"color":..,"duplex":..,"media_size":..,"orientation":..,
  //  "quality":..,"scale":..} in this key order.
  nlohmann::ordered_json to_json() const;

  bool operator==(const PrintOptions&) const = default;
};

ZEMBRIT_DESCRIBE_RECORD(PrintOptions, (copies, collate, color, duplex, media_size, orientation, quality, scale))

// The most copies one job may ask for, whichever way it came in (the default limit of CUPS). A
// larger count fails the job before anything is printed, instead of reaching the spooler.
inline constexpr std::uint32_t kMaxCopies = 9999;

// "Invalid number of copies: N (at most 9999)" for a count above kMaxCopies.
inline Result<void> check_copies(std::uint32_t copies) {
  if (copies > kMaxCopies) return failf("Invalid number of copies: {} (at most {})", copies, kMaxCopies);
  return {};
}

// PrintOptions { copies: 1, collate: false, ... scale: 100 }
void fmt_debug(const PrintOptions& options, std::string& out);

}  // namespace zembrit
