/*
 * Tests the IPP codec and the message model it works on. Most tests build a Message with request,
 * response, add_group and set, pass it through encode and decode, and compare the results. Others
 * feed hand-written wire bytes to decode to pin down how repeated names, collection member order,
 * 1setOf continuations, nesting depth and malformed input are handled. The PrintTo overloads give
 * readable failures, and one test checks their text directly.
 */
#include "ipp/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zembrit::ipp {
namespace {

// A plain literal passed here stops at its first NUL, so callers that need NUL bytes wrap the
// literal in std::string with an explicit length.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a version 1.1 Print-Job request, id 42, that uses almost every value syntax once: a
// nested collection, two 1setOf attributes, language-tagged strings, an octetString with a NUL and
// an out-of-band no-value.
Message sample_request() {
  Message m = Message::request(op::print_job, 42, 1, 1);
  m.add_group(group_tag::operation)
      .set("attributes-charset", Value::charset("utf-8"))
      .set("attributes-natural-language", Value::natural_language("en"))
      .set("printer-uri", Value::uri("ipp://localhost/printers/Office"))
      .set("job-name", Value::name("Print Job"))
      .set("requesting-user-name", Value::name_with_language("de", "Jürgen"));
  // y-dimension is set before x-dimension, but Collection::set keeps members sorted, so
  // x-dimension is stored first.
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
  // The literal ends at its embedded \x00, so data holds only the 23 bytes before it; the printing
  // test depends on that count.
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
  // The request-id is big-endian in bytes 4 to 7, so 42 shows only in byte 7; byte 8 is the first
  // group's delimiter.
  EXPECT_EQ((*encoded)[7], 42);
  EXPECT_EQ((*encoded)[8], group_tag::operation);
  auto decoded = decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Equality holds because the encoder and decoder keep each attribute's position, values and
  // collection order as set() stored them.
  EXPECT_EQ(*decoded, m);
  // Collection members come back in name order.
  const Group* job = decoded->group(group_tag::job);
  ASSERT_NE(job, nullptr);
  const Attribute* media_col = job->find("media-col");
  ASSERT_NE(media_col, nullptr);
  const auto* media = media_col->value().as_collection();
  ASSERT_NE(media, nullptr);
  // "media-key" sorts before "media-size" ('k' < 's'), even though media-size was set first.
  EXPECT_EQ(media->members[0].name, "media-key");
  EXPECT_EQ(media->members[1].name, "media-size");
}

// A failed comparison shows the messages' header, groups and values, not their bytes.
TEST(IppMessage, AFailedComparisonShowsTheMessage) {
  const Message m = sample_request();
  Message other = m;
  other.group(group_tag::job)->set("copies", Value::integer(4));
  // Checks that the failure text produced through PrintTo names the changed attribute with its new
  // value.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(other, m), "\n  copies = integer(4)\n");
  // The expected pieces show quoted() at work: the UTF-8 bytes of the ü come out as \xc3\xbc, and
  // the data is cut at 23 bytes.
  const std::string shown = ::testing::PrintToString(m);
  for (const char* part :
       {"IPP/1.1 code 0x0002 request-id 42\noperation group (0x01):\n  attributes-charset = charset(\"utf-8\")\n",
        "\n  requesting-user-name = nameWithLanguage(\"de\", \"J\\xc3\\xbcrgen\")\njob group (0x02):\n",
        "\n  copies = integer(3)\n", "\n  page-ranges = [rangeOfInteger(1-3), rangeOfInteger(5-5)]\n",
        "\ndata: 23 bytes \"%PDF-1.7 document bytes\""})
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\nin:\n" << shown;
  EXPECT_EQ(::testing::PrintToString(Value::keyword("color")), "keyword(\"color\")");
}

TEST(IppCodec, CharsetAndLanguageAreWrittenFirstAndRepeatedGroupsStaySeparate) {
  Message m = Message::request(op::get_printer_attributes, 7);
  m.add_group(group_tag::operation)
      .set("printer-uri", Value::uri("ipp://h/p"))
      .set("attributes-natural-language", Value::natural_language("en"))
      .set("attributes-charset", Value::charset("utf-8"));
  // The printer group is empty, so the decoded message holds only the operation group, as the size
  // check below expects.
  m.add_group(group_tag::printer);  // empty: not written
  auto encoded = encode(m);
  ASSERT_TRUE(encoded) << encoded.error().message;
  auto decoded = decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->groups.size(), 1u);
  // The encoder puts charset and then natural language first, whatever order set() inserted them
  // in; the other attributes follow in their own order.
  EXPECT_EQ(decoded->groups[0].attributes[0].name, "attributes-charset");
  EXPECT_EQ(decoded->groups[0].attributes[1].name, "attributes-natural-language");
  EXPECT_EQ(decoded->groups[0].attributes[2].name, "printer-uri");

