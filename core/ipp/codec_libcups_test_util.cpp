// The encoder as it was on libcups (an ipp_t built value by value, then ippWriteIO): the anchor
// the tests compare our writer with.

#include "ipp/codec_libcups_test_util.h"

#include <cups/cups.h>
#include <cups/ipp.h>

#include <array>
#include <memory>

namespace zembrit::ipp {

namespace {

// Counted from 1 for a top-level collection value, because add_attribute starts at depth 0 and
// collection_ipp receives depth + 1.
constexpr int kMaxCollectionDepth = 16;

// Lets every early return free the ipp_t built so far.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// Appends each chunk to the vector given as context and reports the whole length as written, so
// ippWriteIO never sees a short write.
ssize_t write_cb(void* ctx, ipp_uchar_t* buffer, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(ctx);
  out->insert(out->end(), buffer, buffer + length);
  return static_cast<ssize_t>(length);
}

// Declared ahead because collection_ipp and add_attribute call each other for nested collections.
Result<void> add_attribute(ipp_t* ipp, ipp_tag_t group, const Attribute& a, int depth = 0);

// The depth is checked before any allocation; members go in with IPP_TAG_ZERO as their group, as
// collection members carry no group.
Result<IppPtr> collection_ipp(const Collection& c, int depth) {
  if (depth > kMaxCollectionDepth) return failf("IPP collections nest deeper than {}", kMaxCollectionDepth);
  IppPtr ipp(ippNew());
  for (const auto& m : c.members) {
    ZEMBRIT_TRY(add_attribute(ipp.get(), IPP_TAG_ZERO, m, depth));
  }
  return ipp;
}

Result<void> add_attribute(ipp_t* ipp, ipp_tag_t group, const Attribute& a, int depth) {
  // Checks that span the whole attribute run before the first ippAdd call, so their refusals come
  // ahead of any value-level ones.
  if (a.name.empty()) return fail("IPP attribute without a name");
  if (a.values.empty()) return failf("IPP attribute {} has no value", a.name);
  const uint8_t tag = a.values.front().tag;
  for (const auto& v : a.values) {
    if (v.tag != tag) return failf("IPP attribute {} mixes value syntaxes", a.name);
  }
  // One message shared by every branch whose value data does not match the attribute's tag.
  auto bad = [&] { return failf("IPP attribute {} holds a value that does not fit its syntax", a.name); };
  // Strings reach libcups through c_str(), which would cut them at the first NUL.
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
  // Stays valid as long as a, which outlives every libcups call below.
  const char* name = a.name.c_str();
  auto t = static_cast<ipp_tag_t>(tag);
  ipp_attribute_t* attr = nullptr;
  // The first value creates the attribute with ippAdd*; each later value is set at index i, one
  // past the last, and a failed set leaves attr null so that the check at the end of the loop
  // refuses the attribute.
  for (size_t i = 0; i < a.values.size(); ++i) {
    const Value& v = a.values[i];
    int element = static_cast<int>(i);
    // A single out-of-band value is added once; a second one is refused rather than merged.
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
      // A failure anywhere in the nested collection, including the depth limit, returns here; sub
      // is freed at the end of this iteration.
      IppPtr sub = ZEMBRIT_TRY(collection_ipp(*c, depth + 1));
      // libcups copies the collection.
      attr = i == 0 ? ippAddCollection(ipp, group, name, sub.get())
                    : (ippSetCollection(ipp, &attr, element, sub.get()) ? attr : nullptr);
    } else if (tag == value_tag::octet_string) {
      const auto* s = std::get_if<std::string>(&v.data);
      if (!s) return bad();
      // The size is narrowed to int for libcups; lengths past the value limit are left for
      // ippWriteIO.
      int length = static_cast<int>(s->size());
      attr = i == 0 ? ippAddOctetString(ipp, group, name, s->data(), length)
                    : (ippSetOctetString(ipp, &attr, element, s->data(), length) ? attr : nullptr);
    } else {
      // Any tag that no branch above handles is refused with its hex value in the message.
      return failf("IPP attribute {} has value tag 0x{:02x}, which cannot be encoded", a.name, tag);
    }
    if (!attr) return failf("Failed to encode IPP attribute {}", a.name);
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> libcups_encode(const Message& message) {
  IppPtr ipp(ippNew());
  // Header fields are copied as given, with no range checks.
  ippSetVersion(ipp.get(), message.version_major, message.version_minor);
  ippSetOperation(ipp.get(), static_cast<ipp_op_t>(message.code));
  ippSetRequestId(ipp.get(), message.request_id);
  // Starts at 0, a tag that never passes the check below, so the first written group never gets a
  // separator.
  uint8_t previous = 0;
  for (const auto& g : message.groups) {
    // Empty groups are skipped before the tag check and without updating previous, so an empty
    // group with any tag is accepted.
    if (g.attributes.empty()) continue;
    if (g.tag == 0 || g.tag >= 0x10 || g.tag == group_tag::end) return failf("IPP group tag 0x{:02x} is not valid", g.tag);
    // Consecutive groups with equal tags stay apart only through this separator.
    if (g.tag == previous) ippAddSeparator(ipp.get());
    previous = g.tag;
    auto group = static_cast<ipp_tag_t>(g.tag);
    // An operation group starts with attributes-charset and attributes-natural-language; the
    // rest follow in their order. The two are found once, so a long group costs linear time.
    std::array<const Attribute*, 2> first{};
    if (g.tag == group_tag::operation) {
      first = {g.find("attributes-charset"), g.find("attributes-natural-language")};
      // A missing charset or language gives a null pointer, which is skipped here and never
      // matches in the loop below.
      for (const auto* a : first)
        if (a) ZEMBRIT_TRY(add_attribute(ipp.get(), group, *a));
    }
    // Outside operation groups both pointers stay null, so no attribute is skipped.
    for (const auto& a : g.attributes) {
      if (&a == first[0] || &a == first[1]) continue;
      ZEMBRIT_TRY(add_attribute(ipp.get(), group, a));
    }
  }
  std::vector<uint8_t> out;
  // Writes in blocking mode with no parent message; only IPP_STATE_DATA means the whole message
  // was written.
  ipp_state_t state = ippWriteIO(&out, write_cb, 1, nullptr, ipp.get());
  if (state != IPP_STATE_DATA) return fail("Failed to encode IPP message: a value is too long or not valid");
  // The document data follows the attributes unchanged.
  out.insert(out.end(), message.data.begin(), message.data.end());
  return out;
}

}  // namespace zembrit::ipp
