/*
 * Implements the IPP message model: values with their accessors and debug text, attribute lists,
 * collections, groups and messages. ValueList stores one value inline and moves to a vector when a
 * second arrives. Collection keeps its members sorted by name and Group keeps insertion order; in
 * both, setting an existing name replaces its values. Value::debug and the PrintTo overloads,
 * which GoogleTest finds for these types, format values recursively through values_debug, so
 * collections print their members nested.
 */
#include "ipp/message.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace zembrit::ipp {

bool Attribute::operator==(const Attribute&) const = default;

// There are three states: empty, one value held in one_, or every value in many_. has_one_ and a
// non-empty many_ are never true together, and the spill on the second push keeps it that way.
void ValueList::push_back(Value v) {
  if (!many_.empty()) {
    many_.push_back(std::move(v));
  } else if (!has_one_) {
    one_ = std::move(v);
    has_one_ = true;
  } else {
    // The spill moves the inline value in first, so order is kept: after pushing 1 and then 2,
    // many_ holds [1, 2].
    many_.reserve(4);
    many_.push_back(std::move(one_));
    many_.push_back(std::move(v));
    // The moved-from inline slot is reset and has_one_ is cleared so that from now on only many_
    // holds values.
    one_ = Value{};
    has_one_ = false;
  }
}

// The four-iterator std::equal also compares lengths, so a one-value list never equals a two-value
// one.
bool ValueList::operator==(const ValueList& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

bool ValueList::operator==(const std::vector<Value>& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}
bool Collection::operator==(const Collection&) const = default;

Collection& Collection::set(std::string name, Value value) {
  return set(std::move(name), std::vector<Value>{std::move(value)});
}

// lower_bound over the sorted members finds either the matching name, whose values are replaced,
// or the place that keeps the order. Setting y and then x gives [x, y].
Collection& Collection::set(std::string name, std::vector<Value> values) {
  auto it = std::lower_bound(members.begin(), members.end(), name,
                             [](const Attribute& a, const std::string& n) { return a.name < n; });
  if (it != members.end() && it->name == name) {
    it->values = std::move(values);
  } else {
    members.insert(it, Attribute{std::move(name), std::move(values)});
  }
  return *this;
}

// Linear scan for the first member with this name.
const Attribute* Collection::find(std::string_view name) const {
  for (const auto& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Only integer and enum tags give a number; a boolean or a range gives nullopt.
std::optional<int32_t> Value::as_int() const {
  if ((tag == value_tag::integer || tag == value_tag::enumeration) && std::holds_alternative<int32_t>(data)) {
    return std::get<int32_t>(data);
  }
  return std::nullopt;
}

// Unlike as_int, the tag is not checked: any value holding a bool answers.
std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data)) return *b;
  return std::nullopt;
}

// Plain strings and language-tagged strings both answer with their text; the language is left out.
const std::string* Value::as_string() const {
  if (const auto* s = std::get_if<std::string>(&data)) return s;
  if (const auto* s = std::get_if<StringWithLanguage>(&data)) return &s->text;
  return nullptr;
}

const Collection* Value::as_collection() const { return std::get_if<Collection>(&data); }
const Resolution* Value::as_resolution() const { return std::get_if<Resolution>(&data); }
const Range* Value::as_range() const { return std::get_if<Range>(&data); }

// Maps each known tag to its syntax name; any other tag gets "other", which debug() turns into a
// hex form.
std::string_view Value::syntax() const {
  switch (tag) {
    case value_tag::unsupported: return "unsupported";
    case value_tag::unknown: return "unknown";
    case value_tag::no_value: return "no-value";
    case value_tag::not_settable: return "not-settable";
    case value_tag::delete_attribute: return "delete-attribute";
    case value_tag::admin_define: return "admin-define";
    case value_tag::integer: return "integer";
    case value_tag::boolean: return "boolean";
    case value_tag::enumeration: return "enum";
    case value_tag::octet_string: return "octetString";
    case value_tag::date_time: return "dateTime";
    case value_tag::resolution: return "resolution";
    case value_tag::range_of_integer: return "rangeOfInteger";
    case value_tag::collection: return "collection";
    case value_tag::text_with_language: return "textWithLanguage";
    case value_tag::name_with_language: return "nameWithLanguage";
    case value_tag::text: return "textWithoutLanguage";
    case value_tag::name: return "nameWithoutLanguage";
    case value_tag::keyword: return "keyword";
    case value_tag::uri: return "uri";
    case value_tag::uri_scheme: return "uriScheme";
    case value_tag::charset: return "charset";
    case value_tag::natural_language: return "naturalLanguage";
    case value_tag::mime_media_type: return "mimeMediaType";
    case value_tag::member_attr_name: return "memberAttrName";
    default: return "other";
  }
}

namespace {

// Escapes quote and backslash with a backslash, and every byte below 0x20 or from 0x7F up as \x
// with two lowercase hex digits, so UTF-8 "ü" shows as \xc3\xbc.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// A single value prints bare and any other count prints as a bracketed list, so an empty list
// gives "[]".
std::string values_debug(const ValueList& values) {
  if (values.size() == 1) return values.front().debug();
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i].debug();
  return out + "]";
}

}  // namespace

