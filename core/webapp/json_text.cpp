#include "webapp/json_text.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.h"

namespace zembrit::webapp::json_text {
namespace {

// Bytes that JSON strings cannot hold as they are.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) append_string(out, *text);
  else out += "null";
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_number(std::string& out, auto value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void append_printer(std::string& out, const Printer& p) {
  out += R"({"id":)";
  append_number(out, p.id);
  out += R"(,"name":)";
  append_string(out, p.name);
  out += R"(,"model":)";
  append_string(out, p.model);
  out += R"(,"path":)";
  append_string(out, p.path);
  out += R"(,"uri":)";
  append_string(out, p.uri);
  out += R"(,"device_uri":)";
  append_optional(out, p.device_uri);
  out += R"(,"state":)";
  append_string(out, p.state);
  out += R"(,"media_supported":)";
  out += '[';
  for (std::size_t i = 0; i < p.media_supported.size(); ++i) {
    if (i) out += ',';
    append_string(out, p.media_supported[i]);
  }
  out += ']';
  out += R"(,"shared":)";
  append_bool(out, p.shared);
  out += R"(,"is_default":)";
  append_bool(out, p.is_default);
  out += R"(,"pseudo":)";
  append_bool(out, p.pseudo);
  out += R"(,"description":)";
  append_optional(out, p.description);
  out += R"(,"location":)";
  append_optional(out, p.location);
  out += R"(,"uuid":)";
  append_string(out, p.uuid);
  out += R"(,"created_at":)";
  append_string(out, p.created_at);
  out += R"(,"updated_at":)";
  append_string(out, p.updated_at);
  out += '}';
}

void append_options(std::string& out, const PrintOptions& o) {
  out += R"({"copies":)";
  append_number(out, o.copies);
  out += R"(,"collate":)";
  append_bool(out, o.collate);
  out += R"(,"color":)";
  append_bool(out, o.color);
  out += R"(,"duplex":)";
  append_bool(out, o.duplex);
  out += R"(,"media_size":)";
  append_string(out, o.media_size);
  out += R"(,"orientation":)";
  append_string(out, o.orientation);
  out += R"(,"quality":)";
  append_string(out, o.quality);
  out += R"(,"scale":)";
  append_number(out, o.scale);
  out += '}';
}

void append_preset(std::string& out, const PrintPreset& p) {
  out += R"({"id":)";
  append_number(out, p.id);
  out += R"(,"name":)";
  append_string(out, p.name);
  out += R"(,"description":)";
  append_optional(out, p.description);
  out += R"(,"shared":)";
  append_bool(out, p.shared);
  out += R"(,"is_default":)";
  append_bool(out, p.is_default);
  out += R"(,"printer":)";
  append_optional(out, p.printer);
  out += R"(,"options":)";
  append_options(out, p.options);
  out += R"(,"created_at":)";
  append_string(out, p.created_at);
  out += R"(,"updated_at":)";
  append_string(out, p.updated_at);
  out += '}';
}

template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F append_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_item(out, items[i]);
  }
  out += ']';
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || utf8::valid(text)) {
    append_escaped_valid(out, text);
  } else {
    std::string repaired;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t start = i;
      if (utf8::decode(text, i)) repaired.append(text.substr(start, i - start));
      else utf8::append(repaired, U'\uFFFD');
    }
    append_escaped_valid(out, repaired);
  }
  out += '"';
}

void append_printers(std::string& out, const std::vector<Printer>& printers) {
  append_list(out, printers, append_printer);
}

void append_presets(std::string& out, const std::vector<PrintPreset>& presets) {
  append_list(out, presets, append_preset);
}

}  // namespace zembrit::webapp::json_text