  // A second operation group (a failed print's status-message) gets its own delimiter.
  Message failed = Message::response(status::server_error_internal_error, 3);
  // response() has already added an operation group, so this add_group makes a second one with the
  // same tag.
  failed.add_group(group_tag::operation).set("status-message", Value::text("Failed to print: x"));
  auto two = encode(failed);
  ASSERT_TRUE(two) << two.error().message;
  std::string wire(two->begin(), two->end());
  // The search starts at offset 9, past the first group's delimiter at index 8, to find the second
  // group's 0x01.
  auto second = wire.find('\x01', 9);
  ASSERT_NE(second, std::string::npos);
  // 0x41 is the textWithoutLanguage tag and 0x000e is the name length 14 of "status-message".
  EXPECT_EQ(wire.substr(second + 1, 3), std::string("\x41\x00\x0e", 3));
  // libcups reads groups only in ascending tag order, so such a message does not decode.
  EXPECT_FALSE(decode(*two));
}

// The explicit length adds up the fields: header 8, group tag 1, value tag 1, name length 2, name
// 11, value length 2, value 9, end tag 1 and data 3, which makes 38.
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
  const Attribute* uri = m->groups[0].find("printer-uri");
  ASSERT_NE(uri, nullptr);
  ASSERT_NE(uri->value().as_string(), nullptr) << uri->debug();
  EXPECT_EQ(*uri->value().as_string(), "ipp://h/q");
  EXPECT_EQ(m->data, bytes("RAW"));
}

// Each integer attribute takes 10 bytes: tag, two length bytes, a one-byte name, two length bytes
// and four value bytes. The begCollection takes 6 bytes, each member takes 15 (6 for its
// memberAttrName and 9 for its unnamed integer) and the endCollection takes 5.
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
  // The second b overwrites the first one's value but keeps slot 0, so b still comes before a.
  EXPECT_EQ(attributes[0].debug(), "integer(3)");  // b, in its first place
  EXPECT_EQ(attributes[0].name, "b");
  EXPECT_EQ(attributes[1].name, "a");
  // The members come out sorted, and the later z=3 replaces z=1.
  EXPECT_EQ(attributes[2].debug(), "collection({y: integer(2), z: integer(3)})");
}

// Every case must fail, and with a non-empty message, so that callers can report why.
TEST(IppCodec, BadInputIsAnErrorValue) {
  auto good = encode(sample_request());
  ASSERT_TRUE(good);
  // The first 40 bytes of a valid encoding break off inside the operation group, before any
  // end-of-attributes tag.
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
    // error() is read only once the result has failed.
    if (!m) {
      EXPECT_FALSE(m.error().message.empty()) << c.what;
    }
  }
}

