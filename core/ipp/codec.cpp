#include "ipp/codec.h"

#include <cups/cups.h>
#include <cups/ipp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace zembrit::ipp {

namespace {

// Collections nest at most this deep. libcups reads nested collections recursively without a
// limit of its own, so deeper input is refused before it gets there.
constexpr int kMaxCollectionDepth = 16;

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

struct Reader {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
  bool exhausted = false;
};

ssize_t read_cb(void* ctx, ipp_uchar_t* buffer, size_t length) {
  auto* r = static_cast<Reader*>(ctx);
  size_t left = r->bytes.size() - r->offset;
  if (length > left) {
    r->exhausted = true;
    length = left;
  }
  if (length) std::memcpy(buffer, r->bytes.data() + r->offset, length);
  r->offset += length;
  return static_cast<ssize_t>(length);
}

ssize_t write_cb(void* ctx, ipp_uchar_t* buffer, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(ctx);
  out->insert(out->end(), buffer, buffer + length);
  return static_cast<ssize_t>(length);
}

bool is_string_tag(uint8_t tag) {
  switch (tag) {
    case value_tag::text:
    case value_tag::name:
    case value_tag::keyword:
    case value_tag::uri:
    case value_tag::uri_scheme:
    case value_tag::charset:
    case value_tag::natural_language:
    case value_tag::mime_media_type:
    case value_tag::member_attr_name:
      return true;
    default: return false;
  }
}

bool is_out_of_band(uint8_t tag) { return tag >= 0x10 && tag <= 0x1F; }

// ---- decoding ----

Result<std::vector<Value>> values_of(ipp_attribute_t* attr);

Result<Collection> collection_of(ipp_t* ipp) {
  // Members are kept sorted by name; a repeated name keeps its last values. Sorting once keeps
  // a collection of many members linear-logarithmic whatever order a peer sends them in.
  std::vector<Attribute> members;
  for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp)) {
    const char* name = ippGetName(a);
    if (!name) continue;
    auto values = values_of(a);
    if (!values) return std::unexpected(values.error());
    members.push_back(Attribute{name, std::move(*values)});
  }
  std::stable_sort(members.begin(), members.end(), [](const Attribute& x, const Attribute& y) { return x.name < y.name; });
  Collection c;
  c.members.reserve(members.size());
  for (auto& m : members) {
    if (!c.members.empty() && c.members.back().name == m.name)
      c.members.back().values = std::move(m.values);
    else
      c.members.push_back(std::move(m));
  }
  return c;
}

