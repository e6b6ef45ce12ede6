/*
 * Parses URL text into a Url by the URL Standard's basic parser, with no base and no state
 * override, and serialises it back. Url::parse trims the input, then either takes a short cut for
 * plain opaque URLs or hands one copy to Parser::run. Parser::run walks a state machine over the
 * bytes and fills the scheme, credentials, host (through parse_host and its IPv4, IPv6 and IDNA
 * branches), port, path, query and fragment. It then calls rebuild so the href holds the
 * serialisation. Further helpers percent-decode text, split form-encoded queries and convert
 * between file URLs and absolute filesystem paths.
 */
#include "types/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>

#include "base/byte_scan.h"
#include "base/utf8.h"

namespace zembrit::url {
namespace {

// The byte readers return this past either end of the input, so states can test for end of input
// as if it were a character.
constexpr int kEof = -1;

// What long texts are scanned for: bytes outside printable ASCII, and the starts of a query or
// a fragment.
constexpr auto kUnprintable = byte_scan::ByteSet::of([](unsigned char c) { return c < 0x20 || c > 0x7E; });
constexpr auto kQueryOrFragment = byte_scan::ByteSet::of([](unsigned char c) { return c == '?' || c == '#'; });
// With this set, Url::parse finds in one scan the first byte that is unprintable or that starts a
// query or a fragment.
constexpr auto kUnprintableOrQueryOrFragment =
    byte_scan::ByteSet::of([](unsigned char c) { return c < 0x20 || c > 0x7E || c == '?' || c == '#'; });

// Percent-encode sets of the URL Standard, as byte predicates.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Each set is the one it names plus its own bytes, so the checks chain: Userinfo extends Path,
// which extends Query. Bytes outside printable ASCII are in every set, even C0Control, which holds
// nothing else. Example: '@' is not in Path but is in Userinfo, so it stays literal in a path and
// becomes %40 in a username.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::Component:
      return in_set(b, EncodeSet::Userinfo) || (b >= '$' && b <= '&') || b == '+' || b == ',';
    case EncodeSet::Form:
      return in_set(b, EncodeSet::Component) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
  }
  return true;
}

// A byte in the set is written as %XY with upper-case hex: 0xE2 becomes %E2, and a space under
// Fragment becomes %20.
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += static_cast<char>(b);
  }
}

// Encoding goes byte by byte, so a multibyte UTF-8 character yields one %XY for each of its bytes.
std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) append_encoded(out, static_cast<unsigned char>(ch), set);
  return out;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only meaningful for a hex digit: OR-ing with 0x20 folds 'A'-'F' onto 'a'-'f', so 'C' gives 12.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Accepts 'C|' as well as 'C:'. The normalized form, with ':', is the one shorten_path protects
// and the one the Path state rewrites '|' into.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The comparison happens after Path encoding, which leaves '%' untouched, so '%2E' and '%2e' both
// count as dot segments.
bool is_single_dot(std::string_view s) { return s == "." || to_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = to_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied to the IDNA output. It adds '%', every C0 control and DEL to the bytes a host may not
// contain.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------------

// Parses one IPv4 part (decimal, 0x hex, 0 octal). nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is not a number.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // '0x1F' is read as hex 31, '017' as octal 15 and '17' as decimal 17. Any digit outside the
  // radix fails the whole part.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare '0x' counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (radix == 10 && is_digit(ch)) d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
    else return std::nullopt;
    // The clamp below keeps this multiplication from overflowing 64 bits, however many digits
    // follow.
    value = value * radix + d;
    if (value > (1ULL << 40)) value = 1ULL << 40;  // anything this large is refused later
  }
  return value;
}

// Always returns at least one part: empty text gives one empty part, and 'a..b' gives 'a', '' and
// 'b'.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Takes up to four parts. Each part but the last must fit in a byte, and the last fills the
// remaining bytes. Example: '0x7f.1' gives the numbers 127 and 1. The last must be below 2^24, and
// 127<<24 plus 1 prints as 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // With n parts the last covers 5-n bytes, so a single part may be any 32-bit value and four
  // parts leave the last just one byte.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255,
                     ipv4 & 255);
}

