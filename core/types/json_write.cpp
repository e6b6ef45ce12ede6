// JSON writers of the records, from their descriptions. Keys are the field names and always come
// in declaration order (ordered_json keeps insertion order); no key is left out; absent optionals
// are null.

#include <nlohmann/json.hpp>

#include "types/document.h"
#include "types/preferences.h"
#include "types/print_job.h"
#include "types/print_options.h"
#include "types/print_preset.h"
#include "types/printer.h"
#include "types/record_fields.h"

namespace zembrit {
namespace {

using Json = nlohmann::ordered_json;

template <record_fields::Record T>
Json record_json(const T& record);

// A field's value: records as objects, absent optionals as null, byte lists as arrays of numbers.
template <class V>
Json value_json(const V& value) {
  if constexpr (record_fields::Record<V>) {
    return record_json(value);
  } else if constexpr (record_fields::kIsOptional<V>) {
    return value ? value_json(*value) : Json(nullptr);
  } else {
    return Json(value);
  }
}

// Every field under its own name, in declaration order.
template <record_fields::Record T>
Json record_json(const T& record) {
  Json j = Json::object();
  record_fields::for_each<T>([&](auto field) { j[field.name] = value_json(record.*field.pointer); });
  return j;
}

}  // namespace

Json PrintOptions::to_json() const { return record_json(*this); }

Json Printer::to_json() const { return record_json(*this); }

Json Printer::list_to_json(const std::vector<Printer>& printers) {
  Json list = Json::array();
  for (const Printer& p : printers) list.push_back(p.to_json());
  return list;
}

Json PrintPreset::to_json() const { return record_json(*this); }

Json PrintPreset::list_to_json(const std::vector<PrintPreset>& presets) {
  Json list = Json::array();
  for (const PrintPreset& p : presets) list.push_back(p.to_json());
  return list;
}

std::string PrintJob::to_json_text() const {
  // Texts that are not valid UTF-8 (possible from outside sources) are written with U+FFFD
  // instead of failing.
  return record_json(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Preferences::to_json_text() const {
  return record_json(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zembrit