Result<std::vector<Value>> values_of(ipp_attribute_t* attr) {
  auto tag = static_cast<uint8_t>(ippGetValueTag(attr));
  int count = ippGetCount(attr);
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    Value v;
    v.tag = tag;
    if (is_out_of_band(tag)) {
      v.data = std::monostate{};
    } else if (tag == value_tag::integer || tag == value_tag::enumeration) {
      v.data = static_cast<int32_t>(ippGetInteger(attr, i));
    } else if (tag == value_tag::boolean) {
      v.data = ippGetBoolean(attr, i) != 0;
    } else if (tag == value_tag::text_with_language || tag == value_tag::name_with_language) {
      const char* language = nullptr;
      const char* text = ippGetString(attr, i, &language);
      v.data = StringWithLanguage{language ? language : "", text ? text : ""};
    } else if (is_string_tag(tag)) {
      const char* text = ippGetString(attr, i, nullptr);
      v.data = std::string(text ? text : "");
    } else if (tag == value_tag::date_time) {
      const ipp_uchar_t* date = ippGetDate(attr, i);
      DateTime d{};
      if (date) std::memcpy(d.data(), date, d.size());
      v.data = d;
    } else if (tag == value_tag::resolution) {
      ipp_res_t units = IPP_RES_PER_INCH;
      int feed = 0;
      int cross = ippGetResolution(attr, i, &feed, &units);
      // Peers may send any unit byte; read it without trusting the enum's range.
      int raw_units = 0;
      std::memcpy(&raw_units, &units, sizeof(raw_units));
      v.data = Resolution{cross, feed, static_cast<int8_t>(raw_units)};
    } else if (tag == value_tag::range_of_integer) {
      int upper = 0;
      int lower = ippGetRange(attr, i, &upper);
      v.data = Range{lower, upper};
    } else if (tag == value_tag::collection) {
      auto c = collection_of(ippGetCollection(attr, i));
      if (!c) return std::unexpected(c.error());
      v.data = std::move(*c);
    } else {
      // octetString: the bytes as sent. libcups keeps no bytes for tags it does not know; they
      // read as empty.
      int length = 0;
      const void* bytes = ippGetOctetString(attr, i, &length);
      v.data = std::string(bytes ? static_cast<const char*>(bytes) : "", bytes ? static_cast<size_t>(length) : 0);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// ---- encoding ----


Result<void> add_attribute(ipp_t* ipp, ipp_tag_t group, const Attribute& a, int depth = 0);

Result<IppPtr> collection_ipp(const Collection& c, int depth) {
  if (depth > kMaxCollectionDepth) return failf("IPP collections nest deeper than {}", kMaxCollectionDepth);
  IppPtr ipp(ippNew());
  for (const auto& m : c.members) {
    auto ok = add_attribute(ipp.get(), IPP_TAG_ZERO, m, depth);
    if (!ok) return std::unexpected(ok.error());
  }
  return ipp;
}

Result<void> add_attribute(ipp_t* ipp, ipp_tag_t group, const Attribute& a, int depth) {
  if (a.name.empty()) return fail("IPP attribute without a name");
  if (a.values.empty()) return failf("IPP attribute {} has no value", a.name);
  const uint8_t tag = a.values.front().tag;
  for (const auto& v : a.values) {
    if (v.tag != tag) return failf("IPP attribute {} mixes value syntaxes", a.name);
  }
  auto bad = [&] { return failf("IPP attribute {} holds a value that does not fit its syntax", a.name); };
  if (is_string_tag(tag) || tag == value_tag::text_with_language || tag == value_tag::name_with_language) {
    for (const auto& v : a.values) {
      const std::string* s = v.as_string();
      if (s && s->find('\0') != std::string::npos) return failf("IPP attribute {} holds a NUL character", a.name);
    }
  }
  if (tag == value_tag::text_with_language || tag == value_tag::name_with_language) {
    // libcups gives every further value the language of the first one.
    const auto* first = std::get_if<StringWithLanguage>(&a.values.front().data);
    for (const auto& v : a.values) {
      const auto* s = std::get_if<StringWithLanguage>(&v.data);
      if (first && s && s->language != first->language)
        return failf("IPP attribute {} holds values in different languages, which cannot be encoded", a.name);
    }
  }
  if (tag == value_tag::member_attr_name) {
    // libcups writes collection member names itself; as a value of its own it cannot be held.
    return failf("IPP attribute {} has value tag 0x{:02x}, which cannot be encoded", a.name, tag);
  }
  const char* name = a.name.c_str();
  auto t = static_cast<ipp_tag_t>(tag);
  ipp_attribute_t* attr = nullptr;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const Value& v = a.values[i];
    int element = static_cast<int>(i);
    if (is_out_of_band(tag)) {
      if (i > 0) return failf("IPP attribute {} has more than one out-of-band value", a.name);
      attr = ippAddOutOfBand(ipp, group, t, name);
    } else if (tag == value_tag::integer || tag == value_tag::enumeration) {
      auto n = v.as_int();
      if (!n) return bad();
      attr = i == 0 ? ippAddInteger(ipp, group, t, name, *n)
                    : (ippSetInteger(ipp, &attr, element, *n) ? attr : nullptr);
    } else if (tag == value_tag::boolean) {
      auto b = v.as_bool();
      if (!b) return bad();
      attr = i == 0 ? ippAddBoolean(ipp, group, name, *b ? 1 : 0)
                    : (ippSetBoolean(ipp, &attr, element, *b ? 1 : 0) ? attr : nullptr);
    } else if (tag == value_tag::text_with_language || tag == value_tag::name_with_language) {
      const auto* s = std::get_if<StringWithLanguage>(&v.data);
      if (!s) return bad();
      attr = i == 0 ? ippAddString(ipp, group, t, name, s->language.c_str(), s->text.c_str())
                    : (ippSetString(ipp, &attr, element, s->text.c_str()) ? attr : nullptr);
    } else if (is_string_tag(tag)) {
      const auto* s = std::get_if<std::string>(&v.data);
      if (!s) return bad();
      attr = i == 0 ? ippAddString(ipp, group, t, name, nullptr, s->c_str())
                    : (ippSetString(ipp, &attr, element, s->c_str()) ? attr : nullptr);
    } else if (tag == value_tag::date_time) {
      const auto* d = std::get_if<DateTime>(&v.data);
      if (!d) return bad();
      attr = i == 0 ? ippAddDate(ipp, group, name, d->data()) : (ippSetDate(ipp, &attr, element, d->data()) ? attr : nullptr);
    } else if (tag == value_tag::resolution) {
      const auto* r = v.as_resolution();
      if (!r) return bad();
      auto units = static_cast<ipp_res_t>(r->units);
      attr = i == 0 ? ippAddResolution(ipp, group, name, units, r->cross_feed, r->feed)
                    : (ippSetResolution(ipp, &attr, element, units, r->cross_feed, r->feed) ? attr : nullptr);
    } else if (tag == value_tag::range_of_integer) {
      const auto* r = v.as_range();
      if (!r) return bad();
      attr = i == 0 ? ippAddRange(ipp, group, name, r->lower, r->upper)
                    : (ippSetRange(ipp, &attr, element, r->lower, r->upper) ? attr : nullptr);
    } else if (tag == value_tag::collection) {
      const auto* c = v.as_collection();
      if (!c) return bad();
      auto sub = collection_ipp(*c, depth + 1);
      if (!sub) return std::unexpected(sub.error());
      // libcups copies the collection.
      attr = i == 0 ? ippAddCollection(ipp, group, name, sub->get())
                    : (ippSetCollection(ipp, &attr, element, sub->get()) ? attr : nullptr);
    } else if (tag == value_tag::octet_string) {
      const auto* s = std::get_if<std::string>(&v.data);
      if (!s) return bad();
      int length = static_cast<int>(s->size());
      attr = i == 0 ? ippAddOctetString(ipp, group, name, s->data(), length)
                    : (ippSetOctetString(ipp, &attr, element, s->data(), length) ? attr : nullptr);
    } else {
      return failf("IPP attribute {} has value tag 0x{:02x}, which cannot be encoded", a.name, tag);
    }
    if (!attr) return failf("Failed to encode IPP attribute {}", a.name);
  }
  return {};
}

// Walks the attribute framing (tag, name length, name, value length, value) up to the end tag
// and checks the collection nesting.
Result<void> check_framing(std::span<const uint8_t> bytes) {
  size_t at = 8;
  int depth = 0;
  auto length_at = [&](size_t pos) { return static_cast<size_t>(bytes[pos] << 8 | bytes[pos + 1]); };
  while (at < bytes.size()) {
    uint8_t tag = bytes[at++];
    if (tag == group_tag::end) return {};
    if (tag < 0x10) continue;  // a group delimiter
    if (tag == 0x7F) return fail("IPP message uses an extension tag, which is not supported");
    for (int part = 0; part < 2; ++part) {  // name, then value
      if (at + 2 > bytes.size()) return fail("IPP message is truncated");
      at += 2 + length_at(at);
    }
    if (tag == value_tag::collection && ++depth > kMaxCollectionDepth) {
      return failf("IPP message nests collections deeper than {}", kMaxCollectionDepth);
    }
    if (tag == 0x37 && depth > 0) --depth;  // endCollection
  }
  return fail("IPP message is truncated");
}

}  // namespace

