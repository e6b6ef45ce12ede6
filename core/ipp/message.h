#pragma once
// An IPP message (RFC 8010/8011): header (version, operation or status code, request id),
// attribute groups in message order, and the document data that follows the attributes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembrit::ipp {

// Delimiter (group) tags.
namespace group_tag {
inline constexpr uint8_t operation = 0x01;
inline constexpr uint8_t job = 0x02;
inline constexpr uint8_t end = 0x03;
inline constexpr uint8_t printer = 0x04;
inline constexpr uint8_t unsupported = 0x05;
inline constexpr uint8_t subscription = 0x06;
inline constexpr uint8_t event_notification = 0x07;
inline constexpr uint8_t resource = 0x08;
inline constexpr uint8_t document = 0x09;
inline constexpr uint8_t system = 0x0A;
}  // namespace group_tag

// Value tags.
namespace value_tag {
inline constexpr uint8_t unsupported = 0x10;
inline constexpr uint8_t unknown = 0x12;
inline constexpr uint8_t no_value = 0x13;
inline constexpr uint8_t not_settable = 0x15;
inline constexpr uint8_t delete_attribute = 0x16;
inline constexpr uint8_t admin_define = 0x17;
inline constexpr uint8_t integer = 0x21;
inline constexpr uint8_t boolean = 0x22;
inline constexpr uint8_t enumeration = 0x23;
inline constexpr uint8_t octet_string = 0x30;
inline constexpr uint8_t date_time = 0x31;
inline constexpr uint8_t resolution = 0x32;
inline constexpr uint8_t range_of_integer = 0x33;
inline constexpr uint8_t collection = 0x34;  // begCollection
inline constexpr uint8_t text_with_language = 0x35;
inline constexpr uint8_t name_with_language = 0x36;
inline constexpr uint8_t text = 0x41;  // textWithoutLanguage
inline constexpr uint8_t name = 0x42;  // nameWithoutLanguage
inline constexpr uint8_t keyword = 0x44;
inline constexpr uint8_t uri = 0x45;
inline constexpr uint8_t uri_scheme = 0x46;
inline constexpr uint8_t charset = 0x47;
inline constexpr uint8_t natural_language = 0x48;
inline constexpr uint8_t mime_media_type = 0x49;
inline constexpr uint8_t member_attr_name = 0x4A;
}  // namespace value_tag