// ---- IPv6 -------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
  // Pieces are filled from left to right. compress records where '::' stood, so the pieces after
  // it can be moved to the end afterwards.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  auto bad = [] { return fail("invalid IPv6 address"); };
  // A leading ':' is valid only as part of '::', which marks compression before the first piece.
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c(p) != kEof) {
    if (piece_index == 8) return bad();
    if (c(p) == ':') {
      // A second '::' in the same address is refused.
      if (compress != -1) return bad();
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0, length = 0;
    // A piece takes at most four hex digits. A fifth digit falls through to the checks below and
    // fails.
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return bad();
      // For a dotted IPv4 tail, the hex digits just read are rewound and read again as decimal.
      // The tail needs two free pieces, so it cannot start after piece 6.
      p -= length;
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) ++p;
          else return bad();
        }
        if (!is_digit(c(p))) return bad();
        // A decimal number with a leading zero (such as '01') is refused, and so is one above 255.
        while (is_digit(c(p))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return bad();
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Two bytes fill one piece, so the piece index moves on after the second and the fourth
        // number.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single trailing ':' is refused.
      if (c(p) == kEof) return bad();
    } else if (c(p) != kEof) {
      return bad();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after '::' to the end of the address. Example: '1::2' puts 1 at index
  // 0, skips index 1 as the zero piece and sets compress to 2, then puts 2 at index 2. Swapping
  // index 7 with index 2 gives 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad();
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  // Once '::' is written, the zero pieces of the run are skipped. The trailing ':' of the previous
  // piece supplies one of the two colons, which is why only index 0 writes '::' in full.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Pieces print as lower-case hex with no leading zeros.
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ------------------------------------------------------------------------------------

// No usable host name comes near this (DNS allows 253 bytes); ICU's mapping time grows with the
// square of the number of non-ASCII labels, so longer hosts are refused before it.
constexpr std::size_t kMaxHostBytes = 4096;

// Maps a Unicode domain through ICU's UTS #46 processing with the flags the URL Standard names.
// The first attempt sizes the output at four times the input plus 64 bytes, and on overflow the
// call is repeated with the length ICU reported. Label errors the URL Standard disables are masked
// out, and any other error or an empty result fails.
Result<std::string> domain_to_ascii(const std::string& domain) {
  if (domain.size() > kMaxHostBytes) return fail("invalid international domain name");
  UErrorCode status = U_ZERO_ERROR;
  // Opened once for the process and reused by every call. If opening failed, every call returns
  // failure.
  static UIDNA* idna = [] {
    UErrorCode st = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &st);
  }();
  if (idna == nullptr) return fail("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               n, &info, &status);
  }
  // The URL Standard turns off the hyphen and DNS length checks (CheckHyphens, VerifyDnsLength).
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
    return fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return fail("invalid international domain name");
  return out;
}

Result<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    for (char ch : input)
      if (forbidden_host(static_cast<unsigned char>(ch))) return fail("invalid domain character");
    return encode(input, EncodeSet::C0Control);
  }
  std::string domain = utf8::lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char ch : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(ch))) return fail("invalid domain character");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// ---- the basic URL parser (no base, no state override) -----------------------------------------

class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url> run();

  // Printable ASCII "scheme:path" with a lower-case, non-special scheme, no "?" or "#", and a
  // path not starting with "/": the parser would keep every byte, so the text is the href as it
  // is (a data: URL of megabytes is taken with one copy). Nothing for any other text.
  // `known_plain`: the caller found no "?" or "#" in the text already.
  static std::optional<Url> plain_opaque(std::string_view text, bool known_plain) {
    // Scheme bytes must already be lower case. An upper-case letter sends the text to the full
    // parser, which lowers it.
    std::size_t colon = 0;
    while (colon < text.size() && text[colon] != ':') {
      const char ch = text[colon];
      const bool ok = (ch >= 'a' && ch <= 'z') || (colon > 0 && (is_digit(ch) || ch == '+' || ch == '-' || ch == '.'));
      if (!ok) return std::nullopt;
      ++colon;
    }
    // This case does not apply when the text has no scheme or no ':' at all.
    if (colon == 0 || colon == text.size()) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (special_scheme(scheme)) return std::nullopt;
    // A path starting with '/' would make the parser look for an authority.
    if (colon + 1 < text.size() && text[colon + 1] == '/') return std::nullopt;
    // The scan is skipped when Url::parse already knows there is no '?' or '#'. Otherwise it
    // starts at the colon.
    if (!known_plain && byte_scan::find(text, colon, kQueryOrFragment) != text.size()) return std::nullopt;
    Url url;
    url.scheme_ = std::string(scheme);
    url.opaque_path_ = true;
    // opaque() then reads the path out of href_ past 'scheme:', so no second copy of the text is
    // stored.
    url.opaque_in_href_ = true;
    url.href_ = std::string(text);
    return url;
  }

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes,
    PathOrAuthority, Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path,
    OpaquePath, Query, Fragment
  };

  // Indexes out of range, including -1, read as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i])
                                                              : kEof;
  }
  // Looks at the byte after the current one.
  bool remaining_starts_with(char ch) const { return at(p_ + 1) == ch; }
  // The number of bytes from `from` on that are printable ASCII other than "?" and "#".
  std::size_t printable_run(std::size_t from) const {
    std::size_t end = from;
    while (end < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[end]);
      if (b < 0x20 || b > 0x7E || b == '?' || b == '#') break;
      ++end;
    }
    return end - from;
  }
  bool special() const { return special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  std::string in_;
  // The index of the current byte. States decrement it so the next iteration reads the same byte
  // under a new state, and the Scheme state sets it to -1 to restart from the beginning.
  std::ptrdiff_t p_ = 0;
  // Filled in field by field during run(), then serialised into its href.
  Url url_;
};

