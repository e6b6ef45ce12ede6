#include "log/redact.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/log_capture.h"

namespace zembrit::log {
namespace {

constexpr std::string_view kTarget = "zembrit::test";

std::string data_url(std::size_t body_bytes) {
  return "data:application/pdf;base64," + std::string(body_bytes, 'A');
}

TEST(Redact, TableOfValues) {
  const std::string x1023(1023, 'x');
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      // data: URLs keep their media type and show the length of their body.
      {data_url(1398101), "data:application/pdf;base64,<1398101 bytes>"},
      {"data:application/pdf;base64,JVBERi0xLjQK", "data:application/pdf;base64,<12 bytes>"},
      {"DATA:image/png;base64,AAAA", "DATA:image/png;base64,<4 bytes>"},
      {"data:,abc", "data:,<3 bytes>"},
      {"data:text/plain,SECRET", "data:text/plain,<6 bytes>"},
      {"doc: \"data:text/plain,abc\" next", "doc: \"data:text/plain,<3 bytes>\" next"},
      // The body runs to the end of the value: white space does not end it, the closing quote of a
      // quoted value does.
      {"url: " + data_url(2000) + ",\n    path: x", "url: data:application/pdf;base64,<2013 bytes>"},
      {"data:text/plain,first SPACESECRET words", "data:text/plain,<23 bytes>"},
      {"data:text/plain,first\nNEWLINESECRET", "data:text/plain,<19 bytes>"},
      {"data:text/plain,a\tTAB <SECRET> 'q'", "data:text/plain,<18 bytes>"},
      {R"({"url":"data:text/plain,a b\"SECRET\" c","n":1})", R"({"url":"data:text/plain,<15 bytes>","n":1})"},
      {"doc: 'data:,x y' next", "doc: 'data:,<3 bytes>' next"},
      // ... and a text that shows one already stays as it is.
      {"data:application/pdf;base64,<12 bytes>", "data:application/pdf;base64,<12 bytes>"},
      {"data:no-comma", "data:no-comma"},
      // The comma of a data: URL comes before the end of the URL (white space, a quote).
      {"data:no-comma then, later", "data:no-comma then, later"},
      {"'data:no-comma' x,y", "'data:no-comma' x,y"},
      {"data:no\"comma,x", "data:no\"comma,x"},
      {"metadata:x,y", "metadata:x,y"},
      // Other URLs lose their query and fragment, wherever they stand in the text.
      {"https://cdn.example/a.pdf?sig=abc&exp=1#p2 and more", "https://cdn.example/a.pdf and more"},
      {"Loading document from URL: http://h/x#frag", "Loading document from URL: http://h/x"},
      {R"({"url":"https://h/a.pdf?token=t","n":1})", R"({"url":"https://h/a.pdf","n":1})"},
      {"ipp://localhost:631/printers/a?waitjob=false", "ipp://localhost:631/printers/a"},
      {"file:///tmp/a%3Fb.pdf", "file:///tmp/a%3Fb.pdf"},
      {"https://h/a.pdf", "https://h/a.pdf"},
      // The special schemes name a host without "//" too.
      {"http:127.0.0.1:8999/doc.pdf?sig=X", "http:127.0.0.1:8999/doc.pdf"},
      {"see HTTPS:h/a.pdf#frag now", "see HTTPS:h/a.pdf now"},
      {"http:/h/a?sig=X", "http:/h/a"},
      {"http:h/a?sig=SECRET", "http:h/a"},
      {"http:\\h\\a?sig=X", "http:\\h\\a"},
      {"wss:h/socket?token=t", "wss:h/socket"},
      {"mailto:a@b?subject=x", "mailto:a@b?subject=x"},
      // Not URLs.
      {"C:\\Users\\x?y", "C:\\Users\\x?y"},
      {"at 10:30?", "at 10:30?"},
      {"a:b?c", "a:b?c"},
      {"", ""},
      // Long values are cut after 1024 bytes (not inside a character), their length noted.
      {std::string(5000, 'x'), std::string(1024, 'x') + "...<5000 bytes>"},
      {std::string(1024, 'x'), std::string(1024, 'x')},
      {x1023 + "\xC3\xA9" + "yy", x1023 + "...<1027 bytes>"},
      {std::string(2000, 'x') + " https://h/a?s=1", std::string(1024, 'x') + "...<2016 bytes>"},
      {"doc " + data_url(100000) + " end", "doc data:application/pdf;base64,<100004 bytes>"},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    const std::string got = redacted(c.value);
    EXPECT_TRUE(got == c.want) << "value: " << c.value.substr(0, 80) << "\n got: " << got.substr(0, 1200);
    // A log call's message reaches the sinks the same way.
    logs.clear();
    info(kTarget, "{}", c.value);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message == c.want)
        << "logged: " << c.value.substr(0, 80) << "\n got: " << records[0].message.substr(0, 1200);
  }
}

