/*
 * Checks Url::parse against node's `new URL()`: run_node and ours() turn each input of kInputs
 * into the same tab-separated line, so the two parsers are compared field by field, with "err"
 * standing for any failure. The other tests pin down the error messages, the refusal of overlong
 * hosts, serialisation without the fragment, the form-encoded query parser, file path round trips,
 * UTF-8 lossy replacement, and the agreement of the parse of plain printable text with the parse
 * that goes through the parser proper.
 */
#include "types/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "base/utf8.h"
#include "tests/support/node_runner.h"
#include "tests/support/temp_dir.h"

namespace zembrit::url {
namespace {

// Inputs whose parse must agree with the WHATWG URL Standard as node's `new URL()` implements it.
const std::vector<std::string> kInputs = {
    "http://example.com",
    "HTTPS://Example.COM:443/a/../b/./c?x=1#f",
    "http://user:pa ss@host:8080/p",
    "http://a@b@c/",
    "http://@h/",
    "http://:@h/",
    "http://[::1]:80/",
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://[::ffff:1.2.3.4]/",
    "http://[1::]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::1:2::3]/",
    "http://[1.2.3.4]/",
    "http://[::1",
    "http://0x7f.1/",
    "http://999999999/",
    "http://192.168.0.257/",
    "http://1.2.3.4.5/",
    "http://1..2/",
    "http://a.b.c.0x10/",
    "http://010.0.0.1/",
    "http://4294967296/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:12ab/",
    "http://h:/",
    "http://h:0080/",
    "ws://h:80/",
    "wss://h:443/x",
    "ftp://h:21/x",
    "http:/\\example.com\\a\\b",
    "http:example.com/x",
    "http://exa mple.com",
    "http://",
    "http://?x",
    "http://münchen.de/straße",
    "http://xn--mnchen-3ya.de/",
    "http://xn--a.com/",
    "http://EXAMPLE.com./",
    "http://%41.com/",
    "http://%zz.com/",
    "http://ex%2Fample/",
    "http://a_b.com/",
    "http://-a-.com/",
    "http://a..b/",
    "https://PrintServer/Files/My%20Report.PDF",
    "https://h/report.pdf?x=1",
    "https://h/dir/",
    "https://h/a.pdf?integrity=sha512-abc+def%3D&b=c",
    "http://h/p?q='x'",
    "foo://h/p?q='x'",
    "http://h/`{}^|\"<>",
    "http://h/a b/é?c d=é#f g`é",
    "http://h/%2e/a/%2E%2e/b/.%2e/c",
    "http://h/a/..",
    "http://h/a/.",
    "  http://h/  ",
    "http://h/\tpa\nth\r",
    "http://h/\x01\x7f",
    "data:application/pdf;base64,JVBERi0=",
    "data:,Hello%2C%20World!",
    "data:text/plain;charset=utf-8,héllo",
    "data:text/plain ,x",
    "data:#frag",
    "data:text/html,<b>x</b>#y z",
    "file:///C:/dir/name.pdf",
    "file:///C|/dir/name.pdf",
    "file:C|/x",
    "file://C:/x",
    "file://server/share/name.pdf",
    "file://localhost/etc/passwd",
    "file://LOCALHOST/x",
    "file:///home/u/a%20b.pdf",
    "file:/../x",
    "file:///a/%2e%2E/b",
    "file:///C:/../x",
    "file:\\\\server\\share\\x",
    "file:",
    "file://[::1]/x",
    "mailto:someone@example.com",
    "foo://host/path",
    "foo://Host:99/p",
    "foo:/a/../b",
    "foo:/.//p",
    "foo:..//x",
    "foo:",
    "foo://",
    "foo://ñ/x",
    "foo://a b/",
    "foo://a%zz/",
    "foo://[::1]/",
    "javascript:alert(1)",
    "about:blank",
    "blob:https://a/b",
    "a+b.c-d:x",
    "1http://h/",
    "relative/path",
    "",
    "/abs/path",
    "//h/x",
};

// One line per input from node: "ok\thref\tprotocol\tusername\tpassword\thostname\tport\t
// pathname\tsearch\thash", or "err".
std::vector<std::string> run_node(const std::vector<std::string>& inputs) {
  // The script prints exactly one line per input, in the inputs' order, "err" included;
  // AgreesWithNodeOnEveryInput pairs the lines with the inputs by index, so any extra or missing
  // line would shift every comparison after it.
  return testing::node_lines(R"(
for (const input of inputs) {
  try {
    const u = new URL(input);
    console.log(['ok', u.href, u.protocol, u.username, u.password, u.hostname, u.port,
                 u.pathname, u.search, u.hash].join('\t'));
  } catch (e) {
    console.log('err');
  }
}
)",
                             inputs);
}

// Builds the line the node script prints, from our Url. Node's search and hash are "" both when
// the part is absent and when it is empty, so opt gives "" in both cases and otherwise adds the
// lead: a fragment "frag" becomes "#frag", an empty query becomes "".
std::string ours(const std::string& input) {
  auto u = Url::parse(input);
  // Any parse error maps to "err", whatever its reason, just as the script's catch does.
  if (!u) return "err";
  auto opt = [](const std::optional<std::string>& v, char lead) {
    return v && !v->empty() ? lead + *v : std::string();
  };
  std::string port = u->port() ? std::to_string(*u->port()) : "";
  std::vector<std::string> parts = {"ok",         u->as_str(),      u->scheme() + ":",
                                    u->username(), u->password(),   u->host().value_or(""),
                                    port,          u->path(),       opt(u->query(), '?'),
                                    opt(u->fragment(), '#')};
  std::string line;
  // Tab-joined with no leading tab: the first part gets "" before it, each later part gets "\t".
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "\t" : "") + parts[i];
  return line;
}

