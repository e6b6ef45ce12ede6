#pragma once
// The columns the records are stored in, named from the records' descriptions in field order: a
// field under its own name ("name"), the fields of a nested record under its name
// ("options_copies"). A print job's document is stored as document_url (the document's path) and
// document_mime_type; new_record is not stored. The row mappings (rows.h) read them in this order.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "types/print_job.h"
#include "types/print_preset.h"
#include "types/printer.h"
#include "types/record_fields.h"

namespace zembrit::database::columns {

constexpr void append_name(std::string& out, std::string_view prefix, std::string_view name) {
  if (!out.empty()) out += ", ";
  out += prefix;
  out += name;
}

template <record_fields::Record T>
constexpr void append(std::string& out, std::string_view prefix) {
  record_fields::for_each<T>([&](auto field) {
    using D = decltype(field);
    using V = record_fields::Type<D>;
    if constexpr (record_fields::is<D, &PrintJob::new_record>()) {
      // not stored
    } else if constexpr (record_fields::is<D, &PrintJob::document>()) {
      append_name(out, prefix, "document_url");
      append_name(out, prefix, "document_mime_type");
    } else if constexpr (record_fields::Record<V>) {
      append<V>(out, std::string(prefix) + field.name + "_");
    } else {
      append_name(out, prefix, field.name);
    }
  });
}

template <record_fields::Record T>
constexpr std::string list_text() {
  std::string out;
  append<T>(out, "");
  return out;
}

template <record_fields::Record T>
struct Stored {
  static constexpr std::size_t kSize = list_text<T>().size();
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> chars{};
    const std::string text = list_text<T>();
    for (std::size_t i = 0; i < kSize; ++i) chars[i] = text[i];
    return chars;
  }();
};

// "id, name, model, ..."
template <record_fields::Record T>
inline constexpr std::string_view kList{Stored<T>::kChars.data(), Stored<T>::kSize};

template <record_fields::Record T>
inline constexpr std::size_t kCount = [] {
  std::size_t n = 1;
  for (std::size_t i = 0; i + 1 < kList<T>.size(); ++i) n += kList<T>[i] == ',';
  return n;
}();

// The column names one by one. The list is scanned by index rather than with string_view::find:
// UBSan's null checks on find's pointers are not constant expressions for g++ 12.
template <record_fields::Record T>
constexpr std::array<std::string_view, kCount<T>> names() {
  std::array<std::string_view, kCount<T>> out{};
  constexpr std::string_view list = kList<T>;
  std::size_t start = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',') continue;
    out[n++] = list.substr(start, i - start);
    start = i + 2;  // past ", "
  }
  return out;
}

}  // namespace zembrit::database::columns
