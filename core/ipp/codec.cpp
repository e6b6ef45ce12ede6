#include "ipp/codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zembrit::ipp {

namespace {

// Collections nest at most this deep. libcups reads nested collections recursively without a
// limit of its own, so deeper input is refused before it gets there.
constexpr int kMaxCollectionDepth = 16;

// ---- encoding ----
//
// The writer produces the bytes libcups ippWriteIO wrote for the same message: each group tag
// once before its first attribute, further values of an attribute with a zero-length name,
// collection members as memberAttrName, value, ... and an endCollection with empty name and
// value, charset and natural-language values lowered with '_' as '-' (at most 63 bytes; the
// language "C" as "en"), values after the first written as given.

// The longest name and value ippWriteIO took.
constexpr size_t kMaxNameLength = 32761;
constexpr size_t kMaxMemberNameLength = 32757;
constexpr size_t kMaxValueLength = 32767;
// The longest charset or natural-language code libcups keeps.
constexpr size_t kMaxCodeLength = 63;
constexpr uint8_t kEndCollection = 0x37;

// A C string's view of s: libcups took names and languages as C strings.
std::string_view c_view(const std::string& s) {
  return std::string_view(s).substr(0, std::min(s.size(), std::strlen(s.c_str())));
}

std::string code_form(std::string_view s) {
  std::string out(s.substr(0, std::min(s.size(), kMaxCodeLength)));
  for (char& c : out) c = c == '_' ? '-' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

std::string language_form(std::string_view s) {
  if (s.size() == 1 && (s[0] == 'c' || s[0] == 'C')) return "en";
  return code_form(s);
}

// An upper bound of the bytes an attribute takes, so that the output is reserved once. Nesting
// past the limit is not counted: the writer refuses it.
size_t encoded_size(const Attribute& a, int depth) {
  size_t size = 8 + a.name.size();
  for (const auto& v : a.values) {
    size += 5 + 11;
    if (const auto* s = std::get_if<std::string>(&v.data)) {
      size += s->size();
    } else if (const auto* l = std::get_if<StringWithLanguage>(&v.data)) {
      size += 4 + l->language.size() + l->text.size();
    } else if (const auto* c = std::get_if<Collection>(&v.data); c && depth < kMaxCollectionDepth) {
      size += 5;
      for (const auto& m : c->members) size += encoded_size(m, depth + 1);
    }
  }
  return size;
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  // Whether a name or value was longer than the encoding holds. The rest is still checked, so
  // that a value that cannot be held at all is reported first, as before.
  bool too_long() const { return too_long_; }

  void header(const Message& m) {
    byte(m.version_major);
    byte(m.version_minor);
    u16(m.code);
    u32(static_cast<uint32_t>(m.request_id));
  }
  void byte(uint8_t b) { out_.push_back(b); }

  Result<void> attribute(const Attribute& a, int depth, bool member);

 private:
  void u16(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void field(std::string_view s) {
    if (s.size() > kMaxValueLength) too_long_ = true;
    u16(static_cast<uint32_t>(s.size()));
    text(s);
  }
  Result<void> collection(const Collection& c, int depth);

  std::vector<uint8_t>& out_;
  bool too_long_ = false;
};

Result<void> Writer::collection(const Collection& c, int depth) {
  if (depth > kMaxCollectionDepth) return failf("IPP collections nest deeper than {}", kMaxCollectionDepth);
  for (const auto& m : c.members) ZEMBRIT_TRY(attribute(m, depth, true));
  byte(kEndCollection);
  u32(0);
  return {};
}

Result<void> Writer::attribute(const Attribute& a, int depth, bool member) {
  if (a.name.empty()) return fail("IPP attribute without a name");
  if (a.values.empty()) return failf("IPP attribute {} has no value", a.name);
  const uint8_t tag = a.values.front().tag;
  for (const auto& v : a.values) {
    if (v.tag != tag) return failf("IPP attribute {} mixes value syntaxes", a.name);
  }
  auto bad = [&] { return failf("IPP attribute {} holds a value that does not fit its syntax", a.name); };
  const bool with_language = tag == value_tag::text_with_language || tag == value_tag::name_with_language;
  if (is_string_tag(tag) || with_language) {
    for (const auto& v : a.values) {
      const std::string* s = v.as_string();
      if (s && s->find('\0') != std::string::npos) return failf("IPP attribute {} holds a NUL character", a.name);
    }
  }
  if (with_language) {
    // Every further value is written in the language of the first one.
    const auto* first = std::get_if<StringWithLanguage>(&a.values.front().data);
    for (const auto& v : a.values) {
      const auto* s = std::get_if<StringWithLanguage>(&v.data);
      if (first && s && s->language != first->language)
        return failf("IPP attribute {} holds values in different languages, which cannot be encoded", a.name);
    }
  }
  if (tag == value_tag::member_attr_name) {
    // Collection member names are written by the collection; as a value of its own it cannot be held.
    return failf("IPP attribute {} has value tag 0x{:02x}, which cannot be encoded", a.name, tag);
  }
  const std::string_view name = c_view(a.name);
  if (member) {
    if (name.size() > kMaxMemberNameLength) too_long_ = true;
    byte(value_tag::member_attr_name);
    u16(0);
    u16(static_cast<uint32_t>(name.size()));
    text(name);
    byte(tag);
    u16(0);
  } else {
    if (name.size() > kMaxNameLength) too_long_ = true;
    byte(tag);
    u16(static_cast<uint32_t>(name.size()));
    text(name);
  }
  auto failed = [&] { return failf("Failed to encode IPP attribute {}", a.name); };
  std::string language;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const Value& v = a.values[i];
    if (i > 0) {
      byte(tag);
      u16(0);
    }
    if (is_out_of_band(tag)) {
      if (i > 0) return failf("IPP attribute {} has more than one out-of-band value", a.name);
      if (tag == 0x14 || tag > value_tag::admin_define) return failed();
      u16(0);
    } else if (tag == value_tag::integer || tag == value_tag::enumeration) {
      auto n = v.as_int();
      if (!n) return bad();
      u16(4);
      u32(static_cast<uint32_t>(*n));
    } else if (tag == value_tag::boolean) {
      auto b = v.as_bool();
      if (!b) return bad();
      u16(1);
      byte(*b ? 1 : 0);
    } else if (with_language) {
      const auto* s = std::get_if<StringWithLanguage>(&v.data);
      if (!s) return bad();
      if (i == 0) language = language_form(c_view(s->language));
      const size_t length = 4 + language.size() + s->text.size();
      if (length > kMaxValueLength) too_long_ = true;
      u16(static_cast<uint32_t>(length));
      field(language);
      field(s->text);
    } else if (is_string_tag(tag)) {
      const auto* s = std::get_if<std::string>(&v.data);
      if (!s) return bad();
      if (i == 0 && tag == value_tag::charset) {
        field(code_form(*s));
      } else if (i == 0 && tag == value_tag::natural_language) {
        field(language_form(*s));
      } else {
        field(*s);
      }
    } else if (tag == value_tag::date_time) {
      const auto* d = std::get_if<DateTime>(&v.data);
      if (!d) return bad();
      u16(static_cast<uint32_t>(d->size()));
      out_.insert(out_.end(), d->begin(), d->end());
    } else if (tag == value_tag::resolution) {
      const auto* r = v.as_resolution();
      if (!r) return bad();
      // As libcups: a first value may have a zero dimension, a further one not.
      const int32_t least = i == 0 ? 0 : 1;
      if (r->units < kDotsPerInch || r->units > kDotsPerCentimetre || r->cross_feed < least || r->feed < least)
        return failed();
      u16(9);
      u32(static_cast<uint32_t>(r->cross_feed));
      u32(static_cast<uint32_t>(r->feed));
      byte(static_cast<uint8_t>(r->units));
    } else if (tag == value_tag::range_of_integer) {
      const auto* r = v.as_range();
      if (!r) return bad();
      // As libcups: only a further value must not be upside down.
      if (i > 0 && r->lower > r->upper) return failed();
      u16(8);
      u32(static_cast<uint32_t>(r->lower));
      u32(static_cast<uint32_t>(r->upper));
    } else if (tag == value_tag::collection) {
      const auto* c = v.as_collection();
      if (!c) return bad();
      u16(0);
      ZEMBRIT_TRY(collection(*c, depth + 1));
    } else if (tag == value_tag::octet_string) {
      const auto* s = std::get_if<std::string>(&v.data);
      if (!s) return bad();
      if (s->size() > kMaxValueLength) return failed();
      field(*s);
    } else {
      return failf("IPP attribute {} has value tag 0x{:02x}, which cannot be encoded", a.name, tag);
    }
  }
  return {};
}

// What the framing walk learns before decoding, so that the decoder reserves each list once.
struct Framing {
  std::vector<uint32_t> named;    // named attributes after each group tag
  std::vector<uint32_t> members;  // memberAttrName fields of each collection, in input order
};

// Walks the attribute framing (tag, name length, name, value length, value) up to the end tag
// and checks the collection nesting; counts the attributes of each group and the members of
// each collection.
Result<Framing> check_framing(std::span<const uint8_t> bytes) {
  size_t at = 8;
  int depth = 0;
  Framing framing;
  auto& named = framing.named;
  std::vector<uint32_t> open;  // the collections being walked, innermost last
  auto length_at = [&](size_t pos) { return static_cast<size_t>(bytes[pos] << 8 | bytes[pos + 1]); };
  while (at < bytes.size()) {
    uint8_t tag = bytes[at++];
    if (tag == group_tag::end) return framing;
    if (tag < 0x10) {  // a group delimiter
      named.push_back(0);
      continue;
    }
    if (tag == 0x7F) return fail("IPP message uses an extension tag, which is not supported");
    if (at + 2 <= bytes.size() && depth == 0 && length_at(at) > 0 && !named.empty()) ++named.back();
    for (int part = 0; part < 2; ++part) {  // name, then value
      if (at + 2 > bytes.size()) return fail("IPP message is truncated");
      at += 2 + length_at(at);
    }
    if (tag == value_tag::collection && ++depth > kMaxCollectionDepth) {
      return failf("IPP message nests collections deeper than {}", kMaxCollectionDepth);
    }
    if (tag == value_tag::collection) {
      open.push_back(static_cast<uint32_t>(framing.members.size()));
      framing.members.push_back(0);
    } else if (tag == value_tag::member_attr_name && !open.empty()) {
      ++framing.members[open.back()];
    } else if (tag == 0x37 && !open.empty()) {
      open.pop_back();
    }
    if (tag == 0x37 && depth > 0) --depth;  // endCollection
  }
  return fail("IPP message is truncated");
}

// The attribute names of one group, by open addressing over 32-bit slots (index + 1 in the low
// bits, a tag from the name's hash above it): a request of tens of thousands of attributes
// probes an array that stays in the processor's cache, and compares a name only when its tag
// matches.
class NameIndex {
 public:
  void reset(size_t names) {
    size_t size = 16;
    while (size < 2 * names) size *= 2;
    size_bits(size);
    slots_.assign(size, 0);
  }
  // The index of the attribute called `name`, or `next` after recording it there.
  size_t find_or_add(std::string_view name, const std::vector<Attribute>& attributes, size_t next) {
    if (2 * (next + 1) > slots_.size()) grow(attributes);
    const uint64_t hash = std::hash<std::string_view>{}(name);
    const uint32_t tag = tag_of(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = tag | static_cast<uint32_t>(next + 1);
        return next;
      }
      const size_t index = (slot & index_mask_) - 1;
      if ((slot & ~index_mask_) == tag && attributes[index].name == name) return index;
    }
  }

 private:
  // Entries stay below half the slots, so index + 1 fits in log2(size) bits.
  void size_bits(size_t size) {
    const int bits = std::countr_zero(size);
    index_mask_ = bits >= 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1;
  }
  uint32_t tag_of(uint64_t hash) const { return static_cast<uint32_t>(hash >> 32) & ~index_mask_; }
  void grow(const std::vector<Attribute>& attributes) {
    const size_t size = std::max<size_t>(16, slots_.size() * 2);
    size_bits(size);
    slots_.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t index = 0; index < attributes.size(); ++index) {
      const uint64_t hash = std::hash<std::string_view>{}(attributes[index].name);
      size_t i = hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = tag_of(hash) | static_cast<uint32_t>(index + 1);
    }
  }
  std::vector<uint32_t> slots_;
  uint32_t index_mask_ = 0;
};

