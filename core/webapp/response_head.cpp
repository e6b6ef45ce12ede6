/*
 * Writes a reply's status line and headers straight into a string, or returns nullopt for any
 * reply whose head it declines to write. It first checks the status and every header while
 * estimating the buffer size. It then appends the status line with Beast's reason phrase, the
 * headers in their given order, a Connection line only where needed, and either Content-Length or
 * chunked Transfer-Encoding. Header names are matched without regard to case.
 */
#include "webapp/response_head.h"

#include <string_view>

#include <boost/beast/http/status.hpp>

#include "base/integer.h"

namespace zembrit::webapp {
namespace {

namespace http = boost::beast::http;

// Longer names or values Beast refuses (its field sizes are 16 bits); ours stays far below.
constexpr std::size_t kLongestField = 60'000;

// Lowers ASCII A to Z only; every other byte, non-ASCII included, passes unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> response_head(const HttpResponse& reply, unsigned version, bool keep_alive) {
  const unsigned status = reply.status;
  // For example, 101, 204, 304 and 1000 all give nullopt before any header is checked.
  if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return std::nullopt;
  const auto& headers = reply.headers;
  // This is only a starting estimate for reserve. Each header adds its name and value plus four
  // bytes for ": " and CRLF, and an undercount only lets the string grow.
  std::size_t size = 64;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (name.empty() || name.size() > kLongestField || value.size() > kLongestField) return std::nullopt;
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) return std::nullopt;
    if (iequals(name, "connection") || iequals(name, "content-length") ||
        iequals(name, "transfer-encoding"))
      return std::nullopt;
    // Each name is compared with all the earlier ones, so {"a", "A"} is refused as a duplicate.
    for (std::size_t j = 0; j < i; ++j)
      if (iequals(headers[j].first, name)) return std::nullopt;
    size += name.size() + value.size() + 4;
  }

  std::string head;
  head.reserve(size);
  // Any version other than 10 is written as HTTP/1.1.
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_decimal(head, status);
  head += ' ';
  const auto reason = http::obsolete_reason(known);
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // A Connection line appears only where keep_alive differs from the version's default: close for
  // 1.0, keep-alive for 1.1.
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "Connection: close\r\n";
  if (!reply.stream) {
    head += "Content-Length: ";
    append_decimal(head, reply.body.size());
    head += "\r\n";
  } else if (version != 10) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace zembrit::webapp
