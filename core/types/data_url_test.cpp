#include "types/data_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/support/node_runner.h"
#include "tests/support/temp_dir.h"
#include "types/digest.h"

namespace zembrit::data_url {
namespace {

// Each must be read as node's fetch() reads data: URLs (the Fetch Standard processor).
const std::vector<std::string> kInputs = {
    "data:application/pdf;base64,JVBERi0xLjQK",
    "data:,Hello%2C%20World!",
    "data:,",
    "data:text/plain;charset=utf-8,h%C3%A9llo",
    "data:TEXT/Plain;Charset=UTF-8;charset=latin1;x=,x",
    "data:;base64,Zm9v",
    "data:;charset=utf-8,x",
    "data:text/plain;base64,Zm9",
    "data:text/plain;base64,Zm9v=",
    "data:text/plain;base64,Z",
    "data:text/plain;base64,Zm 9v",
    "data:text/plain;base64,Zm9v%3D",
    "data:text/plain ; BASE64,Zm9v",
    "data:text/plain;base64x,Zm9v",
    "data:image/svg+xml;utf8,<svg></svg>",
    "data:nonsense,x",
    "data:/plain,x",
    "data:text/,x",
    "data:text/plain;base64,Zm9v#frag",
    "data:application/octet-stream;base64,AAEC/f7/",
    "data:text/plain;name=a/b,x",
    "data:no-comma-here",
};

std::string hex_of(std::string_view s) { return digest::hex(s); }

std::vector<std::string> run_node(const std::vector<std::string>& inputs) {
  return testing::node_lines(R"(
(async () => {
  for (const input of inputs) {
    try {
      const r = await fetch(input);
      const body = Buffer.from(await r.arrayBuffer()).toString('hex');
      console.log('ok\t' + r.headers.get('content-type') + '\t' + body);
    } catch (e) {
      console.log('err');
    }
  }
})();
)",
                             inputs);
}

std::string ours(const std::string& input) {
  auto u = url::Url::parse(input);
  if (!u) return "err";
  auto d = process(*u);
  if (!d) return "err";
  return "ok\t" + d->mime_type.serialize() + "\t" + hex_of(d->body);
}

TEST(DataUrl, AgreesWithNodeFetch) {
  auto expected = run_node(kInputs);
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i)
    EXPECT_EQ(ours(kInputs[i]), expected[i]) << "input: " << kInputs[i];
}

// Parameter values that need quotes keep them when the type is written out (node 18's fetch()
// leaves them out, so these are checked against the standard's own results).
TEST(DataUrl, QuotedParameterValuesAreWrittenQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"data:text/plain;a=\"b\\\"c;d\";e=f,x", "ok\ttext/plain;a=\"b\\\"c;d\";e=f\t78"},
      {"data:text/plain;a=\"b c\",x", "ok\ttext/plain;a=\"b c\"\t78"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(ours(input), expected) << "input: " << input;
}

std::string shown(const DataUrl& d) { return "ok\t" + d.mime_type.serialize() + "\t" + hex_of(d.body); }

// The one-pass reading must give what the parse and the processor give, byte for byte, and leave
// every text it cannot read that way (failing ones too) to them.
TEST(DataUrl, PlainTextsAreReadInOnePassAsParseAndProcessReadThem) {
  struct Case {
    std::string input;
    bool one_pass;  // read without the parser
  };
  const Case cases[] = {
      {"data:application/pdf;base64,JVBERi0xLjQK", true},
      {"data:;base64,Zm9v", true},
      {"data:;base64,", true},
      {"data:text/plain;base64,Zm9", true},
      {"data:text/plain;base64,Zm8", true},
      {"data:text/plain;base64,Zm8=", true},
      {"data:text/plain;base64,Zg==", true},
      {"data:text/plain ; BASE64,Zm9v", true},
      {"data:application/octet-stream;base64,AAEC/f7/", true},
      {"data:text/plain;a=\"b c\";base64,Zm9v", true},
      {"data:nonsense;base64,Zm9v", true},
      {"data:te%78t/plain;base64,Zm9v", true},
      {"data: text/plain;base64,Zm9v", true},
      {"data:text/plain;base64,Zm9v=", false},
      {"data:text/plain;base64,Zm9v====", false},
      {"data:text/plain;base64,Zm=9v", false},
      {"data:text/plain;base64,=", false},
      {"data:text/plain;base64,Z", false},
      {"data:text/plain;base64,Zm 9v", false},
      {"data:text/plain;base64,Zm9v ", false},
      {"data:text/plain;base64,Zm9v\n", false},
      {"data:text/plain;base64,Zm\t9v", false},
      {"data:text/plain;base64,Zm9v\f", false},
      {"data:text/plain;base64,Zm9v%3D", false},
      {"data:text/plain;base64,Zm9v#frag", false},
      {"data:text/plain;base64,Zm9v?q=1", false},
      {"data:text/plain;base64,Zm9v,Zm9v", false},
      {"data:text/plain;base64,Zm9v\x80", false},
      {"data:text/pl?in;base64,Zm9v", false},
      {"data:text/pl#in;base64,Zm9v", false},
      {"data:text/pl\tain;base64,Zm9v", false},
      {"data:text/plain;charset=\xC3\xA9;base64,Zm9v", false},
      {"data:/plain;base64,Zm9v", false},
      {"data:/./x;base64,Zm9v", false},
      {"DATA:text/plain;base64,Zm9v", false},
      {" data:text/plain;base64,Zm9v", false},
      {"data:text/plain;base64x,Zm9v", false},
      {"data:text/plain,hello", false},
      {"data:no-comma-here", false},
      {"http://h/x;base64,Zm9v", false},
  };
  for (const auto& c : cases) {
    const auto fast = process_plain(c.input);
    EXPECT_EQ(fast.has_value(), c.one_pass) << "input: " << c.input;
    if (fast) {
      EXPECT_EQ(shown(*fast), ours(c.input)) << "input: " << c.input;
    }
  }
  // Every length of body, padded and not; and a document of a megabyte.
  std::string bytes;
  for (int n = 0; n < 200; ++n) {
    std::string encoded = digest::base64(bytes);
    for (const auto& body : {encoded, encoded.substr(0, encoded.find('='))}) {
      const std::string input = "data:application/pdf;base64," + body;
      const auto fast = process_plain(input);
      ASSERT_TRUE(fast) << input;
      EXPECT_EQ(shown(*fast), ours(input)) << input;
    }
    bytes += static_cast<char>((n * 151 + 7) & 0xFF);
  }
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto fast = process_plain("data:application/pdf;base64," + digest::base64(large));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, large);
  EXPECT_EQ(fast->mime_type.serialize(), "application/pdf");
}

TEST(DataUrl, RefusesOtherSchemes) {
  auto u = url::Url::parse("http://h/x,y");
  ASSERT_TRUE(u);
  EXPECT_FALSE(process(*u));
}

}  // namespace
}  // namespace zembrit::data_url