// A member name with its first eight bytes as a big-endian number, so that sorting compares
// one integer for most pairs. Names end at their first NUL, so zero padding sorts a shorter
// name first, as byte order does.
struct MemberKey {
  uint64_t prefix;
  std::string_view name;
  uint32_t place;

  static MemberKey of(std::string_view name, uint32_t place) {
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    return {prefix, name, place};
  }
  bool operator<(const MemberKey& other) const {
    if (prefix != other.prefix) return prefix < other.prefix;
    if (name != other.name) return name < other.name;
    return place < other.place;
  }
};

// ---- decoding ----

// Reads the attribute groups straight from the wire. (libcups' ippReadIO keeps every name and
// string in one process-wide sorted pool, which makes a message of n distinct names cost n².)
// The rules are those libcups reads by: fixed value lengths, one syntax per attribute, groups in
// ascending order, members named by memberAttrName. check_framing has run first, so lengths
// stay inside the input; they are checked again all the same.
struct Decoder {
  std::span<const uint8_t> bytes;
  const Framing& framing;
  size_t at = 0;
  size_t collections = 0;  // begCollection values read so far, to find their sizes in `framing`

  Result<void> need(size_t n) const {
    if (bytes.size() - at < n) return fail("IPP message is truncated");
    return {};
  }
  Result<uint16_t> u16() {
    ZEMBRIT_TRY(need(2));
    uint16_t v = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
    at += 2;
    return v;
  }
  Result<std::string_view> field() {
    const uint16_t n = ZEMBRIT_TRY(u16());
    ZEMBRIT_TRY(need(n));
    std::string_view v(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    return v;
  }
  Result<void> malformed(std::string_view why) const { return failf("IPP message is malformed near byte {}: {}", at, why); }

  static int32_t i32(const char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24 |
                                static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8 |
                                static_cast<uint32_t>(static_cast<uint8_t>(p[3])));
  }

