#pragma once
// How a job or a preset is printed; also the parameter record of the raw, GDI and label paths.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "types/debug.h"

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

// PrintOptions { copies: 1, collate: false, ... scale: 100 }
void fmt_debug(const PrintOptions& options, std::string& out);

}  // namespace zembrit
