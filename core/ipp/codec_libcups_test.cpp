// Our writer against libcups: every message of the table is encoded both by ipp::encode and by
// the ipp_t path the codec used before (kept for tests only, as the anchor), and the two must
// give the same bytes or the same refusal.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <memory>
#include <string>

#include "ipp/codec.h"
#include "ipp/codec_libcups_test_util.h"

namespace zembrit::ipp {
namespace {

// ---- the table ----

Message response(std::initializer_list<Attribute> job_attributes) {
  // Relies on Message::response already holding a first group, which takes the charset and
  // language; the job attributes then go into a separate job group after it.
  Message m = Message::response(status::successful_ok, 7);
  m.groups[0].set("attributes-charset", Value::charset("utf-8")).set("attributes-natural-language", Value::natural_language("en"));
  auto& g = m.add_group(group_tag::job);
  // Pushes each attribute as it stands, with its name and values untouched, so the table can hand
  // in empty names, empty value lists or values whose data does not match their tag.
  for (const auto& a : job_attributes) g.attributes.push_back(a);
  return m;
}

// Most cases below isolate a single attribute this way, so a refusal can only come from that one
// attribute.
Message one(Attribute a) { return response({std::move(a)}); }

// Builds a chain of depth collections, each with a "level" integer and, above depth 1, an "inner"
// member holding the next; nested(2) is {level 2, inner {level 1}}, so nested(n) is exactly n
// collections deep.
Value nested(int depth) {
  Collection c;
  c.members.push_back({"level", {Value::integer(depth)}});
  if (depth > 1) c.members.push_back({"inner", {nested(depth - 1)}});
  return Value::collection(std::move(c));
}

// The anchor counts the top-level collection value as depth 1 against its limit of 16, so deep(16)
// reaches depth 16 and encodes, while deep(17) reaches 17 and is refused.
Message deep(int depth) { return one({"deep", {nested(depth)}}); }

// The label goes into every failure message so that a mismatch names the case.
struct Case {
  std::string what;
  Message message;
};

// Encodable messages and refusals are mixed in one table; the test below needs more than 100 of
// the first kind and more than 40 of the second.
std::vector<Case> cases() {
  // Two eleven-byte DateTime values; the second uses a '-' sign and nonzero offset fields, so both
  // directions from UTC are written.
  const DateTime when{0x07, 0xE9, 1, 31, 15, 45, 2, 0, '+', 0, 0};
  const DateTime later{0x07, 0xEA, 12, 1, 0, 0, 0, 9, '-', 5, 30};
  Collection size;
  size.members = {{"x-dimension", {Value::integer(21000)}}, {"y-dimension", {Value::integer(29700)}}};
  Collection media;
  media.members = {{"media-key", {Value::keyword("iso_a4_210x297mm")}},
                   {"media-size", {Value::collection(size)}},
                   {"media-source", {Value::keyword("tray-1"), Value::keyword("tray-2")}},
                   {"media-name", {Value::out_of_band(value_tag::unknown)}}};
  // A collection with no members, which must still encode as an empty collection value.
  Collection empty;
  std::vector<Case> t;
  auto add = [&](std::string what, Message m) { t.push_back({std::move(what), std::move(m)}); };

  // Every syntax, alone and several times.
  add("every syntax",
      response({{"copies", {Value::integer(3)}},
                {"negative", {Value::integer(INT_MIN)}},
                {"collate", {Value::boolean(true)}},
                {"print-quality", {Value::enumeration(5)}},
                {"job-password", {Value::octet_string(std::string("a\0b", 3))}},
                {"empty-octets", {Value::octet_string("")}},
                {"date-time-at-creation", {Value::date_time(when)}},
                {"printer-resolution", {Value::resolution(600, 300)}},
                {"cm-resolution", {Value::resolution(240, 120, kDotsPerCentimetre)}},
                {"page-ranges", {Value::range(1, 3)}},
                {"media-col", {Value::collection(media)}},
                {"empty-col", {Value::collection(empty)}},
                {"job-message", {Value::text_with_language("fr", "bonjour")}},
                {"job-owner", {Value::name_with_language("de", "Jürgen")}},
                {"job-text", {Value::text("some text")}},
                {"job-name", {Value::name("Print Job")}},
                {"empty-name", {Value::name("")}},
                {"sides", {Value::keyword("two-sided-long-edge")}},
                {"printer-uri", {Value::uri("ipp://localhost/printers/Office")}},
                {"uri-scheme", {Value::uri_scheme("ipps")}},
                {"charset", {Value::charset("utf-8")}},
                {"language", {Value::natural_language("de-ch")}},
                {"document-format", {Value::mime_media_type("application/pdf")}}}));
  // The anchor adds the first value of an attribute with ippAdd* and each later value with
  // ippSet*, so several values per syntax drive that second path too.
  add("several values of every syntax",
      response({{"integers", {Value::integer(1), Value::integer(-2), Value::integer(INT_MAX)}},
                {"booleans", {Value::boolean(false), Value::boolean(true)}},
                {"enums", {Value::enumeration(3), Value::enumeration(4), Value::enumeration(5)}},
                {"octets", {Value::octet_string("x"), Value::octet_string(""), Value::octet_string(std::string(300, '\xff'))}},
                {"dates", {Value::date_time(when), Value::date_time(later)}},
                {"resolutions", {Value::resolution(600, 600), Value::resolution(300, 150, kDotsPerCentimetre)}},
                {"ranges", {Value::range(1, 3), Value::range(5, 5), Value::range(-9, 9)}},
                {"collections", {Value::collection(media), Value::collection(empty), Value::collection(size)}},
                {"texts", {Value::text_with_language("fr", "un"), Value::text_with_language("fr", "deux")}},
                {"names", {Value::name_with_language("de", "eins"), Value::name_with_language("de", "")}},
                {"keywords", {Value::keyword("a"), Value::keyword(""), Value::keyword(std::string(1000, 'k'))}},
                {"uris", {Value::uri("ipp://a/"), Value::uri("ipp://b/")}},
                {"charsets", {Value::charset("UTF_8"), Value::charset("US-ASCII")}},
                {"languages", {Value::natural_language("C"), Value::natural_language("EN_us")}},
                {"types", {Value::mime_media_type("text/plain"), Value::mime_media_type("image/png")}}}));
  // Charset and language codes as libcups keeps them.
  for (std::string code : std::initializer_list<std::string>{"UTF_8", "Utf-8", "C", "c", "En_US", "Zz_ÄB", "", std::string(100, 'Q')}) {
    // Each code is carried by four syntaxes: as a charset, as a naturalLanguage, and as the
    // language of a text and of a name; the text case has two values, so the shared language is
    // written once for both.
    add("charset " + code, one({"c", {Value::charset(code)}}));
    add("natural language " + code, one({"l", {Value::natural_language(code)}}));
    add("text in language " + code, one({"t", {Value::text_with_language(code, "x"), Value::text_with_language(code, "y")}}));
    add("name in language " + code, one({"n", {Value::name_with_language(code, "x")}}));
  }
  // Strings reach libcups as C strings, so these cases, a NUL inside a language, inside an
  // attribute name and at the start of one, check that both writers give the same answer.
  add("language with a NUL", one({"t", {Value::text_with_language(std::string("fr\0de", 5), "x")}}));
  add("name with a NUL", one({std::string("job\0name", 8), {Value::integer(1)}}));
  add("name starting with a NUL", one({std::string("\0name", 5), {Value::integer(1)}}));
  // A textWithLanguage tag holding a bare string rather than a StringWithLanguage; the anchor's
  // branch for that tag finds no StringWithLanguage and refuses it as not fitting its syntax.
  add("out-of-band language", one({"t", {Value{value_tag::text_with_language, std::string("x")}}}));
  // Out-of-band values.
  for (int tag = 0x10; tag <= 0x1F; ++tag) {
    // One case for each tag from 0x10 to 0x1F, each as the only value of its attribute.
    add("out-of-band tag " + std::to_string(tag), one({"o", {Value::out_of_band(static_cast<uint8_t>(tag))}}));
  }
  // The anchor refuses a second out-of-band value in one attribute.
  add("two out-of-band values", one({"o", {Value::out_of_band(value_tag::no_value), Value::out_of_band(value_tag::no_value)}}));
  // Collections to the depth limit, and past it.
  add("collections 16 deep", deep(16));
  add("collections 17 deep", deep(17));
  // Member "a" holds nested(15) and nested(16) at depth 2, reaching depths 16 and 17, so only the
  // later value of a later collection passes the limit; this checks the limit on values that are
  // not first.
  Collection inner_deep;
  inner_deep.members.push_back({"a", {nested(15), nested(16)}});
  add("deep collection as a second value", one({"c", {Value::collection(empty), Value::collection(inner_deep)}}));
  // Groups: order, repeated tags, empty groups, charset and language first.
  {
    Message m = Message::request(op::print_job, 9, 1, 1);
    // The charset and language come after printer-uri here, and both writers must move them to the
    // front of the operation group.
    m.add_group(group_tag::operation)
        .set("printer-uri", Value::uri("ipp://h/"))
        .set("attributes-natural-language", Value::natural_language("fr"))
        .set("attributes-charset", Value::charset("utf-8"))
        .set("job-name", Value::name("n"));
    // Two job groups in a row must stay two groups, which the anchor marks with a separator.
    m.add_group(group_tag::job).set("copies", Value::integer(1));
    m.add_group(group_tag::job).set("copies", Value::integer(2));
    // This empty group is skipped, yet the job group after it still follows a job group, so a
    // separator is written there as well.
    m.add_group(group_tag::operation);
    m.add_group(group_tag::job).set("copies", Value::integer(3));
    m.add_group(group_tag::printer).set("x", Value::integer(4));
    // The last operation group, holding only a charset, follows another operation group and comes
    // after a printer group, so the writer does not reorder groups by tag.
    m.add_group(group_tag::operation).set("y", Value::integer(5));
    m.add_group(group_tag::operation).set("attributes-charset", Value::charset("utf-8"));
    // Document data with NUL bytes must be appended byte for byte after the attributes.
    m.data = {'%', 'P', 'D', 'F', 0, 1};
    add("groups repeated, empty and reordered", m);
  }
  {
    Message m = Message::request(op::get_jobs, 1);
    m.add_group(group_tag::operation).set("attributes-natural-language", Value::natural_language("en"));
    // Pushed directly so the group holds two natural languages; the anchor moves only the one that
    // g.find returns to the front, and the other keeps its place.
    m.groups[0].attributes.push_back({"attributes-natural-language", {Value::natural_language("de")}});
    add("operation group with a repeated language and no charset", m);
  }
  // A header alone, with no groups at all.
  add("no groups", Message::request(op::get_jobs, 1));
  {
    Message m = Message::request(op::get_jobs, 1);
    // Both groups are empty and skipped, so only the header remains of the message.
    m.add_group(group_tag::job);
    m.add_group(group_tag::printer);
    add("only empty groups", m);
  }
  // The anchor refuses group tags 0, end and 0x10 and above, while 0x0F and 0x08 pass its check;
  // as an empty group each tag is skipped before that check, so those cases encode.
  for (uint8_t tag : {uint8_t{0}, group_tag::end, uint8_t{0x10}, uint8_t{0x0F}, uint8_t{0x08}}) {
    Message m = Message::request(op::get_jobs, 1);
    m.add_group(tag).set("x", Value::integer(1));
    add("group tag " + std::to_string(tag), m);
    Message empty_group = Message::request(op::get_jobs, 1);
    empty_group.add_group(tag);
    add("empty group tag " + std::to_string(tag), empty_group);
  }
  // Header fields.
  for (int32_t id : {0, -1, 1, INT_MAX, INT_MIN}) {
    // Code 0xFFFF and request ids at the int32 extremes and zero must be written exactly as given.
    Message m = Message::request(0xFFFF, id, 0, 0);
    m.add_group(group_tag::operation).set("x", Value::integer(1));
    add("request id " + std::to_string(id), m);
  }
  // Refusals.
  add("mixed syntaxes", one({"media", {Value::keyword("a"), Value::name("b")}}));
  // Each refusal must give the same message from both writers, not just a refusal.
  add("no value", one({"copies", {}}));
  add("no name", one({"", {Value::integer(1)}}));
  // Member names go through the same checks as attribute names, since collection_ipp passes each
  // member to add_attribute.
  add("no name in a collection", one({"c", {Value::collection(Collection{{{"", {Value::integer(1)}}}})}}));
  add("NUL inside a string", one({"job-name", {Value::name(std::string("a\0b", 3))}}));
  // The NUL check scans every value, so a NUL in the second value still refuses the attribute.
  add("NUL inside a later text", one({"t", {Value::text_with_language("fr", "a"), Value::text_with_language("fr", std::string("a\0b", 3))}}));
  // Each of these tags reaches its own branch, where the data fails the type check and gives the
  // "does not fit its syntax" message.
  add("integer tag holding text", one({"copies", {Value{value_tag::integer, std::string("3")}}}));
  add("boolean tag holding an integer", one({"b", {Value{value_tag::boolean, int32_t{1}}}}));
  add("string tag holding an integer", one({"s", {Value{value_tag::keyword, int32_t{1}}}}));
  add("collection tag holding text", one({"c", {Value{value_tag::collection, std::string("x")}}}));
  add("date tag holding text", one({"d", {Value{value_tag::date_time, std::string("x")}}}));
  // Only the first value's language could be written for the whole attribute, so differing
  // languages are refused.
  add("values in different languages",
      one({"job-message", {Value::text_with_language("fr", "bonjour"), Value::text_with_language("de", "hallo")}}));
  add("memberAttrName value", one({"m", {Value::member_attr_name("x")}}));
  // Assorted value tags, some outside the syntaxes the anchor's branches handle; each must get the
  // same answer from both writers.
  for (uint8_t tag : {uint8_t{0x00}, uint8_t{0x20}, uint8_t{0x24}, uint8_t{0x37}, uint8_t{0x38}, uint8_t{0x40},
                      uint8_t{0x43}, uint8_t{0x4B}, uint8_t{0x7F}, uint8_t{0xFF}}) {
    add("value tag " + std::to_string(tag), one({"v", {Value{tag, std::string("x")}}}));
  }
  // Resolution units other than the two used above, both as first and as later value.
  for (int8_t units : {int8_t{0}, int8_t{2}, int8_t{5}, int8_t{-1}}) {
    add("resolution units " + std::to_string(units), one({"r", {Value::resolution(1, 1, units)}}));
    add("later resolution units " + std::to_string(units), one({"r", {Value::resolution(1, 1), Value::resolution(1, 1, units)}}));
  }
  // Zero and negative dimensions, first and later, passed on to libcups as given.
  for (auto [x, y] : {std::pair{0, 0}, {-1, 5}, {5, -1}, {0, 5}}) {
    std::string what = std::to_string(x) + "x" + std::to_string(y);
    add("resolution " + what, one({"r", {Value::resolution(x, y)}}));
    add("later resolution " + what, one({"r", {Value::resolution(1, 1), Value::resolution(x, y)}}));
  }
  // Lower bound above the upper, first and later.
  add("range upside down", one({"r", {Value::range(5, 1)}}));
  add("later range upside down", one({"r", {Value::range(1, 5), Value::range(5, 1)}}));
  // Lengths around the limits, first and later values, names and member names.
  for (size_t n : {32756u, 32757u, 32758u, 32761u, 32762u, 32763u, 32765u, 32766u, 32767u, 32768u, 40000u, 70000u}) {
    const std::string s(n, 'x');
    const std::string tag = " " + std::to_string(n);
    add("name of" + tag, one({s, {Value::integer(1)}}));
    add("member name of" + tag, one({"c", {Value::collection(Collection{{{s, {Value::integer(1)}}}})}}));
    add("string of" + tag, one({"s", {Value::name(s)}}));
    add("later string of" + tag, one({"s", {Value::name("a"), Value::name(s)}}));
    add("octets of" + tag, one({"o", {Value::octet_string(s)}}));
    add("later octets of" + tag, one({"o", {Value::octet_string(""), Value::octet_string(s)}}));
    add("text of" + tag, one({"t", {Value::text_with_language("fr", s.substr(6))}}));
    add("later text of" + tag, one({"t", {Value::text_with_language("fr", "a"), Value::text_with_language("fr", s.substr(6))}}));
    add("charset of" + tag, one({"c", {Value::charset(s)}}));
    add("later charset of" + tag, one({"c", {Value::charset("a"), Value::charset(s)}}));
  }
  // The anchor checks attributes while building and lengths only in ippWriteIO, so here it reports
  // the mixed syntaxes of "m" rather than the 40000-byte name, and our writer must report the
  // same.
  add("long value then a refusal", response({{"s", {Value::name(std::string(40000, 'x'))}}, {"m", {Value::keyword("a"), Value::name("b")}}}));
  // Likewise the depth error of nested(17) is found while building, before the long name is ever
  // written.
  add("long value then a deep collection", response({{"s", {Value::name(std::string(40000, 'x'))}}, {"deep", {nested(17)}}}));
  // Many attributes, as a long job list answer.
  {
    // A large group, as in a long list of jobs, built by pushing attributes directly.
    Message m = Message::response(status::successful_ok, 3);
    auto& g = m.add_group(group_tag::job);
    for (int i = 0; i < 3000; ++i) g.attributes.push_back({"attribute-" + std::to_string(i), {Value::integer(i), Value::keyword("k")}});
    add("3000 attributes", m);
  }
  return t;
}

// Counts the two outcomes so the table is known to keep enough of each.
TEST(IppCodecLibcups, WritesTheBytesLibcupsWritesAndRefusesWhatItRefuses) {
  int encoded = 0, refused = 0;
  for (const auto& c : cases()) {
    auto ours = encode(c.message);
    auto theirs = libcups_encode(c.message);
    // When only one side refuses, the other side's value is reported and the loop moves on, since
    // there is nothing on both sides to compare.
    if (ours.has_value() != theirs.has_value()) {
      ADD_FAILURE() << c.what << ": " << (ours ? "libcups refuses: " + theirs.error().message : "we refuse: " + ours.error().message);
      continue;
    }
    if (ours) {
      EXPECT_EQ(*ours, *theirs) << c.what;
      ++encoded;
    } else {
      // Error messages are compared as text, so our writer must word every refusal as the anchor
      // does.
      EXPECT_EQ(ours.error().message, theirs.error().message) << c.what;
      ++refused;
    }
  }
  // Both kinds stay in the table.
  EXPECT_GT(encoded, 100);
  EXPECT_GT(refused, 40);
}

}  // namespace
}  // namespace zembrit::ipp