TEST(IppCodec, LargeRequestDecodesWhole) {
  // 40,000 distinct names in one group (one of them repeated) and a collection of 40,000
  // members sent in descending order: every attribute and member comes back, in order.
  constexpr int kCount = 40000;
  std::string wire("\x02\x00\x00\x02\x00\x00\x00\x07\x02", 9);
  // Appends one integer attribute: tag, two-byte big-endian name length, name, value length 4,
  // then the value big-endian.
  auto integer = [&](uint8_t tag, std::string_view name, int32_t n) {
    wire += static_cast<char>(tag);
    wire += static_cast<char>(name.size() >> 8);
    wire += static_cast<char>(name.size() & 0xFF);
    wire += name;
    wire += std::string("\x00\x04", 2);
    // Converting to uint32_t first makes the shifts well defined for negatives, so -7 is written
    // as its two's-complement bytes.
    for (int shift : {24, 16, 8, 0}) wire += static_cast<char>(static_cast<uint32_t>(n) >> shift & 0xFF);
  };
  for (int i = 0; i < kCount; ++i) integer(0x21, "a" + std::to_string(i), i);
  integer(0x21, "a7", -7);  // repeated: keeps its place, takes the new value
  // begCollection named "c" with an empty value.
  wire += std::string("\x34\x00\x01" "c" "\x00\x00", 6);
  // Member names are 1000000+i, all seven digits long, so string order matches numeric order; once
  // sorted, member 0 is "1000001" with value 1.
  for (int i = kCount; i > 0; --i) {
    std::string member = std::to_string(1000000 + i);
    wire += std::string("\x4a\x00\x00\x00", 4);
    // The three zero bytes above are the empty name length and the high byte of the value length,
    // so the name length has to fit in this one byte, which seven digits do.
    wire += static_cast<char>(member.size());
    wire += member;
    integer(0x21, "", i);
  }
  // endCollection followed by the end-of-attributes tag 0x03.
  wire += std::string("\x37\x00\x00\x00\x00\x03", 6);
  auto m = decode(bytes(wire));
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->groups.size(), 1u);
  const auto& attributes = m->groups[0].attributes;
  // a0 to a39999 plus the collection c; the repeated a7 adds no attribute.
  ASSERT_EQ(attributes.size(), static_cast<size_t>(kCount) + 1);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(attributes[i].name, "a" + std::to_string(i));
    ASSERT_EQ(attributes[i].value().as_int(), i == 7 ? -7 : i);
  }
  const Collection* c = attributes.back().value().as_collection();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->members.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(c->members[i].name, std::to_string(1000001 + i));
    ASSERT_EQ(c->members[i].value().as_int(), i + 1);
  }
}