Result<Url> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen makes each later '@' stay as %40 in the credentials. inside_brackets lets ':'
  // appear inside an IPv6 host. password_token_seen sends the bytes after the first ':' to the
  // password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // p_ reaches in_.size() once and reads kEof there, so every state sees the end of input. The
  // check at the bottom of the loop then stops it.
  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Input that does not start with a letter has no scheme, and NoScheme fails because
          // there is no base.
          --p_;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = buffer;
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Setting -1 lets the loop's increment restart at byte 0 in NoScheme, which then fails.
          // For example, 'a b:' has no scheme.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        return fail("relative URL without a base");

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Two slashes are consumed here. Anything else is read again by the next state, which
        // skips any run of '/' and '\', so 'http:example.com' still reaches Authority.
        if (c == '/' && remaining_starts_with('/')) ++p_;
        else --p_;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Each earlier '@' is kept as %40 in front of the buffer, so 'a@b@host' gives the
          // username 'a%40b'.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' splits the user from the password. Any later ':' is encoded into
            // the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          // Rewinds to the first byte after the last '@', or to the start of the authority, so the
          // Host state reads the host and port bytes again.
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          url_.host_ = ZEMBRIT_TRY(parse_host(buffer, !special()));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer.empty()) return fail("empty host");
          url_.host_ = ZEMBRIT_TRY(parse_host(buffer, !special()));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char ch : buffer) {
              // The limit is checked after every digit, so a long run of digits fails before the
              // 32-bit value can wrap.
              port = port * 10 + static_cast<std::uint32_t>(ch - '0');
              if (port > 65535) return fail("invalid port number");
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return fail("invalid port number");
        }
        break;

      // A file URL always gets a host, and it stays empty unless FileHost finds one.
      case State::File:
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter quirk: the buffer becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = "";
            state = State::PathStart;
          } else {
            std::string host = ZEMBRIT_TRY(parse_host(buffer, false));
            // 'localhost' is stored as an empty host.
            url_.host_ = host == "localhost" ? std::string() : std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          // For special schemes the leading '/' or '\' is consumed here. For any other byte, it is
          // read again as part of the path.
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.segments_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // 'C|' as the first segment of a file path is stored as 'C:'.
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url_.segments_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // A run of printable ASCII is kept as it is: taken in one piece (a data: URL is
          // megabytes of it).
          const std::size_t run = printable_run(static_cast<std::size_t>(p_));
          if (run > 1) {
            // Reserved once for the rest of the input, so later runs do not make the string grow
            // again.
            if (url_.opaque_.empty()) url_.opaque_.reserve(in_.size() - static_cast<std::size_t>(p_));
            url_.opaque_.append(in_, static_cast<std::size_t>(p_), run);
            // Leaves p_ on the last byte of the run, and the loop's increment then moves past it.
            p_ += static_cast<std::ptrdiff_t>(run) - 1;
          } else {
            // A single printable byte is kept as it is, while control and non-ASCII bytes become
            // %XY.
            append_encoded(url_.opaque_, static_cast<unsigned char>(c), EncodeSet::C0Control);
          }
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          *url_.query_ += encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that stepped back at the end runs once more on the end of input.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  // href_ is built once, after every field has been set.
  url_.rebuild();
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  const std::string_view trimmed = raw.substr(begin, end - begin);
  // Printable ASCII (nearly every URL) needs neither step: the parser takes one copy. One scan
  // tells both that and whether the text has a query or a fragment (the common case: neither).
  const std::size_t stop = byte_scan::find(trimmed, 0, kUnprintableOrQueryOrFragment);
  // The text is plain when no byte lies outside printable ASCII. That holds when the first scan
  // ran to the end, or when a second scan from the first '?' or '#' finds no unprintable byte.
  // When the first scan ran to the end there is also no query or fragment, which plain_opaque can
  // then take on trust.
  const bool plain = stop == trimmed.size() || byte_scan::find(trimmed, stop, kUnprintable) == trimmed.size();
  if (plain) {
    // 'data:text/plain,hi' returns here without running the parser. Any text that plain_opaque
    // declines is parsed from a single copy.
    if (auto url = Parser::plain_opaque(trimmed, stop == trimmed.size())) return std::move(*url);
    return Parser(std::string(trimmed)).run();
  }
  std::string input;
  input.reserve(trimmed.size());
  // Other input loses every tab, CR and LF before it is parsed.
  for (char ch : trimmed)
    if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;
  return Parser(utf8::lossy(input)).run();
}