TEST(Url, AgreesWithNodeOnEveryInput) {
  auto expected = run_node(kInputs);
  // Checked first so that the index loop below never reads past node's output.
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i)
    EXPECT_EQ(ours(kInputs[i]), expected[i]) << "input: " << kInputs[i];
}

// The messages are compared as exact strings, so wording changes in the parser break this test.
TEST(Url, ParserErrorsNameTheReason) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"relative/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1:2/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_FALSE(u) << c.input;
    EXPECT_EQ(u.error().message, c.error) << c.input;
  }
}

// Hosts far beyond any real name are refused before the international-name mapping, whose
// cost grows with the square of the number of non-ASCII labels.
TEST(Url, OverlongHostsAreRefused) {
  // Each step adds a two-byte non-ASCII label and a dot (3 bytes), so the loop stops at 5001 bytes
  // after 1667 labels.
  std::string labels;
  while (labels.size() < 5000) labels += "\xc3\xa4.";
  auto u = Url::parse("http://" + labels + "com/");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "invalid international domain name");
  // A host made of two 63-character labels must still parse, so the refusal above comes from the
  // host's size and not from long labels as such.
  EXPECT_TRUE(Url::parse("http://" + std::string(63, 'a') + "." + std::string(63, 'b') + ".example/"));
}

// serialize(true) drops "#b" from the output only; as_str() still holds the whole href with the
// fragment.
TEST(Url, SerializeCanLeaveOutTheFragment) {
  auto u = Url::parse("data:text/plain,a#b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->serialize(true), "data:text/plain,a");
  EXPECT_EQ(u->as_str(), "data:text/plain,a#b");
}

TEST(Url, FormEncodedQuery) {
  // Traced: "&&" yields no pair for the empty piece, "c" without "=" gets an empty value, "=d" an
  // empty name, "%zz" is not a valid escape and stays, "+" and "%20" both become spaces, and the
  // lone %FF after the valid two-byte sequence becomes U+FFFD (EF BF BD).
  auto pairs = parse_form_urlencoded("a=1&&b=x+y%20z&c&=d&a=%zz&e=%C3%A9%FF");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "d"}, {"a", "%zz"}, {"e", "é\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, want);
}

// Each path must give the URL shown and then come back byte for byte. "%" is escaped to %25, so
// "%2e" in a file name becomes "%252e" and is not read back as a dot; "#", "?", "\" and "|" are
// escaped so that they stay in the path.
TEST(Url, FilePathsRoundTrip) {
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"/home/u/a.pdf", "file:///home/u/a.pdf"},
      {"/tmp/My Report %2e 100%.pdf", "file:///tmp/My%20Report%20%252e%20100%25.pdf"},
      {"/tmp/é#?\\|x", "file:///tmp/%C3%A9%23%3F%5C%7Cx"},
      {"/C:/x", "file:///C:/x"},
      {"/", "file:///"},
  };
  for (const auto& c : cases) {
    auto u = from_file_path(c.path);
    ASSERT_TRUE(u) << c.path;
    EXPECT_EQ(u->as_str(), c.url);
    auto back = to_file_path(*u);
    ASSERT_TRUE(back) << c.url;
    EXPECT_EQ(back->string(), c.path);
  }
  EXPECT_FALSE(from_file_path("relative/x"));
  EXPECT_FALSE(from_file_path("/a/../b"));
}

