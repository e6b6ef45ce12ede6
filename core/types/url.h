#pragma once
// URLs as the WHATWG URL Standard parses and serialises them (absolute URLs, no base), with the
// helpers the blob store needs: form-encoded queries, percent-decoding, file URL <-> local path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zembrit::url {

class Url {
 public:
  // Parses an absolute URL. Errors carry the parser's reason ("relative URL without a base",
  // "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
  // "invalid international domain name", "invalid domain character").
  static Result<Url> parse(std::string_view input);

  // The serialisation (href).
  const std::string& as_str() const { return href_; }
  // The serialisation, taken out of a URL that is not used any more.
  std::string into_string() && { return std::move(href_); }
  std::string serialize(bool exclude_fragment = false) const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& host() const { return host_; }  // serialised; [..] for IPv6
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: the opaque path as is, else "/" + segments joined by "/".
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Segments of a hierarchical path, still percent-encoded (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return segments_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;
  void rebuild();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;
  bool opaque_in_href_ = false;  // the opaque path is the href after "scheme:" (opaque_ unused)
  std::string_view opaque() const;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Decodes %XX escapes into bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded parser: "&"-separated pairs, "+" reads as a space,
// percent-escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// file URL <-> absolute local path. A file URL with a host other than the local one, or whose
// path decodes to a NUL byte, has no local path.
Result<Url> from_file_path(const std::filesystem::path& path);
Result<std::filesystem::path> to_file_path(const Url& url);

}  // namespace zembrit::url
