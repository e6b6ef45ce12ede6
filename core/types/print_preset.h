#pragma once
// A named set of print settings on one printer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "types/print_options.h"

#include "types/debug.h"
#include "types/describe.h"

namespace zembrit {

struct PrintPreset {
  std::int64_t id = 0;  // 0 when not stored
  std::string name;
  std::optional<std::string> description;
  bool shared = false;  // shared as a network printer
  bool is_default = false;
  std::optional<std::string> printer;  // name of the printer it prints on
  PrintOptions options;
  std::string created_at;
  std::string updated_at;

  // All 9 keys in declaration order; "options" is the PrintOptions object.
  nlohmann::ordered_json to_json() const;
  static nlohmann::ordered_json list_to_json(const std::vector<PrintPreset>& presets);

  bool operator==(const PrintPreset&) const = default;
};

ZEMBRIT_DESCRIBE_RECORD(PrintPreset, (id, name, description, shared, is_default, printer, options, created_at, updated_at))

void fmt_debug(const PrintPreset& preset, std::string& out);

}  // namespace zembrit
