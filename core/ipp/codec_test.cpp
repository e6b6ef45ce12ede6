#include "ipp/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace zembrit::ipp {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

Message sample_request() {
  Message m = Message::request(op::print_job, 42, 1, 1);
  m.add_group(group_tag::operation)
      .set("attributes-charset", Value::charset("utf-8"))
      .set("attributes-natural-language", Value::natural_language("en"))
      .set("printer-uri", Value::uri("ipp://localhost/printers/Office"))
      .set("job-name", Value::name("Print Job"))
      .set("requesting-user-name", Value::name_with_language("de", "Jürgen"));
  Collection size;
  size.set("y-dimension", Value::integer(29700)).set("x-dimension", Value::integer(21000));
  Collection media;
  media.set("media-size", Value::collection(size)).set("media-key", Value::keyword("iso_a4_210x297mm"));
  DateTime when{0x07, 0xE9, 1, 31, 15, 45, 2, 0, '+', 0, 0};
  m.add_group(group_tag::job)
      .set("copies", Value::integer(3))
      .set("collate", Value::boolean(true))
      .set("print-quality", Value::enumeration(5))
      .set("sides", Value::keyword("two-sided-long-edge"))
      .set("media-col", Value::collection(media))
      .set("printer-resolution", Value::resolution(600, 300))
      .set("page-ranges", {Value::range(1, 3), Value::range(5, 5)})
      .set("document-format", Value::mime_media_type("application/pdf"))
      .set("job-password", Value::octet_string(std::string("a\0b", 3)))
      .set("date-time-at-creation", Value::date_time(when))
      .set("job-message", Value::text_with_language("fr", "bonjour"))
      .set("finishings", {Value::enumeration(3), Value::enumeration(4)})
      .set("job-hold-until", Value::out_of_band(value_tag::no_value));
  m.data = bytes("%PDF-1.7 document bytes\x00\x01\xff");
  return m;
}

TEST(IppCodec, RoundTripKeepsHeaderGroupsValuesAndData) {
  Message m = sample_request();
  auto encoded = encode(m);
  ASSERT_TRUE(encoded) << encoded.error().message;
  // Header bytes as RFC 8010 lays them out.
  ASSERT_GE(encoded->size(), 9u);
  EXPECT_EQ((*encoded)[0], 1);
  EXPECT_EQ((*encoded)[1], 1);
  EXPECT_EQ((*encoded)[2], 0x00);
  EXPECT_EQ((*encoded)[3], 0x02);
  EXPECT_EQ((*encoded)[7], 42);
  EXPECT_EQ((*encoded)[8], group_tag::operation);
  auto decoded = decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, m);
  // Collection members come back in name order.
  const auto* media = decoded->group(group_tag::job)->find("media-col")->value().as_collection();
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->members[0].name, "media-key");
  EXPECT_EQ(media->members[1].name, "media-size");
}

TEST(IppCodec, CharsetAndLanguageAreWrittenFirstAndRepeatedGroupsStaySeparate) {
  Message m = Message::request(op::get_printer_attributes, 7);
  m.add_group(group_tag::operation)
      .set("printer-uri", Value::uri("ipp://h/p"))
      .set("attributes-natural-language", Value::natural_language("en"))
      .set("attributes-charset", Value::charset("utf-8"));
  m.add_group(group_tag::printer);  // empty: not written
  auto encoded = encode(m);
  ASSERT_TRUE(encoded) << encoded.error().message;
  auto decoded = decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->groups.size(), 1u);
  EXPECT_EQ(decoded->groups[0].attributes[0].name, "attributes-charset");
  EXPECT_EQ(decoded->groups[0].attributes[1].name, "attributes-natural-language");
  EXPECT_EQ(decoded->groups[0].attributes[2].name, "printer-uri");

  // A second operation group (a failed print's status-message) gets its own delimiter.
  Message failed = Message::response(status::server_error_internal_error, 3);
  failed.add_group(group_tag::operation).set("status-message", Value::text("Failed to print: x"));
  auto two = encode(failed);
  ASSERT_TRUE(two) << two.error().message;
  std::string wire(two->begin(), two->end());
  auto second = wire.find('\x01', 9);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(wire.substr(second + 1, 3), std::string("\x41\x00\x0e", 3));
  // libcups reads groups only in ascending tag order, so such a message does not decode.
  EXPECT_FALSE(decode(*two));
}

TEST(IppCodec, DecodesHandWrittenBytesAndTakesTheRestAsData) {
  // version 2.0, Print-Job, request 1; operation group with one uri; end tag; data "RAW".
  std::string wire("\x02\x00\x00\x02\x00\x00\x00\x01"
                   "\x01"
                   "\x45\x00\x0bprinter-uri\x00\x09ipp://h/q"
                   "\x03RAW",
                   8 + 1 + 1 + 2 + 11 + 2 + 9 + 1 + 3);
  auto m = decode(bytes(wire));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->code, op::print_job);
  EXPECT_EQ(m->request_id, 1);
  ASSERT_EQ(m->groups.size(), 1u);
  EXPECT_EQ(*m->groups[0].find("printer-uri")->value().as_string(), "ipp://h/q");
  EXPECT_EQ(m->data, bytes("RAW"));
}