// Tags whose value is a plain string (the with-language forms are not).
constexpr bool is_string_tag(uint8_t tag) {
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

// unsupported, unknown, no-value and the other out-of-band tags: a value without data.
constexpr bool is_out_of_band(uint8_t tag) { return tag >= 0x10 && tag <= 0x1F; }

// Operation ids.
namespace op {
inline constexpr uint16_t print_job = 0x0002;
inline constexpr uint16_t print_uri = 0x0003;
inline constexpr uint16_t validate_job = 0x0004;
inline constexpr uint16_t create_job = 0x0005;
inline constexpr uint16_t send_document = 0x0006;
inline constexpr uint16_t send_uri = 0x0007;
inline constexpr uint16_t cancel_job = 0x0008;
inline constexpr uint16_t get_job_attributes = 0x0009;
inline constexpr uint16_t get_jobs = 0x000A;
inline constexpr uint16_t get_printer_attributes = 0x000B;
inline constexpr uint16_t hold_job = 0x000C;
inline constexpr uint16_t release_job = 0x000D;
inline constexpr uint16_t restart_job = 0x000E;
inline constexpr uint16_t pause_printer = 0x0010;
inline constexpr uint16_t resume_printer = 0x0011;
inline constexpr uint16_t purge_jobs = 0x0012;
inline constexpr uint16_t cancel_my_jobs = 0x0039;
inline constexpr uint16_t close_job = 0x003B;
inline constexpr uint16_t identify_printer = 0x003C;
}  // namespace op

// Status codes.
namespace status {
inline constexpr uint16_t successful_ok = 0x0000;
inline constexpr uint16_t successful_ok_ignored_or_substituted = 0x0001;
inline constexpr uint16_t successful_ok_conflicting = 0x0002;
inline constexpr uint16_t client_error_bad_request = 0x0400;
inline constexpr uint16_t client_error_forbidden = 0x0401;
inline constexpr uint16_t client_error_not_authenticated = 0x0402;
inline constexpr uint16_t client_error_not_authorized = 0x0403;
inline constexpr uint16_t client_error_not_possible = 0x0404;
inline constexpr uint16_t client_error_timeout = 0x0405;
inline constexpr uint16_t client_error_not_found = 0x0406;
inline constexpr uint16_t client_error_gone = 0x0407;
inline constexpr uint16_t client_error_request_entity_too_large = 0x0408;
inline constexpr uint16_t client_error_request_value_too_long = 0x0409;
inline constexpr uint16_t client_error_document_format_not_supported = 0x040A;
inline constexpr uint16_t client_error_attributes_or_values_not_supported = 0x040B;
inline constexpr uint16_t client_error_uri_scheme_not_supported = 0x040C;
inline constexpr uint16_t client_error_charset_not_supported = 0x040D;
inline constexpr uint16_t client_error_conflicting_attributes = 0x040E;
inline constexpr uint16_t client_error_compression_not_supported = 0x040F;
inline constexpr uint16_t client_error_compression_error = 0x0410;
inline constexpr uint16_t client_error_document_format_error = 0x0411;
inline constexpr uint16_t client_error_document_access_error = 0x0412;
inline constexpr uint16_t server_error_internal_error = 0x0500;
inline constexpr uint16_t server_error_operation_not_supported = 0x0501;
inline constexpr uint16_t server_error_service_unavailable = 0x0502;
inline constexpr uint16_t server_error_version_not_supported = 0x0503;
inline constexpr uint16_t server_error_device_error = 0x0504;
inline constexpr uint16_t server_error_temporary_error = 0x0505;
inline constexpr uint16_t server_error_not_accepting_jobs = 0x0506;
inline constexpr uint16_t server_error_busy = 0x0507;
inline constexpr uint16_t server_error_job_canceled = 0x0508;
inline constexpr uint16_t server_error_multiple_document_jobs_not_supported = 0x0509;

// client-error-* (0x04xx) and server-error-* (0x05xx and above).
constexpr bool is_error(uint16_t code) { return code >= 0x0400; }
}  // namespace status

// Resolution units.
inline constexpr int8_t kDotsPerInch = 3;
inline constexpr int8_t kDotsPerCentimetre = 4;

struct Resolution {
  int32_t cross_feed = 0;
  int32_t feed = 0;
  int8_t units = kDotsPerInch;
  bool operator==(const Resolution&) const = default;
};

struct Range {
  int32_t lower = 0;
  int32_t upper = 0;
  bool operator==(const Range&) const = default;
};

struct StringWithLanguage {
  std::string language;
  std::string text;
  bool operator==(const StringWithLanguage&) const = default;
};

// RFC 2579 DateAndTime, the 11 bytes as sent.
using DateTime = std::array<uint8_t, 11>;

struct Value;
struct Attribute;

// A collection: member attributes kept in ascending byte order of their names; setting a name
// again replaces its values.
struct Collection {
  std::vector<Attribute> members;

  Collection& set(std::string name, Value value);
  Collection& set(std::string name, std::vector<Value> values);
  const Attribute* find(std::string_view name) const;
  bool operator==(const Collection&) const;
};

struct Value {
  // The value tag; for out-of-band values (unsupported, unknown, no-value, ...) the variant
  // holds nothing.
  uint8_t tag = value_tag::no_value;
  std::variant<std::monostate, int32_t, bool, std::string, StringWithLanguage, DateTime, Resolution, Range,
               Collection>
      data;

  static Value integer(int32_t v) { return {value_tag::integer, v}; }
  static Value enumeration(int32_t v) { return {value_tag::enumeration, v}; }
  static Value boolean(bool v) { return {value_tag::boolean, v}; }
  static Value octet_string(std::string v) { return {value_tag::octet_string, std::move(v)}; }
  static Value text(std::string v) { return {value_tag::text, std::move(v)}; }
  static Value name(std::string v) { return {value_tag::name, std::move(v)}; }
  static Value keyword(std::string v) { return {value_tag::keyword, std::move(v)}; }
  static Value uri(std::string v) { return {value_tag::uri, std::move(v)}; }
  static Value uri_scheme(std::string v) { return {value_tag::uri_scheme, std::move(v)}; }
  static Value charset(std::string v) { return {value_tag::charset, std::move(v)}; }
  static Value natural_language(std::string v) { return {value_tag::natural_language, std::move(v)}; }
  static Value mime_media_type(std::string v) { return {value_tag::mime_media_type, std::move(v)}; }
  static Value member_attr_name(std::string v) { return {value_tag::member_attr_name, std::move(v)}; }
  static Value text_with_language(std::string language, std::string v) {
    return {value_tag::text_with_language, StringWithLanguage{std::move(language), std::move(v)}};
  }
  static Value name_with_language(std::string language, std::string v) {
    return {value_tag::name_with_language, StringWithLanguage{std::move(language), std::move(v)}};
  }
  static Value date_time(DateTime v) { return {value_tag::date_time, v}; }
  static Value resolution(int32_t cross_feed, int32_t feed, int8_t units = kDotsPerInch) {
    return {value_tag::resolution, Resolution{cross_feed, feed, units}};
  }
  static Value range(int32_t lower, int32_t upper) { return {value_tag::range_of_integer, Range{lower, upper}}; }
  static Value collection(Collection c) { return {value_tag::collection, std::move(c)}; }
  static Value out_of_band(uint8_t tag) { return {tag, std::monostate{}}; }

  // The number of an integer or enum value.
  std::optional<int32_t> as_int() const;
  std::optional<bool> as_bool() const;
  // The text of a string-like value (octetString, keyword, uri, name, text, ...; for the
  // with-language forms the text without its language).
  const std::string* as_string() const;
  const Collection* as_collection() const;
  const Resolution* as_resolution() const;
  const Range* as_range() const;

  // The syntax name, e.g. "keyword", "nameWithoutLanguage", "no-value".
  std::string_view syntax() const;
  // Syntax and value for logs: keyword("color"), integer(3), resolution(300x300dpi),
  // collection({media-size: collection({x-dimension: integer(21000), ...})}).
  std::string debug() const;

  bool operator==(const Value&) const = default;
};

// The values of one attribute, contiguous like a vector. A single value (nearly every
// attribute has one) is held inside the list itself, so a decoded message does not make one
// heap allocation per attribute; two or more live in one heap array.
class ValueList {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;
  using size_type = size_t;

  ValueList() = default;
  ValueList(std::initializer_list<Value> values) : ValueList(std::vector<Value>(values)) {}
  ValueList(std::vector<Value> values) {  // NOLINT: implicit, as the vector it stands for
    if (values.size() == 1) {
      one_ = std::move(values.front());
      has_one_ = true;
    } else {
      many_ = std::move(values);
    }
  }

  size_t size() const { return many_.empty() ? (has_one_ ? 1 : 0) : many_.size(); }
  bool empty() const { return size() == 0; }
  Value* data() { return many_.empty() ? &one_ : many_.data(); }
  const Value* data() const { return many_.empty() ? &one_ : many_.data(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  Value& operator[](size_t i) { return data()[i]; }
  const Value& operator[](size_t i) const { return data()[i]; }
  Value& front() { return *data(); }
  const Value& front() const { return *data(); }
  Value& back() { return data()[size() - 1]; }
  const Value& back() const { return data()[size() - 1]; }

  // Taken by value: `v` may be one of this list's own values.
  void push_back(Value v);
  void assign(size_t n, const Value& v) { *this = ValueList(std::vector<Value>(n, v)); }
  void clear() { *this = ValueList(); }
  std::vector<Value> to_vector() const { return std::vector<Value>(begin(), end()); }

  bool operator==(const ValueList& other) const;
  bool operator==(const std::vector<Value>& other) const;

 private:
  std::vector<Value> many_;  // every value when there are two or more
  Value one_;                // the value when there is exactly one
  bool has_one_ = false;
};

// One attribute: a name and one or more values.
struct Attribute {
  std::string name;
  ValueList values;

  const Value& value() const { return values.front(); }
  // The value's debug form, or "[a, b]" for several values.
  std::string debug() const;
  bool operator==(const Attribute&) const;
};

// One attribute group: a delimiter tag and its attributes in order. Setting a name that is
// already there replaces its values in place.
struct Group {
  uint8_t tag = group_tag::operation;
  std::vector<Attribute> attributes;

  Group& set(std::string name, Value value);
  Group& set(std::string name, std::vector<Value> values);
  const Attribute* find(std::string_view name) const;
  Attribute* find(std::string_view name);
  bool operator==(const Group&) const = default;
};

struct Message {
  uint8_t version_major = 2;
  uint8_t version_minor = 0;
  // operation-id in a request, status-code in a response.
  uint16_t code = 0;
  int32_t request_id = 0;
  std::vector<Group> groups;
  // The document data that follows the end-of-attributes tag.
  std::vector<uint8_t> data;

  // A request or response with the given header and no groups.
  static Message request(uint16_t operation, int32_t request_id, uint8_t major = 2, uint8_t minor = 0);
  // A response with the operation group holding attributes-charset "utf-8" and
  // attributes-natural-language "en".
  static Message response(uint16_t status_code, int32_t request_id, uint8_t major = 2, uint8_t minor = 0);

  // The first group with this tag.
  const Group* group(uint8_t tag) const;
  Group* group(uint8_t tag);
  // Appends a new group (also when one with this tag exists) and returns it.
  Group& add_group(uint8_t tag);

  bool operator==(const Message&) const = default;
};

// GoogleTest's printers (found through argument-dependent lookup): a failed comparison shows the
// header, the groups and each attribute's debug form instead of the objects' bytes.
void PrintTo(const Value& value, std::ostream* os);
void PrintTo(const Attribute& attribute, std::ostream* os);
void PrintTo(const Group& group, std::ostream* os);
void PrintTo(const Message& message, std::ostream* os);

}  // namespace zembrit::ipp