TEST(Url, FileUrlsWithoutALocalPath) {
  // Each parses but has no local path: a host other than the local one, a %00 that decodes to a
  // NUL byte, and a scheme other than file.
  for (const char* text : {"file://server/share/x.pdf", "file:///a%00b", "http://h/x"}) {
    auto u = Url::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_FALSE(to_file_path(*u)) << text;
  }
  // "localhost" counts as the local host, and the path is percent-decoded: "%20" becomes a space.
  auto local = Url::parse("file://localhost/etc/x%20y");
  ASSERT_TRUE(local);
  EXPECT_EQ(to_file_path(*local).value(), "/etc/x y");
}

// A truncated but valid start of a sequence becomes one U+FFFD (a lone C3, or F0 9F 98), while
// bytes that cannot belong to any valid sequence become one each: E0 80 gives two and the
// surrogate ED A0 80 gives three.
TEST(Url, Utf8Lossy) {
  EXPECT_EQ(utf8::lossy("a\xC3\xA9"), "a\xC3\xA9");
  EXPECT_EQ(utf8::lossy("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("\xE0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(utf8::lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Url, PlainTextTakenWholeParsesAsTheParserDoes) {
  // Printable ASCII is taken as it is when the parser would keep every byte; a tab (which the
  // parser drops) sends the same URL through the parser proper.
  std::vector<std::string> texts = {"data:text/plain;base64,SGVsbG8=", "data:,a b  c", "data:", "mailto:someone@example.org",
                                    "urn:isbn:0451450523", "data:Text/HTML,<b>", "DATA:,x", "data:/x", "data:,a?b", "data:,a#b",
                                    "data:,%41%zz", "x-y.z+1:!$&'()*,;=", "http:x", "1a:b", "data:,x "};
  // Long texts (scanned in steps) with a query, a fragment, a control or a non-ASCII byte
  // anywhere, also two of them.
  const std::string long_text = "data:application/pdf;base64," + std::string(150, 'Q') + "+/09az==";
  // long_text is 28 bytes of prefix up to the comma, then 150 "Q" and 8 more bytes, 186 in all:
  // the offsets sit just before and after the comma (27, 28), either side of 32 and 64, in the
  // middle, and at the last byte and the very end (185, 186).
  for (const char* odd : {"?", "#", "\x01", "\x7f", "\x80", "\xc3\xa9", " ", "?\x01", "#?"}) {
    for (std::size_t at : {5, 27, 28, 31, 32, 33, 63, 64, 65, 100, 150, 185, 186})
      texts.push_back(std::string(long_text).insert(at, odd));
    // Two odd places in one text: the odd bytes at 40 with a "#" later on, then a "?" at 40 with
    // the odd bytes later; the second insert counts from the already longer string.
    texts.push_back(std::string(long_text).insert(40, odd).insert(120, "#"));
    texts.push_back(std::string(long_text).insert(40, "?").insert(120, odd));
  }
  texts.push_back(long_text);
  for (const std::string& text : texts) {
    std::string via_parser = text;
    // A tab right after the first character is removed by the parser, so via_parser names the same
    // URL but cannot be taken as plain text.
    via_parser.insert(1, "\t");
    auto plain = Url::parse(text);
    auto parsed = Url::parse(via_parser);
    // Both must fail or both succeed; only then are the parts compared.
    ASSERT_EQ(plain.has_value(), parsed.has_value()) << text;
    if (!plain) continue;
    EXPECT_EQ(plain->as_str(), parsed->as_str()) << text;
    EXPECT_EQ(plain->serialize(true), parsed->serialize(true)) << text;
    EXPECT_EQ(plain->scheme(), parsed->scheme()) << text;
    EXPECT_EQ(plain->path(), parsed->path()) << text;
    EXPECT_EQ(plain->has_opaque_path(), parsed->has_opaque_path()) << text;
    EXPECT_EQ(plain->host(), parsed->host()) << text;
    EXPECT_EQ(plain->query(), parsed->query()) << text;
    EXPECT_EQ(plain->fragment(), parsed->fragment()) << text;
    // With opaque_in_href_ set the opaque path comes from href_ rather than opaque_, so a copied
    // Url must still give the same path as the one it was copied from.
    Url copy = *plain;
    EXPECT_EQ(copy.path(), parsed->path()) << text;
  }
}

}  // namespace
}  // namespace zembrit::url