std::string Value::debug() const {
  // Picks the body text by the variant's held type; any type not listed earlier is taken to be a
  // Collection.
  std::string body = std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quoted(v);
        } else if constexpr (std::is_same_v<T, StringWithLanguage>) {
          return fmt::format("{}, {}", quoted(v.language), quoted(v.text));
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // DateTime is printed as its bytes in two-digit hex, run together.
          return fmt::format("{:02x}", fmt::join(v, ""));
        } else if constexpr (std::is_same_v<T, Resolution>) {
          // Units other than the two known constants print as "?".
          return fmt::format("{}x{}{}", v.cross_feed, v.feed,
                             v.units == kDotsPerInch ? "dpi" : v.units == kDotsPerCentimetre ? "dpcm" : "?");
        } else if constexpr (std::is_same_v<T, Range>) {
          return fmt::format("{}-{}", v.lower, v.upper);
        } else {
          std::string out = "{";
          for (size_t i = 0; i < v.members.size(); ++i) {
            out += fmt::format("{}{}: {}", i ? ", " : "", v.members[i].name, values_debug(v.members[i].values));
          }
          return out + "}";
        }
      },
      data);
  // Unnamed tags print as tag-0x followed by the hex tag, so the raw tag stays visible.
  if (syntax() == "other") return fmt::format("tag-0x{:02x}({})", tag, body);
  return fmt::format("{}({})", syntax(), body);
}

std::string Attribute::debug() const { return values_debug(values); }

Group& Group::set(std::string name, Value value) { return set(std::move(name), std::vector<Value>{std::move(value)}); }

// An existing name keeps its position and gets the new values; a new name is appended, so a group
// keeps insertion order, unlike a collection.
Group& Group::set(std::string name, std::vector<Value> values) {
  if (auto* a = find(name)) {
    a->values = std::move(values);
  } else {
    attributes.push_back(Attribute{std::move(name), std::move(values)});
  }
  return *this;
}

const Attribute* Group::find(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Attribute* Group::find(std::string_view name) {
  for (auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The header only; groups and data stay empty.
Message Message::request(uint16_t operation, int32_t request_id, uint8_t major, uint8_t minor) {
  Message m;
  m.version_major = major;
  m.version_minor = minor;
  m.code = operation;
  m.request_id = request_id;
  return m;
}

Message Message::response(uint16_t status_code, int32_t request_id, uint8_t major, uint8_t minor) {
  // A response reuses the request layout with the status in code and starts with an operation
  // group holding charset utf-8 and language en.
  Message m = request(status_code, request_id, major, minor);
  m.add_group(group_tag::operation)
      .set("attributes-charset", Value::charset("utf-8"))
      .set("attributes-natural-language", Value::natural_language("en"));
  return m;
}

// Returns the first group with this tag, or null.
const Group* Message::group(uint8_t tag) const {
  for (const auto& g : groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

Group* Message::group(uint8_t tag) {
  for (auto& g : groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

// Always appends, even when the tag already exists; the returned reference can be invalidated by
// the next add_group, since push_back may reallocate.
Group& Message::add_group(uint8_t tag) {
  groups.push_back(Group{tag, {}});
  return groups.back();
}

namespace {

std::string_view group_name(uint8_t tag) {
  switch (tag) {
    case group_tag::operation: return "operation";
    case group_tag::job: return "job";
    case group_tag::printer: return "printer";
    case group_tag::unsupported: return "unsupported";
    case group_tag::subscription: return "subscription";
    case group_tag::event_notification: return "event-notification";
    case group_tag::resource: return "resource";
    case group_tag::document: return "document";
    case group_tag::system: return "system";
    default: return "other";
  }
}

// A heading line naming the group and its hex tag, then each attribute on its own indented line,
// with no trailing newline.
void print_group(const Group& group, std::ostream& os) {
  os << fmt::format("{} group (0x{:02x}):", group_name(group.tag), group.tag);
  for (const auto& a : group.attributes) os << "\n  " << a.name << " = " << a.debug();
}

}  // namespace

void PrintTo(const Value& value, std::ostream* os) { *os << value.debug(); }

void PrintTo(const Attribute& attribute, std::ostream* os) { *os << attribute.name << " = " << attribute.debug(); }

void PrintTo(const Group& group, std::ostream* os) { print_group(group, *os); }

// Prints the header, each group, and then at most 64 data bytes through quoted(), with "..." after
// them when the data is longer.
void PrintTo(const Message& message, std::ostream* os) {
  constexpr size_t kShownData = 64;
  *os << fmt::format("IPP/{}.{} code 0x{:04x} request-id {}", message.version_major, message.version_minor,
                     message.code, message.request_id);
  for (const auto& g : message.groups) {
    *os << "\n";
    print_group(g, *os);
  }
  const std::string_view data(reinterpret_cast<const char*>(message.data.data()), message.data.size());
  const std::string shown(data.substr(0, kShownData));
  *os << fmt::format("\ndata: {} bytes {}{}", message.data.size(), quoted(shown),
                     message.data.size() > kShownData ? "..." : "");
}

}  // namespace zembrit::ipp
