#pragma once
// One printer as the engine knows it (from the spooler or from the database).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "types/debug.h"
#include "types/describe.h"

namespace zembrit {

struct Printer {
  std::int64_t id = 0;  // 0 when not stored
  std::string name;     // print queue name, key of the printers map
  std::string model;
  std::string path;  // path on the local IPP service
  std::string uri;   // IPP address
  std::optional<std::string> device_uri;
  std::string state;  // "idle" for a ready printer
  std::vector<std::string> media_supported;
  bool shared = false;
  bool is_default = false;
  bool pseudo = false;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::string uuid;  // "urn:uuid:..." for spooler queues
  std::string created_at;
  std::string updated_at;

  // All 16 keys in declaration order; absent optionals as null.
  nlohmann::ordered_json to_json() const;
  static nlohmann::ordered_json list_to_json(const std::vector<Printer>& printers);

  bool operator==(const Printer&) const = default;
};

ZEMBRIT_DESCRIBE_RECORD(Printer, (id, name, model, path, uri, device_uri, state, media_supported, shared, is_default,
                                  pseudo, description, location, uuid, created_at, updated_at))

void fmt_debug(const Printer& printer, std::string& out);

}  // namespace zembrit