TEST(IppCodec, RepeatedNamesKeepTheirFirstPlaceAndLastValues) {
  // Job group: b=1, a=2, b=3. Then a collection c with members z=1, y=2, z=3.
  std::string wire("\x02\x00\x00\x02\x00\x00\x00\x01"
                   "\x02"
                   "\x21\x00\x01" "b" "\x00\x04\x00\x00\x00\x01"
                   "\x21\x00\x01" "a" "\x00\x04\x00\x00\x00\x02"
                   "\x21\x00\x01" "b" "\x00\x04\x00\x00\x00\x03"
                   "\x34\x00\x01" "c" "\x00\x00"
                   "\x4a\x00\x00\x00\x01" "z" "\x21\x00\x00\x00\x04\x00\x00\x00\x01"
                   "\x4a\x00\x00\x00\x01" "y" "\x21\x00\x00\x00\x04\x00\x00\x00\x02"
                   "\x4a\x00\x00\x00\x01" "z" "\x21\x00\x00\x00\x04\x00\x00\x00\x03"
                   "\x37\x00\x00\x00\x00"
                   "\x03",
                   8 + 1 + 3 * 10 + 6 + 3 * 15 + 5 + 1);
  auto m = decode(bytes(wire));
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->groups.size(), 1u);
  const auto& attributes = m->groups[0].attributes;
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0].debug(), "integer(3)");  // b, in its first place
  EXPECT_EQ(attributes[0].name, "b");
  EXPECT_EQ(attributes[1].name, "a");
  EXPECT_EQ(attributes[2].debug(), "collection({y: integer(2), z: integer(3)})");
}

TEST(IppCodec, BadInputIsAnErrorValue) {
  auto good = encode(sample_request());
  ASSERT_TRUE(good);
  std::vector<uint8_t> no_end(good->begin(), good->begin() + 40);
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
  } cases[] = {
      {"empty", {}},
      {"seven bytes", bytes("\x02\x00\x00\x0b\x00\x00\x00")},
      {"header only", bytes(std::string("\x02\x00\x00\x0b\x00\x00\x00\x01", 8))},
      {"cut inside the attributes", no_end},
      {"integer of 3 bytes", bytes(std::string("\x02\x00\x00\x0b\x00\x00\x00\x01\x01\x21\x00\x01x\x00\x03\x00\x00\x01\x03", 19))},
      {"value longer than the input", bytes(std::string("\x02\x00\x00\x0b\x00\x00\x00\x01\x01\x44\x00\x01x\x7f\xff", 15))},
  };
  for (const auto& c : cases) {
    auto m = decode(c.input);
    EXPECT_FALSE(m) << c.what;
    if (!m) {
      EXPECT_FALSE(m.error().message.empty()) << c.what;
    }
  }
}

Message nested(int depth) {
  Value v = Value::integer(1);
  for (int i = 0; i < depth; ++i) {
    Collection c;
    c.set("inner", v);
    v = Value::collection(c);
  }
  Message m = Message::request(op::print_job, 1);
  m.add_group(group_tag::job).set("deep", v);
  return m;
}

TEST(IppCodec, CollectionNestingIsBounded) {
  auto ok = encode(nested(16));
  ASSERT_TRUE(ok) << ok.error().message;
  auto back = decode(*ok);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, nested(16));
  EXPECT_FALSE(encode(nested(17)));
  // Far deeper than any stack would take, hand-made: the decoder refuses before parsing.
  std::vector<uint8_t> wire = {2, 0, 0, 0x0b, 0, 0, 0, 1, group_tag::job, 0x34, 0, 1, 'c', 0, 0};
  for (int i = 0; i < 200000; ++i) {
    for (uint8_t b : std::initializer_list<uint8_t>{0x4A, 0, 0, 0, 1, 'm', 0x34, 0, 0, 0, 0}) wire.push_back(b);
  }
  auto refused = decode(wire);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "IPP message nests collections deeper than 16");
}

TEST(IppCodec, EncodeRefusesWhatCannotBeWritten) {
  struct Case {
    const char* what;
    Attribute attribute;
  } cases[] = {
      {"mixed syntaxes", {"media", {Value::keyword("a"), Value::name("b")}}},
      {"no value", {"copies", {}}},
      {"NUL inside a string", {"job-name", {Value::name(std::string("a\0b", 3))}}},
      {"value over 32767 bytes", {"job-name", {Value::name(std::string(40000, 'x'))}}},
      {"integer tag holding text", {"copies", {Value{value_tag::integer, std::string("3")}}}},
      {"values in different languages",
       {"job-message", {Value::text_with_language("fr", "bonjour"), Value::text_with_language("de", "hallo")}}},
  };
  for (const auto& c : cases) {
    Message m = Message::response(status::successful_ok, 1);
    m.groups[0].attributes.push_back(c.attribute);
    EXPECT_FALSE(encode(m)) << c.what;
  }
}

TEST(IppMessage, SetReplacesAndDebugShowsSyntaxAndValue) {
  Message m = Message::response(status::successful_ok, 9);
  Group& g = m.add_group(group_tag::printer);
  g.set("printer-state", Value::enumeration(3)).set("printer-state", Value::enumeration(5));
  ASSERT_EQ(g.attributes.size(), 1u);
  EXPECT_EQ(g.find("printer-state")->value().as_int(), 5);
  EXPECT_EQ(Value::keyword("color").debug(), "keyword(\"color\")");
  EXPECT_EQ(Value::resolution(600, 600).debug(), "resolution(600x600dpi)");
  Collection c;
  c.set("y", Value::integer(2)).set("x", Value::integer(1));
  EXPECT_EQ(Value::collection(c).debug(), "collection({x: integer(1), y: integer(2)})");
  EXPECT_EQ(Value::out_of_band(value_tag::no_value).debug(), "no-value()");
  EXPECT_EQ((Attribute{"sides", {Value::keyword("one-sided"), Value::keyword("two-sided-long-edge")}}).debug(),
            "[keyword(\"one-sided\"), keyword(\"two-sided-long-edge\")]");
  EXPECT_TRUE(status::is_error(status::client_error_document_format_error));
  EXPECT_FALSE(status::is_error(status::successful_ok_conflicting));
}

}  // namespace
}  // namespace zembrit::ipp