Result<Message> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return fail("IPP message is truncated: fewer than 8 header bytes");
  if (auto framing = check_framing(bytes); !framing) return std::unexpected(framing.error());
  Reader reader{bytes};
  IppPtr ipp(ippNew());
  ipp_state_t state = ippReadIO(&reader, read_cb, 1, nullptr, ipp.get());
  if (state != IPP_STATE_DATA) {
    if (reader.exhausted) return fail("IPP message is truncated");
    return failf("IPP message is malformed near byte {}", reader.offset);
  }
  Message m;
  int minor = 0;
  m.version_major = static_cast<uint8_t>(ippGetVersion(ipp.get(), &minor));
  m.version_minor = static_cast<uint8_t>(minor);
  m.code = static_cast<uint16_t>(ippGetOperation(ipp.get()));
  m.request_id = ippGetRequestId(ipp.get());
  bool new_group = true;
  // Where each name of the current group is, so that many attributes decode in linear time;
  // a repeated name keeps its first place and its last values.
  std::unordered_map<std::string_view, size_t> names;
  for (ipp_attribute_t* a = ippFirstAttribute(ipp.get()); a; a = ippNextAttribute(ipp.get())) {
    auto group = static_cast<uint8_t>(ippGetGroupTag(a));
    const char* name = ippGetName(a);
    if (group == IPP_TAG_ZERO || !name) {  // separator between two groups
      new_group = true;
      continue;
    }
    if (new_group || m.groups.empty() || m.groups.back().tag != group) {
      m.add_group(group);
      names.clear();
    }
    new_group = false;
    auto values = values_of(a);
    if (!values) return std::unexpected(values.error());
    auto& attributes = m.groups.back().attributes;
    auto [at, added] = names.try_emplace(name, attributes.size());
    if (added)
      attributes.push_back(Attribute{name, std::move(*values)});
    else
      attributes[at->second].values = std::move(*values);
  }
  m.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(reader.offset), bytes.end());
  return m;
}

