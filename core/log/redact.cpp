#include "log/redact.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/byte_scan.h"

namespace zembrit::log {

namespace {

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A URL ends at white space, a control character, a quote or an angle bracket.
constexpr bool ends_url(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

constexpr auto kUrlEnd = byte_scan::ByteSet::of([](unsigned char c) { return ends_url(static_cast<char>(c)); });
std::size_t url_end(std::string_view text, std::size_t from) { return byte_scan::find(text, from, kUrlEnd); }
// A data: URL's comma, or the end of the URL when it has none before it: the media type is
// read without walking through the body that follows (megabytes of a document).
constexpr auto kUrlEndOrComma =
    byte_scan::ByteSet::of([](unsigned char c) { return c == ',' || ends_url(static_cast<char>(c)); });

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The end of the body of a data: URL whose scheme starts at `scheme_at` and whose body starts at
// `from`. White space does not end it: the body runs to the end of the value, which is the end
// of the text, or the closing quote when the URL opens a quoted value (a quote just before it;
// backslash escapes are skipped).
std::size_t data_body_end(std::string_view text, std::size_t scheme_at, std::size_t from) {
  const char quote = scheme_at > 0 ? text[scheme_at - 1] : '\0';
  if (quote != '"' && quote != '\'' && quote != '`') return text.size();
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return text.size();
}

// The URL schemes whose "scheme:host/path" (no "//") still names a host and a path.
bool is_special_scheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "ws", "wss", "ftp"})
    if (iequals(scheme, s)) return true;
  return false;
}

// Length of "<digits bytes>" at the start of `text` (a body shown already), else 0.
std::size_t shown_length_at(std::string_view text) {
  if (!text.starts_with('<')) return 0;
  std::size_t i = 1;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 1 || !text.substr(i).starts_with(" bytes>")) return 0;
  return i + 7;
}

// Appends `url` (a whole URL: its scheme ends at `colon`, and "//" or a special scheme follows)
// without its user info, its path parameters (but in file URLs), its query and its fragment.
void append_url(std::string& out, std::string_view url, std::size_t colon) {
  const std::string_view scheme = url.substr(0, colon);
  const bool special = is_special_scheme(scheme);
  const std::size_t end = url.size();
  std::size_t copied = 0;  // url[copied, to) is still to be appended
  auto flush = [&](std::size_t to) {
    out.append(url.substr(copied, to - copied));
    copied = to;
  };
  // The authority follows "//", or any run of slashes and backslashes in a special scheme, and
  // ends where the path, the query or the fragment begins.
  std::size_t authority = colon + 1;
  if (special) {
    while (authority < end && (url[authority] == '/' || url[authority] == '\\')) ++authority;
  } else {
    authority += 2;
  }
  const std::string_view segment_ends = special ? "/\\" : "/";
  std::size_t path = url.find_first_of(special ? "/\\?#" : "/?#", authority);
  if (path == std::string_view::npos) path = end;
  // User info: up to the authority's last "@".
  if (const std::size_t at = url.substr(authority, path - authority).rfind('@'); at != std::string_view::npos) {
    flush(authority);
    copied = authority + at + 1;
  }
  std::size_t cut = url.find_first_of("?#", path);
  if (cut == std::string_view::npos) cut = end;
  // Path parameters: from ";" to the end of the segment (a file URL's ";" is part of a name).
  if (!iequals(scheme, "file")) {
    for (std::size_t semicolon = url.find(';', path); semicolon < cut; semicolon = url.find(';', semicolon)) {
      flush(semicolon);
      semicolon = std::min(url.find_first_of(segment_ends, semicolon), cut);
      copied = semicolon;
    }
  }
  // Query and fragment.
  flush(cut);
}

// The end of the scheme of a URL that starts at `i` (its ":"), or npos when none starts there.
std::size_t scheme_colon(std::string_view text, std::size_t i) {
  if (i >= text.size() || !is_alpha(text[i])) return std::string_view::npos;
  std::size_t colon = i + 1;
  while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
  return colon < text.size() && text[colon] == ':' ? colon : std::string_view::npos;
}