TEST(Redact, UrlsOnlyLeavesLengthAlone) {
  std::string out;
  append_redacted_urls(out, std::string(3000, 'x') + " https://h/p?q#f " + data_url(10));
  EXPECT_TRUE(out == std::string(3000, 'x') + " https://h/p data:application/pdf;base64,<10 bytes>")
      << out.substr(2990);
}

// What else of a URL may hold a secret: user info and path parameters.
TEST(Redact, UrlsLoseUserInfoAndPathParameters) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"http://user:PWSECRET@127.0.0.1:8999/doc.pdf?sig=QSECRET#FSECRET", "http://127.0.0.1:8999/doc.pdf"},
      {"Loading https://user@h.example/a.pdf now", "Loading https://h.example/a.pdf now"},
      {"ftp://u:p@q@h/f", "ftp://h/f"},
      {"wss://t:s@h:8443", "wss://h:8443"},
      {"ipp://u:p@printer.local:631/ipp/print", "ipp://printer.local:631/ipp/print"},
      // Without "//", a special scheme still has an authority.
      {"http:u:p@h/a", "http:h/a"},
      {"http:\\u:p@h\\a", "http:\\h\\a"},
      // An "@" after the authority is no user info.
      {"https://h/people/@me?x=1", "https://h/people/@me"},
      {"mailto:a@b", "mailto:a@b"},
      // Path parameters, in any segment, up to the end of their segment.
      {"https://h/a;jsessionid=JSECRET/b.pdf;v=2?x=1", "https://h/a/b.pdf"},
      {"http://h/doc.pdf;jsessionid=JSECRET", "http://h/doc.pdf"},
      {"http:h\\a;s=1\\b", "http:h\\a\\b"},
      {"ipp://h/printers/a;x=1", "ipp://h/printers/a"},
      {R"({"url":"https://h/a;s=JSECRET","n":1})", R"({"url":"https://h/a","n":1})"},
      // In a file URL ";" is part of a name; there is no authority to hide.
      {"file:///tmp/a;b.pdf", "file:///tmp/a;b.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted(c.value), c.want) << c.value;
}

// A value known to be one URL loses its secret parts up to its end, whatever characters they
// hold; in a text the same URL would end at the first of them.
TEST(Redact, AUrlValueIsRedactedAsAWhole) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::string base = "http://127.0.0.1:8999/doc.pdf";
  const Case cases[] = {
      {base + "?sig=a SPACESECRET", base},
      {base + "?sig=a\"QUOTESECRET", base},
      {base + "?sig=a<LTSECRET>", base},
      {base + "?sig=a\tTABSECRET", base},
      {base + "?sig=a\nNEWLINESECRET", base},
      {base + "?sig=a'`SECRET", base},
      {base + "#page 2\"SECRET", base},
      {"http://us er:PW@127.0.0.1:8999/doc.pdf", base},
      {"http://us\ter:P W\"<@127.0.0.1:8999/doc.pdf?q", base},
      {"https://h/a;jsessionid=J SECRET/b.pdf;v=\"2?x=1 y", "https://h/a/b.pdf"},
      {"http:u:p w@h/a?s=1 2", "http:h/a"},
      {"  http://u:p@h/a?b c", "  http://h/a"},
      {"ipp://u:p w@printer/ipp?x y", "ipp://printer/ipp"},
      // A path may hold white space: it is no secret and stays.
      {"http://h/my doc.pdf", "http://h/my doc.pdf"},
      {"file:///tmp/a b;c.pdf", "file:///tmp/a b;c.pdf"},
      // A data: URL's body runs to the end of the value as in a text.
      {"data:text/plain,a \"b\" SECRET", "data:text/plain,<12 bytes>"},
      // What does not start as a URL is redacted as a text.
      {"doc.pdf see http://h/a?s=1 x", "doc.pdf see http://h/a x"},
      {"C:\\docs\\a b.pdf", "C:\\docs\\a b.pdf"},
      {"mailto:a@b?subject=x y", "mailto:a@b?subject=x y"},
      {"", ""},
      // Long values are cut as other values are.
      {"https://h/" + std::string(2000, 'p') + "?s=1", "https://h/" + std::string(1014, 'p') + "...<2014 bytes>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted_url(c.value), c.want) << c.value;
    std::string appended = "x";
    append_redacted_url(appended, c.value);
    EXPECT_EQ(appended, "x" + c.want) << c.value;
  }
}

TEST(Redact, WithoutQuery) {
  EXPECT_EQ(without_query("doc.pdf?X-Signature=s#p"), "doc.pdf");
  EXPECT_EQ(without_query("doc.pdf#p?x"), "doc.pdf");
  EXPECT_EQ(without_query("doc.pdf;jsessionid=s?x"), "doc.pdf");
  EXPECT_EQ(without_query("doc.pdf"), "doc.pdf");
}

struct Link {
  std::string url;
};

}  // namespace
}  // namespace zembrit::log