  // One value of `tag` from its bytes; a begCollection value reads the members that follow.
  Result<Value> value(uint8_t tag, std::string_view v, int depth) {
    // Some printers send text under an out-of-band tag; libcups reads it as text, and so do we.
    if (!v.empty() && tag >= value_tag::unsupported && tag <= value_tag::admin_define && tag != 0x14)
      tag = value_tag::text;
    Value out;
    out.tag = tag;
    switch (tag) {
      case value_tag::integer:
      case value_tag::enumeration:
        if (v.size() != 4) return std::unexpected(malformed(tag == value_tag::integer ? "integer value not 4 bytes" : "enum value not 4 bytes").error());
        out.data = i32(v.data());
        return out;
      case value_tag::boolean:
        if (v.size() != 1) return std::unexpected(malformed("boolean value not 1 byte").error());
        out.data = v[0] != 0;
        return out;
      case value_tag::date_time: {
        if (v.size() != 11) return std::unexpected(malformed("dateTime value not 11 bytes").error());
        DateTime date{};
        std::memcpy(date.data(), v.data(), date.size());
        out.data = date;
        return out;
      }
      case value_tag::resolution:
        if (v.size() != 9) return std::unexpected(malformed("resolution value not 9 bytes").error());
        out.data = Resolution{i32(v.data()), i32(v.data() + 4), static_cast<int8_t>(v[8])};
        return out;
      case value_tag::range_of_integer:
        if (v.size() != 8) return std::unexpected(malformed("rangeOfInteger value not 8 bytes").error());
        out.data = Range{i32(v.data()), i32(v.data() + 4)};
        return out;
      case value_tag::text_with_language:
      case value_tag::name_with_language: {
        if (v.size() < 4) return std::unexpected(malformed("string with language shorter than 4 bytes").error());
        const size_t language = static_cast<uint8_t>(v[0]) << 8 | static_cast<uint8_t>(v[1]);
        if (language + 4 > v.size()) return std::unexpected(malformed("language length overflows the value").error());
        const size_t text = static_cast<uint8_t>(v[language + 2]) << 8 | static_cast<uint8_t>(v[language + 3]);
        if (language + 4 + text > v.size()) return std::unexpected(malformed("string length overflows the value").error());
        auto c_string = [](std::string_view x) { return std::string(x.substr(0, x.find('\0'))); };
        out.data = StringWithLanguage{c_string(v.substr(2, language)), c_string(v.substr(language + 4, text))};
        return out;
      }
      case value_tag::collection: {
        if (!v.empty()) return std::unexpected(malformed("begCollection value not 0 bytes").error());
        out.data = ZEMBRIT_TRY(collection(depth + 1));
        return out;
      }
      case value_tag::octet_string:
        out.data = std::string(v);
        return out;
      default:
        if (is_string_tag(tag)) {
          // A string ends at its first NUL, as C strings do.
          out.data = std::string(v.substr(0, v.find('\0')));
        } else if (is_out_of_band(tag)) {
          out.data = std::monostate{};
        } else {
          out.data = std::string();  // a syntax we do not know: its bytes are not kept
        }
        return out;
    }
  }