TEST(IppCodec, CollectionMembersComeOutInNameOrderWithTheirLastValues) {
  // Names sharing their first eight bytes, a shorter name that is a prefix of a longer one,
  // names repeated up to three times, and a nested collection of its own members, in a
  // shuffled order; the members come back as a sorted map with last values wins would give.
  const std::vector<std::string> names = {"media-size-name", "media-size", "media-source",
                                          "media-sizes",     "media-size", "a",
                                          "media-source",    "zz",         "media-size",
                                          "media-source-properties"};
  std::string wire("\x02\x00\x00\x02\x00\x00\x00\x07\x02", 9);
  // Appends a two-byte big-endian length and then the text.
  auto field = [&](std::string_view text) {
    wire += static_cast<char>(text.size() >> 8);
    wire += static_cast<char>(text.size() & 0xFF);
    wire += text;
  };
  // An integer with an empty name, which the decoder reads as one more value of the attribute or
  // member in progress.
  auto integer = [&](int32_t n) {
    wire += '\x21';
    field("");
    wire += std::string("\x00\x04", 2);
    for (int shift : {24, 16, 8, 0}) wire += static_cast<char>(static_cast<uint32_t>(n) >> shift & 0xFF);
  };
  // A memberAttrName has an empty name of its own and carries the member's name as its value.
  auto member = [&](std::string_view name) {
    wire += '\x4a';
    field("");
    field(name);
  };
  // Opens the top-level collection "media-col"; its begCollection value is empty.
  wire += '\x34';
  field("media-col");
  field("");
  // std::map sorts by name and each assignment overwrites, which mirrors the rule that a repeated
  // member keeps only its last values.
  std::map<std::string, std::vector<int32_t>> expected;
  for (size_t i = 0; i < names.size(); ++i) {
    member(names[i]);
    const int32_t n = static_cast<int32_t>(i);
    integer(n);
    expected[names[i]] = {n};
    if (i % 3 == 0) {  // a 1setOf: the second value goes past the one held inline
      integer(n + 100);
      integer(n + 200);
      // Indices 0, 3, 6 and 9 get three values. media-source appears at 2 and 6, so it ends as {6,
      // 106, 206}, while media-size (1, 4, 8) ends as {8}.
      expected[names[i]] = {n, n + 100, n + 200};
    }
  }
  // The member "inner" is followed by a begCollection with an empty name and value, which nests a
  // collection as its value.
  member("inner");
  wire += '\x34';
  field("");
  field("");
  for (const char* inner : {"y", "x", "y"}) {
    member(inner);
    // integer('y') is 121 and integer('x') is 120; the second y replaces the first.
    integer(inner[0]);
  }
  // The first endCollection closes "inner" and the second closes media-col.
  wire += std::string("\x37\x00\x00\x00\x00", 5);
  wire += std::string("\x37\x00\x00\x00\x00\x03", 6);

  auto m = decode(bytes(wire));
  ASSERT_TRUE(m) << m.error().message;
  const Collection* c = m->groups.at(0).attributes.at(0).value().as_collection();
  ASSERT_NE(c, nullptr);
  // The seven distinct outer names plus "inner" make eight members.
  ASSERT_EQ(c->members.size(), expected.size() + 1);
  auto it = c->members.begin();
  for (const auto& [name, numbers] : expected) {
    if (it->name == "inner") ++it;  // "inner" sorts between "a" and "media-..."
    ASSERT_EQ(it->name, name);
    ASSERT_EQ(it->values.size(), numbers.size()) << name;
    for (size_t k = 0; k < numbers.size(); ++k) EXPECT_EQ(it->values[k].as_int(), numbers[k]) << name;
    ++it;
  }
  ASSERT_NE(c->find("inner"), nullptr);
  EXPECT_EQ(c->find("inner")->debug(), "collection({x: integer(120), y: integer(121)})");
}

// ValueList keeps a single value in place and moves to a vector from the second value on; the test
// checks that it still acts like a sequence.
TEST(IppMessage, ValueListHoldsOneValueInsideAndMoreLikeAVector) {
  ValueList list;
  EXPECT_TRUE(list.empty());
  list.push_back(Value::integer(1));
  ASSERT_EQ(list.size(), 1u);
  // push_back takes its argument by value, so the copy of front() is made before the inline value
  // is moved into the vector.
  list.push_back(list.front());  // a value of the list itself
  list.push_back(Value::integer(3));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list, (std::vector<Value>{Value::integer(1), Value::integer(1), Value::integer(3)}));
  // Once spilled, the values are contiguous, so back() is two elements past front().
  EXPECT_EQ(&list.back() - &list.front(), 2);
  list.assign(1, Value::keyword("one"));
  EXPECT_EQ(list, std::vector<Value>{Value::keyword("one")});
  EXPECT_NE(list, (ValueList{Value::keyword("one"), Value::keyword("two")}));
  list.clear();
  EXPECT_EQ(list.begin(), list.end());
}

