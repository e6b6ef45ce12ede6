#include "types/data_url.h"

#include <algorithm>

#include "types/digest.h"

namespace zembrit::data_url {
namespace {

bool http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool ascii_whitespace(char c) { return http_whitespace(c) || c == '\f'; }

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(c) != std::string_view::npos;
}
bool all_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

bool quoted_string_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b <= 0x7E) || b >= 0x80;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s, bool (*ws)(char)) {
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Collects an HTTP quoted string starting at s[pos] == '"', with the value extracted.
std::string collect_quoted(std::string_view s, std::size_t& pos) {
  std::string value;
  ++pos;  // the opening quote
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') break;
    if (c == '\\') {
      if (pos >= s.size()) {
        value += '\\';
        break;
      }
      value += s[pos++];
    } else {
      value += c;
    }
  }
  return value;
}

}  // namespace

std::optional<MimeType> parse_mime_type(std::string_view input) {
  input = trim(input, http_whitespace);
  std::size_t pos = input.find('/');
  std::string_view type = input.substr(0, pos);
  if (!all_token(type) || pos == std::string_view::npos) return std::nullopt;
  ++pos;
  std::size_t semi = input.find(';', pos);
  std::string_view subtype = input.substr(pos, semi == std::string_view::npos ? semi : semi - pos);
  while (!subtype.empty() && http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (!all_token(subtype)) return std::nullopt;
  MimeType mime{lower(type), lower(subtype), {}};
  pos = semi == std::string_view::npos ? input.size() : semi;
  while (pos < input.size()) {
    ++pos;  // the ";"
    while (pos < input.size() && http_whitespace(input[pos])) ++pos;
    std::size_t name_end = pos;
    while (name_end < input.size() && input[name_end] != ';' && input[name_end] != '=') ++name_end;
    std::string name = lower(input.substr(pos, name_end - pos));
    pos = name_end;
    if (pos < input.size()) {
      if (input[pos] == ';') continue;
      ++pos;  // the "="
    }
    if (pos >= input.size()) break;
    std::string value;
    if (input[pos] == '"') {
      value = collect_quoted(input, pos);
      while (pos < input.size() && input[pos] != ';') ++pos;
    } else {
      std::size_t end = input.find(';', pos);
      if (end == std::string_view::npos) end = input.size();
      std::string_view v = input.substr(pos, end - pos);
      while (!v.empty() && http_whitespace(v.back())) v.remove_suffix(1);
      pos = end;
      if (v.empty()) continue;
      value = std::string(v);
    }
    bool known = std::any_of(mime.parameters.begin(), mime.parameters.end(),
                             [&](const auto& p) { return p.first == name; });
    if (all_token(name) && std::all_of(value.begin(), value.end(), quoted_string_char) && !known)
      mime.parameters.emplace_back(std::move(name), std::move(value));
  }
  return mime;
}

std::string MimeType::serialize() const {
  std::string out = type + "/" + subtype;
  for (const auto& [name, value] : parameters) {
    out += ";" + name + "=";
    if (value.empty() || !all_token(value)) {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += value;
    }
  }
  return out;
}

namespace {

// The parts before and after the comma of a data: URL's text (without "data:" and the fragment).
struct Parts {
  std::string mime;          // trimmed, ";base64" taken off
  bool is_base64 = false;
  std::string_view encoded;  // the body as written
};

std::optional<Parts> split(std::string_view input) {
  std::size_t comma = input.find(',');
  if (comma == std::string::npos) return std::nullopt;
  Parts parts{std::string(trim(input.substr(0, comma), ascii_whitespace)), false, input.substr(comma + 1)};
  // ";base64" at the end, with optional spaces before it, any letter case.
  std::string_view m = parts.mime;
  while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
  if (m.size() >= 6 && lower(m.substr(m.size() - 6)) == "base64") {
    std::string_view rest = m.substr(0, m.size() - 6);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == ';') {
      parts.is_base64 = true;
      parts.mime = std::string(rest.substr(0, rest.size() - 1));
    }
  }
  return parts;
}

DataUrl finish(std::string mime, std::string body) {
  if (!mime.empty() && mime.front() == ';') mime = "text/plain" + mime;
  auto parsed = parse_mime_type(mime);
  if (!parsed) parsed = MimeType{"text", "plain", {{"charset", "US-ASCII"}}};
  return DataUrl{std::move(*parsed), std::move(body)};
}

}  // namespace

Result<DataUrl> process(const url::Url& url) {
  if (url.scheme() != "data") return failf("Not a data URL: {}", url.as_str());
  // The URL without "data:" and the fragment, read in place: the serialisation without the
  // fragment is the href cut before its "#".
  std::string_view input = url.as_str();
  if (url.fragment()) input.remove_suffix(url.fragment()->size() + 1);
  input.remove_prefix(5);
  auto parts = split(input);
  if (!parts) return failf("Invalid data URL (no comma): {}", url.as_str());
  // The body is decoded in one pass from the URL's own text; only escapes need a copy first.
  const std::string_view encoded = parts->encoded;
  const bool escaped = encoded.find('%') != std::string_view::npos;
  std::string body;
  if (parts->is_base64) {
    auto decoded = escaped ? digest::decode_base64_forgiving(url::percent_decode(encoded))
                           : digest::decode_base64_forgiving(encoded);
    if (!decoded) return failf("Invalid data URL (bad base64 body): {}", url.as_str());
    body = std::move(*decoded);
  } else {
    body = escaped ? url::percent_decode(encoded) : std::string(encoded);
  }
  return finish(std::move(parts->mime), std::move(body));
}

std::optional<DataUrl> process_plain(std::string_view text) {
  constexpr std::string_view kScheme = "data:";
  if (!text.starts_with(kScheme)) return std::nullopt;
  const std::string_view input = text.substr(kScheme.size());
  // A path starting with "/" is not opaque: the parser may rewrite it.
  if (input.starts_with('/')) return std::nullopt;
  const std::size_t comma = input.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const bool plain_head = std::all_of(input.begin(), input.begin() + comma, [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '?' && c != '#';
  });
  if (!plain_head) return std::nullopt;
  auto parts = split(input);
  if (!parts || !parts->is_base64) return std::nullopt;
  // Alphabet and padding only: the body has no white space, escapes, "?" or "#" either, and
  // does not end in a space, so the text is its own serialisation.
  auto body = digest::decode_base64_alphabet(parts->encoded);
  if (!body) return std::nullopt;
  return finish(std::move(parts->mime), std::move(*body));
}

}  // namespace zembrit::data_url