  // Appends a further value (a field with an empty name) to `a`. One attribute has one syntax,
  // but as with libcups a set of integers may go on with ranges (the integers become ranges of
  // one number) and plain strings of one kind may come under another string tag.
  static Result<void> add_value(Attribute& a, Value v) {
    const uint8_t tag = a.values.front().tag;
    auto plain_string = [](uint8_t t) { return t >= value_tag::text && t <= value_tag::mime_media_type; };
    if (tag == value_tag::range_of_integer && v.tag == value_tag::integer) {
      const int32_t n = std::get<int32_t>(v.data);
      v = Value::range(n, n);
    } else if (tag == value_tag::integer && v.tag == value_tag::range_of_integer) {
      for (auto& earlier : a.values) {
        const int32_t n = std::get<int32_t>(earlier.data);
        earlier = Value::range(n, n);
      }
    } else if (plain_string(tag) && plain_string(v.tag)) {
      v.tag = tag;
    } else if (tag != v.tag) {
      return fail("IPP message is malformed: a 1setOf attribute with incompatible value tags");
    }
    a.values.push_back(std::move(v));
    return {};
  }

  // Members up to endCollection: memberAttrName fields naming each member, then its values.
  // Members come out sorted by name; a repeated name keeps its last values.
  Result<Collection> collection(int depth) {
    if (depth > kMaxCollectionDepth) return failf("IPP message nests collections deeper than {}", kMaxCollectionDepth);
    const size_t index = collections++;
    const size_t expected = index < framing.members.size() ? framing.members[index] : 0;
    Collection c;
    std::vector<Attribute>& members = c.members;
    members.reserve(expected);
    std::vector<MemberKey> order;  // (name in the input, place)
    order.reserve(expected);
    bool named = false;  // a memberAttrName waits for its first value
    for (;;) {
      ZEMBRIT_TRY(need(1));
      const uint8_t tag = bytes[at++];
      if (tag < 0x10) return std::unexpected(malformed("group tag inside a collection").error());
      const std::string_view name = ZEMBRIT_TRY(field());
      std::string_view v = ZEMBRIT_TRY(field());
      if (tag == 0x37) {  // endCollection
        if (!name.empty() || !v.empty()) return std::unexpected(malformed("endCollection with a name or value").error());
        if (named) return std::unexpected(malformed("memberAttrName without a value").error());
        break;
      }
      if (!name.empty()) return std::unexpected(malformed("named attribute inside a collection").error());
      if (tag == value_tag::member_attr_name) {
        v = v.substr(0, v.find('\0'));
        if (v.empty()) return std::unexpected(malformed("empty memberAttrName").error());
        if (named) return std::unexpected(malformed("memberAttrName without a value").error());
        order.push_back(MemberKey::of(v, static_cast<uint32_t>(members.size())));
        members.push_back(Attribute{std::string(v), {}});
        named = true;
        continue;
      }
      if (members.empty()) return std::unexpected(malformed("collection value without a member name").error());
      Value value_of = ZEMBRIT_TRY(value(tag, v, depth));
      if (named) {
        members.back().values.push_back(std::move(value_of));
        named = false;
      } else {
        ZEMBRIT_TRY(add_value(members.back(), std::move(value_of)));
      }
    }
    // Sorting small (name, place) pairs gives each member its place in name order; a repeated
    // name keeps its first place and its last values. The members are then moved there in
    // place, each once.
    std::sort(order.begin(), order.end());
    constexpr uint32_t kDropped = UINT32_MAX;
    std::vector<uint32_t> target(members.size(), kDropped);
    uint32_t kept = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      const uint32_t place = order[k].place;
      if (k > 0 && order[k - 1].prefix == order[k].prefix && order[k - 1].name == order[k].name) {
        // The later member's values replace those of the one that keeps the place.
        const uint32_t keeper = order[k - 1].place;
        members[keeper].values = std::move(members[place].values);
        order[k].place = keeper;
        continue;
      }
      target[place] = kept++;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      while (target[i] != kDropped && target[i] != i) {
        const uint32_t to = target[i];
        std::swap(members[i], members[to]);
        std::swap(target[i], target[to]);
      }
    }
    members.resize(kept);
    return c;
  }

  // Groups up to the end-of-attributes tag. A repeated name in one group keeps its first place
  // and its last values; a group tag repeated starts a new group.
  Result<void> read_groups(Message& m) {
    const std::vector<uint32_t>& named = framing.named;
    uint8_t current = 0;  // the group being read, 0 before the first
    bool new_group = true;
    constexpr size_t kNone = SIZE_MAX, kSkipped = SIZE_MAX - 1;
    size_t last = kNone;  // the attribute of the current group further values belong to
    size_t group_index = 0;  // counts group tags, to look up their sizes in `named`
    NameIndex names;
    for (;;) {
      ZEMBRIT_TRY(need(1));
      const uint8_t tag = bytes[at++];
      if (tag == group_tag::end) return {};
      if (tag < 0x10) {
        if (tag == 0 || (tag == group_tag::operation && current != 0)) return malformed("invalid group tag");
        current = tag;
        new_group = true;
        ++group_index;
        last = kNone;
        continue;
      }
      std::string_view name = ZEMBRIT_TRY(field());
      const std::string_view v = ZEMBRIT_TRY(field());
      if (tag == value_tag::member_attr_name || tag == 0x37) return malformed("collection member outside a collection");
      Value value_of = ZEMBRIT_TRY(value(tag, v, 0));
      // A name ends at its first NUL, as C strings do.
      if (!name.empty() && name.front() == '\0') return malformed("attribute name starts with NUL");
      name = name.substr(0, name.find('\0'));
      if (name.empty()) {
        if (last == kNone) return malformed("attribute without a name");
        if (last == kSkipped) continue;
        ZEMBRIT_TRY(add_value(m.groups.back().attributes[last], std::move(value_of)));
        continue;
      }
      if (current == 0) {  // before any group: not part of one, skipped
        last = kSkipped;
        continue;
      }
      if (new_group) {
        const size_t size = group_index <= named.size() ? named[group_index - 1] : 0;
        m.add_group(current).attributes.reserve(size);
        names.reset(size);
        new_group = false;
      }
      auto& attributes = m.groups.back().attributes;
      const size_t at_index = names.find_or_add(name, attributes, attributes.size());
      if (at_index == attributes.size()) {
        attributes.push_back(Attribute{std::string(name), {}});
        attributes.back().values.push_back(std::move(value_of));
      } else {
        // The earlier values are replaced; further values of this field join the new ones.
        attributes[at_index].values.clear();
        attributes[at_index].values.push_back(std::move(value_of));
      }
      last = at_index;
    }
  }
};

}  // namespace