// A case with a null debug must fail with a message ending in its error text; any other case must
// decode to one attribute whose debug() matches.
TEST(IppCodec, ReadsWhatPeersSendAsLibcupsDoes) {
  const std::string header("\x02\x00\x00\x02\x00\x00\x00\x01\x02", 9);
  struct Case {
    const char* what;
    std::string attributes;
    const char* debug;  // of the one attribute, or nullptr for an error
    const char* error = nullptr;  // the end of the error's text
  } cases[] = {
      {"integers going on with a range become ranges",
       std::string("\x21\x00\x01r\x00\x04\x00\x00\x00\x02\x33\x00\x00\x00\x08\x00\x00\x00\x04\x00\x00\x00\x06", 23),
       "[rangeOfInteger(2-2), rangeOfInteger(4-6)]"},
      {"text under an out-of-band tag is text", std::string("\x13\x00\x01t\x00\x02hi", 8), "textWithoutLanguage(\"hi\")"},
      {"a keyword set going on as a name", std::string("\x44\x00\x01k\x00\x01x\x42\x00\x00\x00\x01y", 13),
       "[keyword(\"x\"), keyword(\"y\")]"},
      {"an integer set going on with a keyword", std::string("\x21\x00\x01i\x00\x04\x00\x00\x00\x02\x44\x00\x00\x00\x01y", 16),
       nullptr, "a 1setOf attribute with incompatible value tags"},
      {"a member name without a value",
       std::string("\x34\x00\x01" "c\x00\x00\x4a\x00\x00\x00\x01x\x4a\x00\x00\x00\x01y\x21\x00\x00\x00\x04\x00\x00\x00\x01\x37\x00\x00\x00\x00", 32),
       nullptr, "memberAttrName without a value"},
      {"an endCollection outside a collection", std::string("\x37\x00\x00\x00\x00", 5), nullptr,
       "collection member outside a collection"},
      {"a value without a name first", std::string("\x21\x00\x00\x00\x04\x00\x00\x00\x01", 9), nullptr,
       "attribute without a name"},
  };
  for (const auto& c : cases) {
    // Each case is wrapped in the same header (version 2.0, Print-Job, request 1, job group) and
    // closed with the end tag.
    auto m = decode(bytes(header + c.attributes + "\x03"));
    if (!c.debug) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_THAT(m.error().message, ::testing::EndsWith(c.error)) << c.what;
      continue;
    }
    ASSERT_TRUE(m) << c.what << ": " << m.error().message;
    ASSERT_EQ(m->groups.size(), 1u) << c.what;
    EXPECT_EQ(m->groups[0].attributes.at(0).debug(), c.debug) << c.what;
  }
}

// Wraps integer 1 in depth collections, each holding a single member "inner"; depth 0 gives the
// bare integer.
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
  // Sixteen levels encode and round-trip, and one more is refused, so the limit is exactly 16.
  auto ok = encode(nested(16));
  ASSERT_TRUE(ok) << ok.error().message;
  auto back = decode(*ok);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, nested(16));
  EXPECT_FALSE(encode(nested(17)));
  // Far deeper than any stack would take, hand-made: the decoder refuses before parsing.
  std::vector<uint8_t> wire = {2, 0, 0, 0x0b, 0, 0, 0, 1, group_tag::job, 0x34, 0, 1, 'c', 0, 0};
  for (int i = 0; i < 200000; ++i) {
    // Each repetition opens a member "m" whose value begins a new collection that is never closed,
    // so the depth grows by one each time.
    for (uint8_t b : std::initializer_list<uint8_t>{0x4A, 0, 0, 0, 1, 'm', 0x34, 0, 0, 0, 0}) wire.push_back(b);
  }
  auto refused = decode(wire);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "IPP message nests collections deeper than 16");
}

// Each attribute is one the encoder must refuse instead of writing bytes that are invalid.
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
    // The attribute is pushed directly into the response's existing operation group, bypassing
    // set(), so an empty value list can get in.
    m.groups[0].attributes.push_back(c.attribute);
    EXPECT_FALSE(encode(m)) << c.what;
  }
}

TEST(IppMessage, SetReplacesAndDebugShowsSyntaxAndValue) {
  Message m = Message::response(status::successful_ok, 9);
  Group& g = m.add_group(group_tag::printer);
  // The second set finds the existing name and replaces its values in place, so the group still
  // has one attribute and its value is 5.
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
