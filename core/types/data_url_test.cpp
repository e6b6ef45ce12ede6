/*
 * Checks the data: URL reader three ways: against a table of expected results, against the
 * machine's Node fetch(), and by comparing process_plain with the full parse-then-process path.
 * Every result is rendered as one line, "ok", tab, the serialised MIME type, tab, the body in hex,
 * or just "err", so that results from this code, from Node and from the table compare as plain
 * strings. Texts the URL parser rejects also count as "err", matching a fetch() that throws.
 */
#include "types/data_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/support/node_runner.h"
#include "tests/support/temp_dir.h"
#include "types/digest.h"

namespace zembrit::data_url {
namespace {

// Each text with what the data: URL processor of the Fetch Standard gives for it ("err": no
// response), and why. `nodes_agree`: every Node version at hand gives that too, so the machine's
// node checks it as well; the others are decided by the rules alone.
struct Case {
  // The whole text handed to the URL parser, scheme included.
  std::string input;
  // Either "err" or the tab-separated line that ours() and the Node script both print.
  std::string expected;
  const char* why;
  // Defaults to true, so a case is sent to Node unless it is marked false.
  bool nodes_agree = true;
};
const Case kCases[] = {
    {"data:application/pdf;base64,JVBERi0xLjQK", "ok\tapplication/pdf\t255044462d312e340a",
     "the type as written; the body base64-decoded"},
    {"data:,Hello%2C%20World!", "ok\ttext/plain;charset=US-ASCII\t48656c6c6f2c20576f726c6421",
     "no type: text/plain;charset=US-ASCII; the body percent-decoded"},
    {"data:,", "ok\ttext/plain;charset=US-ASCII\t", "no type and an empty body"},
    {"data:text/plain;charset=utf-8,h%C3%A9llo", "ok\ttext/plain;charset=utf-8\t68c3a96c6c6f",
     "escapes decode to bytes, not to characters"},
    {"data:TEXT/Plain;Charset=UTF-8;charset=latin1;x=,x", "ok\ttext/plain;charset=UTF-8\t78",
     "type and parameter names lower-cased, values kept; the first of a repeated parameter wins; "
     "an empty value is dropped"},
    {"data:;base64,Zm9v", "ok\ttext/plain;charset=US-ASCII\t666f6f",
     "without \";base64\" the type is empty: the default"},
    {"data:;charset=utf-8,x", "ok\ttext/plain;charset=utf-8\t78", "a type starting with \";\" is text/plain"},
    {"data:text/plain;base64,Zm9", "ok\ttext/plain\t666f", "forgiving base64: the padding may be left out"},
    {"data:text/plain;base64,Zm9v=", "err", "forgiving base64: a length of 1 modulo 4 is an error"},
    {"data:text/plain;base64,Z", "err", "forgiving base64: a length of 1 modulo 4 is an error"},
    {"data:text/plain;base64,Zm 9v", "ok\ttext/plain\t666f6f", "forgiving base64 skips ASCII white space"},
    {"data:text/plain;base64,Zm9v%3D", "err", "escapes are decoded before base64: \"Zm9v=\""},
    {"data:text/plain ; BASE64,Zm9v", "ok\ttext/plain\t666f6f",
     "\";base64\" in any letter case, with spaces around the \";\""},
    {"data:text/plain;base64x,Zm9v", "ok\ttext/plain\t5a6d3976",
     "\"base64x\" is a parameter without a value (dropped); the body stays as written"},
    {"data:image/svg+xml;utf8,<svg></svg>", "ok\timage/svg+xml\t3c7376673e3c2f7376673e",
     "a parameter without \"=\" is dropped"},
    {"data:nonsense,x", "ok\ttext/plain;charset=US-ASCII\t78", "a type without \"/\" does not parse: the default"},
    {"data:/plain,x", "ok\ttext/plain;charset=US-ASCII\t78", "an empty type name does not parse: the default"},
    {"data:text/,x", "ok\ttext/plain;charset=US-ASCII\t78", "an empty subtype does not parse: the default"},
    {"data:text/plain;base64,Zm9v#frag", "ok\ttext/plain\t666f6f", "the fragment is not part of the body"},
    {"data:application/octet-stream;base64,AAEC/f7/", "ok\tapplication/octet-stream\t000102fdfeff",
     "\"+\" and \"/\" are base64 digits"},
    // Node 18's fetch() writes this value unquoted ("name=a/b"), Node 20's quoted.
    {"data:text/plain;name=a/b,x", "ok\ttext/plain;name=\"a/b\"\t78",
     "a value that is not all token characters (\"/\") is written quoted", false},
    {"data:no-comma-here", "err", "without a comma there is no body: an error"},
};

// Hex keeps bytes such as NUL or invalid UTF-8 visible and comparable in the expected strings.
std::string hex_of(std::string_view s) { return digest::hex(s); }

std::vector<std::string> run_node(const std::vector<std::string>& inputs) {
  // The script fetches each input in order and prints exactly one line for each, so output line i
  // belongs to input i; any exception from fetch() or from reading the body prints "err".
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

// The same rendering as the Node script, so a Url::parse failure and a process failure both
// collapse to "err", just as a rejected fetch() does.
std::string ours(const std::string& input) {
  auto u = url::Url::parse(input);
  if (!u) return "err";
  auto d = process(*u);
  if (!d) return "err";
  return "ok\t" + d->mime_type.serialize() + "\t" + hex_of(d->body);
}

TEST(DataUrl, ReadsAsTheDataUrlRulesSay) {
  // The reason is streamed with each failure so a broken case names the rule it covers.
  for (const auto& c : kCases) EXPECT_EQ(ours(c.input), c.expected) << "input: " << c.input << "\n" << c.why;
}

// The machine's node, where Node versions agree: a second reader of the same rules.
TEST(DataUrl, AgreesWithNodeFetch) {
  std::vector<std::string> inputs;
  // Cases where Node versions disagree (nodes_agree false) are left to the table alone.
  for (const auto& c : kCases)
    if (c.nodes_agree) inputs.push_back(c.input);
  auto expected = run_node(inputs);
  // The line counts must match before indexing; a crashed script or a missing line stops the test
  // here instead of pairing results with the wrong inputs.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(ours(inputs[i]), expected[i]) << "input: " << inputs[i];
}

// Parameter values that need quotes keep them when the type is written out (node 18's fetch()
// leaves them out, so these are checked against the standard's own results).
TEST(DataUrl, QuotedParameterValuesAreWrittenQuoted) {
  // Quoted values containing a backslash-escaped quote, a ";" and a space, which must come back
  // quoted and escaped after the parse and serialise round trip.
  const std::pair<std::string, std::string> cases[] = {
      {"data:text/plain;a=\"b\\\"c;d\";e=f,x", "ok\ttext/plain;a=\"b\\\"c;d\";e=f\t78"},
      {"data:text/plain;a=\"b c\",x", "ok\ttext/plain;a=\"b c\"\t78"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(ours(input), expected) << "input: " << input;
}

// Renders a DataUrl like ours(), so a process_plain result compares directly with the
// parse-and-process one.
std::string shown(const DataUrl& d) { return "ok\t" + d.mime_type.serialize() + "\t" + hex_of(d.body); }

// The one-pass reading must give what the parse and the processor give, byte for byte, and leave
// every text it cannot read that way (failing ones too) to them.
TEST(DataUrl, PlainTextsAreReadInOnePassAsParseAndProcessReadThem) {
  struct Case {
    std::string input;
    // Whether process_plain should answer at all; false means it must return nothing and leave the
    // text to process().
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
    // Checks both directions: texts meant for the fast path are taken, and texts with white space,
    // escapes, "?", "#", bad padding, non-ASCII bytes, a leading "/" or a non-base64 body are
    // refused.
    EXPECT_EQ(fast.has_value(), c.one_pass) << "input: " << c.input;
    if (fast) {
      // A fast answer must match the slow path byte for byte, type serialisation included.
      EXPECT_EQ(shown(*fast), ours(c.input)) << "input: " << c.input;
    }
  }
  // Every length of body, padded and not; and a document of a megabyte.
  std::string bytes;
  // bytes grows by one after each round, so bodies of 0 to 199 bytes are encoded and every
  // remainder modulo 3, and with it every padding length, is covered.
  for (int n = 0; n < 200; ++n) {
    std::string encoded = digest::base64(bytes);
    // Each body is tried padded and with its "=" cut off; with no "=", find gives npos and the two
    // bodies are the same text.
    for (const auto& body : {encoded, encoded.substr(0, encoded.find('='))}) {
      const std::string input = "data:application/pdf;base64," + body;
      const auto fast = process_plain(input);
      ASSERT_TRUE(fast) << input;
      EXPECT_EQ(shown(*fast), ours(input)) << input;
    }
    // Varies the byte values so that most base64 digits, "+" and "/" included, turn up in the
    // bodies.
    bytes += static_cast<char>((n * 151 + 7) & 0xFF);
  }
  // A one-megabyte body checks the one-pass path on a long text and that the decoded bytes survive
  // intact.
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto fast = process_plain("data:application/pdf;base64," + digest::base64(large));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, large);
  // No parameters were given, so the serialised type is just type "/" subtype.
  EXPECT_EQ(fast->mime_type.serialize(), "application/pdf");
}

TEST(DataUrl, RefusesOtherSchemes) {
  // The URL parses and holds a comma, so the failure below comes from the scheme check alone.
  auto u = url::Url::parse("http://h/x,y");
  ASSERT_TRUE(u);
  EXPECT_FALSE(process(*u));
}

}  // namespace
}  // namespace zembrit::data_url