Result<std::vector<uint8_t>> encode(const Message& message) {
  IppPtr ipp(ippNew());
  ippSetVersion(ipp.get(), message.version_major, message.version_minor);
  ippSetOperation(ipp.get(), static_cast<ipp_op_t>(message.code));
  ippSetRequestId(ipp.get(), message.request_id);
  uint8_t previous = 0;
  for (const auto& g : message.groups) {
    if (g.attributes.empty()) continue;
    if (g.tag == 0 || g.tag >= 0x10 || g.tag == group_tag::end) return failf("IPP group tag 0x{:02x} is not valid", g.tag);
    if (g.tag == previous) ippAddSeparator(ipp.get());
    previous = g.tag;
    auto group = static_cast<ipp_tag_t>(g.tag);
    std::vector<const Attribute*> order;
    if (g.tag == group_tag::operation) {
      for (const char* first : {"attributes-charset", "attributes-natural-language"}) {
        if (const auto* a = g.find(first)) order.push_back(a);
      }
    }
    for (const auto& a : g.attributes) {
      if (std::find(order.begin(), order.end(), &a) == order.end()) order.push_back(&a);
    }
    for (const auto* a : order) {
      auto ok = add_attribute(ipp.get(), group, *a);
      if (!ok) return std::unexpected(ok.error());
    }
  }
  std::vector<uint8_t> out;
  ipp_state_t state = ippWriteIO(&out, write_cb, 1, nullptr, ipp.get());
  if (state != IPP_STATE_DATA) return fail("Failed to encode IPP message: a value is too long or not valid");
  out.insert(out.end(), message.data.begin(), message.data.end());
  return out;
}

}  // namespace zembrit::ipp