template <>
struct fmt::formatter<zembrit::log::Link> : fmt::formatter<std::string_view> {
  auto format(const zembrit::log::Link& link, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("Link<" + link.url + ">", ctx);
  }
};

namespace zembrit::log {
namespace {

// The sinks receive every message, field and span field redacted.
TEST(Redact, LogCallsShowValuesRedacted) {
  testing::LogCapture logs;
  const std::string document = data_url(1398101);
  const std::string signed_url = "https://cdn.example/doc.pdf?X-Signature=secret";
  // A data: URL is hidden to the end of the message: it comes last here.
  debug(kTarget, "Print job: {} {} {:>5} {} {}", signed_url.c_str(), std::string_view(signed_url), 42,
        Link{signed_url}, document);
  debug(kTarget, "Print job: {} then SECRET", document);
  {
    Span span{"request", {{"uri", signed_url}}};
    event(Level::Info, kTarget, {{"url", signed_url}, {"body", std::string(3000, 'b')}}, "done {{{}}}",
          "a?b");
  }
  info(kTarget, "literal {{braces}} and https://h/a?q=1 in the message's own text");
  info(kTarget, "{} end", std::string(3000, 'x'));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 5u);
  for (auto& r : records) r.line = r.line.substr(0, 1500);  // failure messages stay readable
  for (auto& r : records) r.message = r.message.substr(0, 1500);
  EXPECT_EQ(records[0].message,
            "Print job: https://cdn.example/doc.pdf https://cdn.example/doc.pdf    42 "
            "Link<https://cdn.example/doc.pdf> data:application/pdf;base64,<1398101 bytes>");
  EXPECT_EQ(records[1].message, "Print job: data:application/pdf;base64,<1398113 bytes>");
  EXPECT_EQ(records[2].message, "done {a?b}");
  EXPECT_EQ(records[2].fields[0].value, "https://cdn.example/doc.pdf");
  EXPECT_EQ(records[2].fields[1].value.substr(1020), "bbbb...<3000 bytes>");
  EXPECT_NE(records[2].line.find("request{uri=https://cdn.example/doc.pdf}:"), std::string::npos)
      << records[2].line;
  EXPECT_EQ(records[3].message, "literal {braces} and https://h/a in the message's own text");
  EXPECT_EQ(records[4].message.size(), 1024u + 15u);
  EXPECT_TRUE(records[4].message.ends_with("xxx...<3004 bytes>")) << records[4].message.substr(1000);
  EXPECT_EQ(logs.text().find("SECRET"), std::string::npos);
  EXPECT_EQ(logs.text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace zembrit::log