std::string_view Url::opaque() const {
  // For a URL made by plain_opaque, the href is 'scheme:' followed by the opaque path and nothing
  // else.
  if (opaque_in_href_) return std::string_view(href_).substr(scheme_.size() + 1);
  return opaque_;
}

// Each segment is written after a '/', so ['a', ''] gives '/a/' and no segments give an empty
// path.
std::string Url::path() const {
  if (opaque_path_) return std::string(opaque());
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out;
  // The long parts are counted exactly, and the fixed 64 is slack for the host, credentials and
  // port.
  out.reserve(scheme_.size() + 1 + opaque().size() + (query_ ? query_->size() + 1 : 0) +
              (fragment_ ? fragment_->size() + 1 : 0) + 64);
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    // Credentials appear only when one of them is non-empty, and ':' appears only with a password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  }
  // With no host, a path whose first segment is empty would print as '//' and read back as an
  // authority. Putting '/.' in front prevents that, so the segments ['', 'x'] print as
  // 'foo:/.//x'.
  if (!host_ && !opaque_path_ && segments_.size() > 1 && segments_[0].empty()) out += "/.";
  if (opaque_path_) {
    out += opaque();
  } else {
    for (const auto& segment : segments_) {
      out += '/';
      out += segment;
    }
  }
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

void Url::rebuild() { href_ = serialize(); }

// A '%' not followed by two hex digits is kept as it is: '%4' and '%zz' pass through, while '%41'
// becomes 'A'.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on '&', skipping empty pairs, and then at the first '=' of each pair. A pair with no '='
// gets an empty value. '+' becomes a space before percent-decoding, so '%2B' still gives '+':
// 'a=1+2&b' yields ('a', '1 2') and ('b', '').
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto sequence : split(query, '&')) {
    if (sequence.empty()) continue;
    std::string_view name = sequence, value;
    if (auto eq = sequence.find('='); eq != std::string_view::npos) {
      name = sequence.substr(0, eq);
      value = sequence.substr(eq + 1);
    }
    auto decode = [](std::string_view s) {
      std::string plus(s);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      return utf8::lossy(percent_decode(plus));
    };
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

Result<Url> from_file_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!path.is_absolute() || native.find('\0') != std::string::npos)
    return fail("Failed to create URL from file path");
  std::string text = "file://";
  for (auto segment : split(std::string_view(native).substr(1), '/')) {
    text += '/';
    // '%' is escaped so escapes in file names are not decoded later. '\' would split a segment in
    // a file URL, and '|' could turn a leading 'C|' into a drive letter.
    for (char ch : segment) {
      auto b = static_cast<unsigned char>(ch);
      // Escape what the parser would treat specially inside a segment, so the path survives.
      if (b == '%' || b == '\\' || b == '|' || in_set(b, EncodeSet::Path)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        text += '%';
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
      } else {
        text += ch;
      }
    }
  }
  auto url = Url::parse(text);
  if (!url || url->path_segments().size() != static_cast<std::size_t>(std::ranges::count(native, '/')))
    return fail("Failed to create URL from file path");
  return url;
}

Result<std::filesystem::path> to_file_path(const Url& url) {
  // Accepts only a file URL whose host is absent or empty and whose path is hierarchical. The path
  // is percent-decoded as bytes, and an empty result or one holding a NUL byte fails.
  if (url.scheme() != "file") return failf("Not a file URL: {}", url.as_str());
  if (url.host() && !url.host()->empty())
    return failf("File URL names another host: {}", url.as_str());
  if (url.has_opaque_path()) return failf("File URL has no local path: {}", url.as_str());
  std::string decoded = percent_decode(url.path());
  if (decoded.empty() || decoded.find('\0') != std::string::npos)
    return failf("File URL has no local path: {}", url.as_str());
  return std::filesystem::path(decoded);
}

}  // namespace zembrit::url