Result<Message> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return fail("IPP message is truncated: fewer than 8 header bytes");
  const auto framing = ZEMBRIT_TRY(check_framing(bytes));
  Decoder d{bytes, framing};
  Message m;
  m.version_major = bytes[0];
  m.version_minor = bytes[1];
  m.code = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
  m.request_id = static_cast<int32_t>(static_cast<uint32_t>(bytes[4]) << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7]);
  d.at = 8;
  ZEMBRIT_TRY(d.read_groups(m));
  m.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(d.at), bytes.end());
  return m;
}

Result<std::vector<uint8_t>> encode(const Message& message) {
  size_t size = 8 + 1 + message.data.size();
  for (const auto& g : message.groups) {
    size += 1;
    for (const auto& a : g.attributes) size += encoded_size(a, 0);
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  Writer w(out);
  w.header(message);
  for (const auto& g : message.groups) {
    if (g.attributes.empty()) continue;
    if (g.tag == 0 || g.tag >= 0x10 || g.tag == group_tag::end) return failf("IPP group tag 0x{:02x} is not valid", g.tag);
    // Every group writes its tag, also one that repeats the tag before it.
    w.byte(g.tag);
    // An operation group starts with attributes-charset and attributes-natural-language; the
    // rest follow in their order. The two are found once, so a long group costs linear time.
    std::array<const Attribute*, 2> first{};
    if (g.tag == group_tag::operation) {
      first = {g.find("attributes-charset"), g.find("attributes-natural-language")};
      for (const auto* a : first)
        if (a) ZEMBRIT_TRY(w.attribute(*a, 0, false));
    }
    for (const auto& a : g.attributes) {
      if (&a == first[0] || &a == first[1]) continue;
      ZEMBRIT_TRY(w.attribute(a, 0, false));
    }
  }
  if (w.too_long()) return fail("Failed to encode IPP message: a value is too long or not valid");
  w.byte(group_tag::end);
  out.insert(out.end(), message.data.begin(), message.data.end());
  return out;
}

}  // namespace zembrit::ipp
