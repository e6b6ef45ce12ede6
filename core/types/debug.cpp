// Debug texts of the records, in the form log lines embed them:
//   TypeName { field: value, field: value }
// Texts are quoted with quotes, backslashes and control characters escaped; optionals show as
// None or Some(value); lists as [a, b].

#include "types/debug.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "types/blob_store.h"
#include "types/document.h"
#include "types/job_handling_mode.h"
#include "types/oauth_callback.h"
#include "types/preferences.h"
#include "types/print_job.h"
#include "base/utf8.h"
#include "log/redact.h"
#include "types/print_options.h"
#include "types/print_preset.h"
#include "types/printer.h"
#include "types/record_fields.h"

namespace zembrit {
namespace {

// Characters shown as \u{..}: control characters, combining marks and the invisible format
// characters most likely to end up in names.
bool escaped_as_unicode(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}


void append_opt_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_quoted(*value, out);
  out += ')';
}

void append_opt_int(std::string& out, const std::optional<std::int64_t>& value) {
  if (!value) {
    out += "None";
    return;
  }
  fmt::format_to(std::back_inserter(out), "Some({})", *value);
}

// Writes "Name { a: 1, b: 2 }" piece by piece.
class StructWriter {
 public:
  StructWriter(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  ~StructWriter() { out_ += " }"; }

  std::string& field(std::string_view name) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  // Texts are shown as log lines show values: URLs redacted, long texts cut (log/redact.h).
  void text(std::string_view name, std::string_view value) { debug_quoted(log::redacted(value), field(name)); }
  // A text that is one URL: redacted as a whole, whatever characters it holds.
  void url(std::string_view name, std::string_view value) { debug_quoted(log::redacted_url(value), field(name)); }
  void opt_text(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return append_opt_text(field(name), value);
    append_opt_text(field(name), log::redacted(*value));
  }
  void integer(std::string_view name, std::int64_t value) { fmt::format_to(std::back_inserter(field(name)), "{}", value); }
  void opt_integer(std::string_view name, const std::optional<std::int64_t>& value) { append_opt_int(field(name), value); }
  void boolean(std::string_view name, bool value) { field(name) += value ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <record_fields::Record T>
void debug_record(const T& record, std::string& out);

// A field shown by its type: texts quoted (and redacted), optionals as Some(..)/None, lists of
// texts as ["a", "b"], records as their own debug text.
template <class V>
void debug_value(StructWriter& w, std::string_view name, const V& value) {
  if constexpr (std::is_same_v<V, bool>) {
    w.boolean(name, value);
  } else if constexpr (std::is_integral_v<V>) {
    w.integer(name, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<V, std::string>) {
    w.text(name, value);
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    w.opt_text(name, value);
  } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
    w.opt_integer(name, value);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    std::string& list = w.field(name);
    list += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) list += ", ";
      debug_quoted(value[i], list);
    }
    list += ']';
  } else if constexpr (record_fields::Record<V>) {
    debug_record(value, w.field(name));
  } else {
    fmt_debug(value, w.field(name));
  }
}

// "Name { field: value, ... }" over the described fields, but for the few shown otherwise.
template <record_fields::Record T>
void debug_record(const T& record, std::string& out) {
  StructWriter w(out, record_fields::name<T>());
  record_fields::for_each<T>([&](auto field) {
    using D = decltype(field);
    if constexpr (record_fields::is<D, &PrintJob::cloud_job_id>() || record_fields::is<D, &PrintJob::new_record>()) {
      // not part of the debug text
    } else if constexpr (record_fields::is<D, &Document::url>()) {
      w.url(field.name, record.url);
    } else if constexpr (record_fields::is<D, &Document::path>()) {
      w.text(field.name, document::shown_path(record));
    } else if constexpr (record_fields::is<D, &Document::data>()) {
      w.text(field.name, document_data_summary(record.data));
    } else {
      debug_value(w, field.name, record.*field.pointer);
    }
  });
}

}  // namespace

void debug_quoted(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto cp = utf8::decode(text, i);
    if (!cp) {
      out += "\xEF\xBF\xBD";  // U+FFFD, as a lossy conversion of the bytes would show
      continue;
    }
    switch (*cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (escaped_as_unicode(*cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
}

std::string document_data_summary(const std::optional<std::vector<std::uint8_t>>& data) {
  if (!data) return "null";
  constexpr std::size_t kShown = 20;
  std::string out = "[";
  const std::size_t shown = std::min(data->size(), kShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", (*data)[i]);
  }
  out += ']';
  if (data->size() > kShown) fmt::format_to(std::back_inserter(out), "... ({} bytes)", data->size());
  return out;
}

void fmt_debug(const PrintOptions& options, std::string& out) { debug_record(options, out); }

void fmt_debug(const Document& document, std::string& out) { debug_record(document, out); }

void fmt_debug(const PrintJob& job, std::string& out) { debug_record(job, out); }

void fmt_debug(const Printer& printer, std::string& out) { debug_record(printer, out); }

void fmt_debug(const PrintPreset& preset, std::string& out) { debug_record(preset, out); }

void fmt_debug(const Preferences& preferences, std::string& out) { debug_record(preferences, out); }

void fmt_debug(const OAuthCallbackEvent& e, std::string& out) {
  StructWriter w(out, "OAuthCallbackEvent");
  w.field("code") += "\"<redacted>\"";  // the code is a bearer token: never logged
  w.opt_text("state", e.state);
}

void fmt_debug(JobHandlingMode mode, std::string& out) {
  switch (mode) {
    case JobHandlingMode::Silent: out += "Silent"; return;
    case JobHandlingMode::Confirm: out += "Confirm"; return;
    case JobHandlingMode::Reject: out += "Reject"; return;
  }
  fmt::format_to(std::back_inserter(out), "JobHandlingMode({})", static_cast<int>(mode));
}

}  // namespace zembrit
