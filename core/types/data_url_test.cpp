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

TEST(DataUrl, RefusesOtherSchemes) {
  auto u = url::Url::parse("http://h/x,y");
  ASSERT_TRUE(u);
  EXPECT_FALSE(process(*u));
}

}  // namespace
}  // namespace zembrit::data_url