// Appends `text` with its URLs rewritten. Stops once more than `budget` bytes were appended
// (the caller cuts the value then); returns false when it stopped early.
bool rewrite_urls(std::string& out, std::string_view text, std::size_t budget) {
  const std::size_t start = out.size();
  std::size_t copied = 0;  // text[copied, i) is still to be appended
  auto flush = [&](std::size_t to) {
    out.append(text.substr(copied, to - copied));
    copied = to;
  };
  auto over = [&](std::size_t pending_to) {
    return budget != kUnlimited && out.size() - start + (pending_to - copied) > budget;
  };
  // Appends just enough to hold budget + 1 bytes in all.
  auto fill = [&] {
    const std::size_t written = out.size() - start;
    flush(copied + (written > budget ? 0 : budget + 1 - written));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (over(i)) {
      fill();
      return false;
    }
    if (!is_alpha(text[i]) || (i > 0 && is_scheme_char(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t colon = i + 1;
    while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
    if (colon >= text.size() || text[colon] != ':') {
      i = colon;
      continue;
    }
    const std::string_view scheme = text.substr(i, colon - i);
    if (iequals(scheme, "data")) {
      // The media type ends at the comma (it holds no white space); the body runs to the end of
      // the value.
      const std::size_t comma = byte_scan::find(text, colon + 1, kUrlEndOrComma);
      if (comma == text.size() || text[comma] != ',') {
        i = comma;
        continue;
      }
      if (std::size_t shown = shown_length_at(text.substr(comma + 1))) {
        i = comma + 1 + shown;
        continue;
      }
      const std::size_t end = data_body_end(text, i, comma + 1);
      flush(comma + 1);
      fmt::format_to(std::back_inserter(out), "<{} bytes>", end - comma - 1);
      copied = i = end;
      continue;
    }
    const bool slashes = text.substr(colon + 1).starts_with("//");
    if (slashes || is_special_scheme(scheme)) {
      const std::size_t end = url_end(text, colon + 1);
      flush(i);
      append_url(out, text.substr(i, end - i), colon - i);
      copied = i = end;
      continue;
    }
    i = colon + 1;
  }
  if (over(text.size())) {
    fill();
    return false;
  }
  flush(text.size());
  return true;
}

}  // namespace

void append_redacted_urls(std::string& out, std::string_view text) {
  rewrite_urls(out, text, kUnlimited);
}

namespace {

// Cuts what was appended since `start` after kValueLimit bytes (not inside a character) and notes
// the value's full length, when it is longer.
void cut_at_limit(std::string& out, std::size_t start, std::size_t value_size, bool complete) {
  if (complete && out.size() - start <= kValueLimit) return;
  std::size_t cut = start + kValueLimit;
  // Not inside a UTF-8 sequence: back up over continuation bytes to the sequence's first byte.
  while (cut > start && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  fmt::format_to(std::back_inserter(out), "...<{} bytes>", value_size);
}

}  // namespace

void append_redacted(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  const bool complete = rewrite_urls(out, value, kValueLimit);
  cut_at_limit(out, start, value.size(), complete);
}

void append_redacted_url(std::string& out, std::string_view value) {
  // Leading white space and control characters are no part of a URL (the URL parser drops them).
  std::size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;
  const std::size_t colon = scheme_colon(value, i);
  if (colon == std::string_view::npos || iequals(value.substr(i, colon - i), "data") ||
      !(value.substr(colon + 1).starts_with("//") || is_special_scheme(value.substr(i, colon - i)))) {
    // A data: URL's body runs to the end of the value already; what is no URL is a text.
    append_redacted(out, value);
    return;
  }
  const std::size_t start = out.size();
  out.append(value.substr(0, i));
  append_url(out, value.substr(i), colon - i);
  cut_at_limit(out, start, value.size(), true);
}

std::string redacted_url(std::string_view value) {
  std::string out;
  append_redacted_url(out, value);
  return out;
}

std::string_view without_query(std::string_view text) {
  return text.substr(0, text.find_first_of(";?#"));
}

std::string redacted(std::string_view value) {
  std::string out;
  append_redacted(out, value);
  return out;
}

}  // namespace zembrit::log
