/*
 * Checks the strict JSON reading and the compact JSON writing of PrintJob, Preferences, Printer
 * and PrintPreset through their public from_json, to_json and to_json_text entry points. A table
 * of bad PrintJob bodies runs through from_json, and each row must produce the exact failure text
 * (path, reason, line and column) and the syntax or data class. Accepting tests feed bodies in
 * object and positional-array form and compare the result with jobs built from the defaults.
 * Writing tests pin the exact compact text, with every key in declaration order, and then read it
 * back expecting an equal value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "types/preferences.h"
#include "types/print_job.h"
#include "types/print_preset.h"
#include "types/printer.h"

namespace zembrit {
namespace {

// One table row: the body given to from_json, the whole expected message including its " at line L
// column C" suffix, and the class the error must carry.
struct ErrorCase {
  std::string body;
  std::string message;
  JsonErrorClass error_class;
};

constexpr auto kData = JsonErrorClass::Data;
constexpr auto kSyntax = JsonErrorClass::Syntax;

// Gives depth levels of nesting and nothing else, e.g. depth 3 gives "[[[]]]"; depth 0 gives the
// empty string.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// {"a":{"a":...1...}}
std::string nested_objects(int depth) {
  // Each level adds the 5 bytes {"a": so the bracket of level n sits at byte 5n-4 of this text;
  // nested_objects(100000) alone therefore puts level 513 at column 5*513-4 = 2561, as the table
  // expects.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

// Parameterized fixture: every ErrorCase row becomes its own test instance.
class PrintJobReadErrors : public ::testing::TestWithParam<ErrorCase> {};

// The body is streamed into each assertion so that a failing row can be told apart in the output.
TEST_P(PrintJobReadErrors, FailsWithExactText) {
  const ErrorCase& c = GetParam();
  auto job = PrintJob::from_json(c.body);
  ASSERT_FALSE(job.has_value()) << c.body;
  EXPECT_EQ(job.error().message, c.message) << c.body;
  EXPECT_EQ(job.error().error_class, c.error_class) << c.body;
}

// Columns count bytes from 1 and name the last byte consumed, e.g. "\"x\"" fails at 3, its closing
// quote, and an empty body at 0. The depth rows follow from bracket offsets: "{\"x\":" is 5 bytes,
// and the outer object is level 1, so level 513 is the 512th '[' at 5+512 = 517; "{\"junk\":" (8
// bytes) gives 520, and with objects 8+5*512-4 = 2564. The "and then" row expects 22+513 = 535, so
// nesting after the first complete value is still counted.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintJobReadErrors,
    ::testing::Values(
        // Record-level mismatches and structure.
        ErrorCase{"", "EOF while parsing a value at line 1 column 0", kSyntax},
        ErrorCase{"   ", "EOF while parsing a value at line 1 column 3", kSyntax},
        ErrorCase{"\"x\"", "invalid type: string \"x\", expected struct PrintJob at line 1 column 3", kData},
        ErrorCase{"null", "invalid type: null, expected struct PrintJob at line 1 column 4", kData},
        ErrorCase{"5", "invalid type: integer `5`, expected struct PrintJob at line 1 column 1", kData},
        ErrorCase{"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11", kSyntax},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8", kSyntax},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", kSyntax},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2", kSyntax},
        ErrorCase{"x", "expected value at line 1 column 1", kSyntax},
        // Repeated keys: the record's own path, never the key's.
        ErrorCase{"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18", kData},
        ErrorCase{"{\"document\":{\"url\":\"a\",\"url\":\"b\"}}",
                  "document: duplicate field `url` at line 1 column 28", kData},
        // Nested records.
        ErrorCase{"{\"options\":null}", "options: invalid type: null, expected struct PrintOptions at line 1 column 15",
                  kData},
        ErrorCase{"{\"document\":{\"path\":\"x\"}}", "document: missing field `url` at line 1 column 24", kData},
        ErrorCase{"{\"document\":null}", "document: invalid type: null, expected struct Document at line 1 column 16",
                  kData},
        ErrorCase{"{\"document\":[]}",
                  "document: invalid length 0, expected struct Document with 4 elements at line 1 column 14", kData},
        ErrorCase{"{\"document\":[\"u\"]}",
                  "document: invalid length 2, expected struct Document with 4 elements at line 1 column 17", kData},
        ErrorCase{"{\"document\":[\"u\",\"p\"]}",
                  "document: invalid length 2, expected struct Document with 4 elements at line 1 column 21", kData},
        ErrorCase{"{\"document\":[\"u\",\"p\",null,\"m\",1]}", "document: trailing characters at line 1 column 31",
                  kSyntax},
        // Field values.
        ErrorCase{"{\"new_record\":null}", "new_record: invalid type: null, expected a boolean at line 1 column 18",
                  kData},
        ErrorCase{"{\"options\":{\"copies\":-1}}",
                  "options.copies: invalid value: integer `-1`, expected u32 at line 1 column 23", kData},
        ErrorCase{"{\"options\":{\"copies\":2.5}}",
                  "options.copies: invalid type: floating point `2.5`, expected u32 at line 1 column 24", kData},
        ErrorCase{"{\"options\":{\"copies\":4294967296}}",
                  "options.copies: invalid value: integer `4294967296`, expected u32 at line 1 column 31", kData},
        ErrorCase{"{\"options\":{\"scale\":1e2}}",
                  "options.scale: invalid type: floating point `100.0`, expected u32 at line 1 column 23", kData},
        ErrorCase{"{\"options\":{\"collate\":\"yes\"}}",
                  "options.collate: invalid type: string \"yes\", expected a boolean at line 1 column 27", kData},
        ErrorCase{"{\"id\":9223372036854775808}",
                  "id: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25", kData},
        ErrorCase{"{\"id\":-9223372036854775809}",
                  "id: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 26", kData},
        ErrorCase{"{\"id\":1.0}", "id: invalid type: floating point `1.0`, expected i64 at line 1 column 9", kData},
        ErrorCase{"{\"preset_id\":\"3\"}", "preset_id: invalid type: string \"3\", expected i64 at line 1 column 16",
                  kData},
        ErrorCase{"{\"name\":5}", "name: invalid type: integer `5`, expected a string at line 1 column 9", kData},
        ErrorCase{"{\"via\":true}", "via: invalid type: boolean `true`, expected a string at line 1 column 11", kData},
        ErrorCase{"{\"name\":{}}", "name: invalid type: map, expected a string at line 1 column 8", kData},
        ErrorCase{"{\n  \"id\": \"x\"\n}", "id: invalid type: string \"x\", expected i64 at line 2 column 11", kData},
        ErrorCase{"{\"document\":{\"url\":\"u\",\"data\":\"x\"}}",
                  "document.data: invalid type: string \"x\", expected a sequence at line 1 column 33", kData},
        ErrorCase{"{\"document\":{\"url\":\"u\",\"data\":[1,2,256]}}",
                  "document.data[2]: invalid value: integer `256`, expected u8 at line 1 column 38", kData},
        ErrorCase{"{\"document\":{\"url\":\"u\",\"data\":[1,2,300]}}",
                  "document.data[2]: invalid value: integer `300`, expected u8 at line 1 column 38", kData},
        ErrorCase{"[0,\"a\",0,\"\",null,null,\"s\",null,{\"url\":5}]",
                  "[8].url: invalid type: integer `5`, expected a string at line 1 column 39", kData},
        // Malformed values inside fields carry the field's path.
        ErrorCase{"{\"name\":tru}", "name: expected ident at line 1 column 12", kSyntax},
        ErrorCase{"{\"name\" \"a\"}", "name: expected `:` at line 1 column 9", kSyntax},
        ErrorCase{"{\"name\":\"\\udc00\"}", "name: lone leading surrogate in hex escape at line 1 column 15", kSyntax},
        ErrorCase{"{\"name\":\"\\q\"}", "name: invalid escape at line 1 column 11", kSyntax},
        ErrorCase{"{\"name\":\"a\nb\"}",
                  "name: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", kSyntax},
        ErrorCase{"{\"name\":\"a", "name: EOF while parsing a string at line 1 column 10", kSyntax},
        ErrorCase{"{\"id\":01}", "id: invalid number at line 1 column 8", kSyntax},
        ErrorCase{"{\"id\":-}", "id: invalid number at line 1 column 8", kSyntax},
        ErrorCase{"{\"pages\":1e999}", "pages: number out of range at line 1 column 14", kSyntax},
        // Texts that are not UTF-8, after long ASCII runs, escapes or valid sequences.
        ErrorCase{"{\"name\":\"" + std::string(40, 'a') + "\xff" + "b\"}",
                  "name: invalid unicode code point at line 1 column 52", kSyntax},
        ErrorCase{"{\"name\":\"\\n" + std::string(70, 'a') + "\xc3\"}",
                  "name: invalid unicode code point at line 1 column 83", kSyntax},
        ErrorCase{"{\"name\":\"\\u00e9" + std::string(33, 'a') + "\xed\xa0\x80\"}",
                  "name: invalid unicode code point at line 1 column 52", kSyntax},
        ErrorCase{"{\"name\":\"a\xff\\n" + std::string(50, 'a') + "\"}",
                  "name: invalid unicode code point at line 1 column 64", kSyntax},
        ErrorCase{"{\"name\":\"" + std::string(64, 'a') + "\xc3\xa9" + std::string(64, 'a') + "\x80\"}",
                  "name: invalid unicode code point at line 1 column 141", kSyntax},
        // Values of unknown keys are validated while skipped, under the key's path.
        ErrorCase{"{\"x\":[1,2}", "x: expected `,` or `]` at line 1 column 10", kSyntax},
        ErrorCase{"{\"x\":{\"a\" 1}}", "x: expected `:` at line 1 column 11", kSyntax},
        ErrorCase{std::string("{\"x\":\"\\\0\"}", 10), "x: invalid escape at line 1 column 8", kSyntax},
        // Nothing nests deeper than 512 levels, wherever it is (the bracket of level 513 is named);
        // a failure met before that depth is reported first.
        ErrorCase{"{\"x\":" + std::string(200000, '['), "recursion limit exceeded at line 1 column 517", kSyntax},
        ErrorCase{"{\"name\":\"a\",\"junk\":" + nested_arrays(1000) + "}",
                  "recursion limit exceeded at line 1 column 531", kSyntax},
        ErrorCase{"{\"junk\":" + nested_arrays(100000) + ",\"name\":\"a\"}",
                  "recursion limit exceeded at line 1 column 520", kSyntax},
        ErrorCase{"{\"junk\":" + nested_objects(100000) + "}", "recursion limit exceeded at line 1 column 2564",
                  kSyntax},
        ErrorCase{"{\n\"x\":" + nested_arrays(600) + "}", "recursion limit exceeded at line 2 column 516", kSyntax},
        ErrorCase{nested_objects(100000), "recursion limit exceeded at line 1 column 2561", kSyntax},
        ErrorCase{"{\"name\":\"a\"} and then " + nested_arrays(600), "recursion limit exceeded at line 1 column 535",
                  kSyntax},
        ErrorCase{"{\"pages\":\"x\",\"junk\":" + nested_arrays(1000) + "}",
                  "pages: invalid type: string \"x\", expected i64 at line 1 column 12", kData},
        // A positional job has at most 16 values.
        ErrorCase{"[0,\"\",0,\"\",null,null,\"\",null,{\"url\":\"\"},0,null,{},null,\"\",\"\",false,1]",
                  "trailing characters at line 1 column 68", kSyntax},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4", kSyntax}));

// Every accepted-body case starts from this value and changes only the fields its body sets.
PrintJob default_job() { return PrintJob::defaults(); }

// The defaults are checked first, then seven bodies must all read as exactly those defaults: an
// empty object or array, surrounding whitespace, empty options in object or array form, explicit
// nulls for optional fields, and "Name", whose case differs from the field's, so it is skipped as
// an unknown key.
TEST(PrintJobRead, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  const PrintJob expected = default_job();
  EXPECT_EQ(expected.id, 0);
  EXPECT_EQ(expected.name, "Untitled Job");
  EXPECT_EQ(expected.status, "pending");
  EXPECT_EQ(expected.document, Document{});
  EXPECT_EQ(expected.document.mime_type, "");
  EXPECT_EQ(expected.options, PrintOptions{});
  for (const char* body : {"{}", "[]", " \n{ } ", "{\"options\":{}}", "{\"options\":[]}",
                           "{\"preset_id\":null,\"error\":null,\"via\":null}", "{\"Name\":\"x\"}"}) {
    auto job = PrintJob::from_json(body);
    // job.error() is reached only when has_value() is false, because gtest evaluates a streamed
    // message only on failure.
    ASSERT_TRUE(job.has_value()) << body << ": " << job.error().message;
    EXPECT_EQ(*job, expected) << body;
  }
}

// Each case pairs a body with the job it must read as; all cases go through one loop at the end.
TEST(PrintJobRead, FieldsAndForms) {
  struct Case {
    std::string body;
    PrintJob expected;
  };
  std::vector<Case> cases;
  {
    // A document object with only a url reads with mime_type "application/pdf", although
    // Document{} holds an empty one, so a read document does not take the struct's own default for
    // a missing mime_type.
    PrintJob j;
    j.document.url = "x";
    j.document.mime_type = "application/pdf";
    cases.push_back({"{\"document\":{\"url\":\"x\"}}", j});
  }
  {
    PrintJob j;
    // The object form and a three-element positional form read to the same document; an empty data
    // list reads as a present empty vector, not as absent.
    j.document = Document{"u", "p", std::vector<std::uint8_t>{}, "application/pdf"};
    cases.push_back({"{\"document\":{\"url\":\"u\",\"path\":\"p\",\"data\":[]}}", j});
    cases.push_back({"{\"document\":[\"u\",\"p\",[]]}", j});
  }
  {
    PrintJob j;
    // Keys may come in any order, and the data bytes are JSON numbers.
    j.document = Document{"u", "", std::vector<std::uint8_t>{37, 80, 68}, "image/png"};
    cases.push_back({"{\"document\":{\"mime_type\":\"image/png\",\"data\":[37,80,68],\"url\":\"u\"}}", j});
  }
  {
    PrintJob j;
    // A positional job fills fields in declaration order, here id and name, and the remaining
    // fields keep their defaults.
    j.id = 7;
    j.name = "x";
    cases.push_back({"[7,\"x\"]", j});
  }
  {
    PrintJob j;
    // Zero is inside the u32 range, so copies 0 is accepted, unlike -1 in the error table.
    j.options.copies = 0;
    cases.push_back({"{\"options\":{\"copies\":0}}", j});
  }
  {
    // A seven-value positional options array fills copies through quality and leaves scale at its
    // default; quality takes any string, and the unknown top-level key "x" is skipped.
    PrintJob j;
    j.options.copies = 3;
    j.options.collate = true;
    j.options.quality = "anything";
    cases.push_back({"{\"options\":[3,true,false,false,\"A4\",\"portrait\",\"anything\"],\"x\":1}", j});
  }
  {
    PrintJob j;
    j.name = "a";
    cases.push_back({"{\"name\":\"a\"} and then anything [", j});
    // The job's object and 511 levels below it: the deepest text accepted.
    cases.push_back({"{\"name\":\"a\",\"junk\":" + nested_arrays(511) + "}", j});
    cases.push_back({"{\"junk\":" + nested_objects(511) + ",\"name\":\"a\"}", j});
    cases.push_back({"{\"junk\":{\"name\":[1,{\"b\":\"c\"}],\"e\":-1.5e3},\"name\":\"a\"}", j});
    cases.push_back({"{\"na\\u006de\":\"a\"}", j});
  }
  {
    PrintJob j;
    j.name = "\xC3\xA9\xF0\x9F\x98\x80\n\"/";
    cases.push_back({"{\"name\":\"\\u00e9\\ud83d\\ude00\\n\\\"\\/\"}", j});
  }
  {
    // UTF-8 as it is, after long ASCII runs and escapes.
    PrintJob j;
    // Raw multibyte UTF-8 around long ASCII runs and an escape is kept byte for byte.
    j.name = std::string(40, 'a') + "\xC3\xA9" + std::string(40, 'b') + "\n\xF0\x9F\x98\x80" + std::string(33, 'c');
    cases.push_back({"{\"name\":\"" + std::string(40, 'a') + "\xC3\xA9" + std::string(40, 'b') + "\\n\xF0\x9F\x98\x80" +
                         std::string(33, 'c') + "\"}",
                     j});
  }
  {
    // Both ends of the i64 range are accepted, and "-0" reads as the integer 0.
    PrintJob j;
    j.id = -5;
    j.cloud_job_id = 9223372036854775807;
    j.new_record = true;
    // The literal 9223372036854775808 does not fit a signed 64-bit integer, so the minimum is
    // formed as max minus one.
    j.preset_id = -9223372036854775807 - 1;
    j.pages = 0;
    cases.push_back(
        {"{\"id\":-5,\"cloud_job_id\":9223372036854775807,\"new_record\":true,\"preset_id\":-9223372036854775808,"
         "\"pages\":-0}",
         j});
  }
  for (const Case& c : cases) {
    auto job = PrintJob::from_json(c.body);
    ASSERT_TRUE(job.has_value()) << c.body << ": " << job.error().message;
    EXPECT_EQ(*job, c.expected) << c.body;
  }
}

// Every field differs from its default, and the name holds a quote, a backslash, a newline and the
// control byte 0x01, so the writer's escaping is covered.
PrintJob full_job() {
  PrintJob j;
  j.id = 42;
  j.name = "Invoice \"Q3\"\\\n\x01";
  j.printer_id = -3;
  j.printer_name = "Zebra ZD420";
  j.preset_id = 5;
  j.preset_name = "Labels";
  j.status = "failed";
  j.error = "Error in Windows print job: x";
  j.document = Document{"https://example.com/a.pdf", "blob.pdf", std::vector<std::uint8_t>{37, 80, 68}, "application/pdf"};
  j.pages = 2;
  j.via = "api";
  j.options.copies = 4;
  j.options.duplex = true;
  j.options.scale = 75;
  j.cloud_job_id = 77;
  j.created_at = "2024-01-02T03:04:05.123+00:00";
  j.updated_at = "2024-01-02T03:04:06+00:00";
  j.new_record = true;
  return j;
}

TEST(PrintJobWrite, CompactTextWithEveryKeyInOrder) {
  EXPECT_EQ(full_job().to_json_text(),
            R"({"id":42,"name":"Invoice \"Q3\"\\\n\u0001","printer_id":-3,"printer_name":"Zebra ZD420",)"
            R"("preset_id":5,"preset_name":"Labels","status":"failed","error":"Error in Windows print job: x",)"
            R"("document":{"url":"https://example.com/a.pdf","path":"blob.pdf","data":[37,80,68],)"
            R"("mime_type":"application/pdf"},"pages":2,"via":"api","options":{"copies":4,"collate":false,)"
            R"("color":false,"duplex":true,"media_size":"A4","orientation":"portrait","quality":"normal",)"
            R"("scale":75},"cloud_job_id":77,"created_at":"2024-01-02T03:04:05.123+00:00",)"
            R"("updated_at":"2024-01-02T03:04:06+00:00","new_record":true})");
  // For the defaults, absent optionals and the absent document data are written as null, which
  // keeps absent data distinct from an empty list.
  EXPECT_EQ(PrintJob::defaults().to_json_text(),
            R"({"id":0,"name":"Untitled Job","printer_id":0,"printer_name":"","preset_id":null,)"
            R"("preset_name":null,"status":"pending","error":null,"document":{"url":"","path":"","data":null,)"
            R"("mime_type":""},"pages":0,"via":null,"options":{"copies":1,"collate":false,"color":false,)"
            R"("duplex":false,"media_size":"A4","orientation":"portrait","quality":"normal","scale":100},)"
            R"("cloud_job_id":null,"created_at":"","updated_at":"","new_record":false})");
}

// Writing and then reading must give an equal job; with_empty_data checks that [] comes back
// present and empty rather than null, and unicode covers multibyte names.
TEST(PrintJobWrite, ReadsBackAsTheSameJob) {
  PrintJob with_empty_data = full_job();
  with_empty_data.document.data = std::vector<std::uint8_t>{};
  PrintJob unicode;
  unicode.name = "\xE2\x82\xAC \xF0\x9F\x96\xA8";
  for (const PrintJob& job : {full_job(), PrintJob::defaults(), with_empty_data, unicode}) {
    auto back = PrintJob::from_json(job.to_json_text());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, job);
  }
}

// Printer objects keep declaration order with every key, and unset optionals are null;
// list_to_json gives one array element per record in input order and "[]" for an empty list.
TEST(RecordJson, PrinterAndPresetObjectsKeepDeclarationOrder) {
  Printer p;
  p.id = -1;
  p.name = "Office";
  p.state = "idle";
  p.media_supported = {"A4", "Letter"};
  p.location = "2nd floor";
  EXPECT_EQ(p.to_json().dump(),
            R"({"id":-1,"name":"Office","model":"","path":"","uri":"","device_uri":null,"state":"idle",)"
            R"("media_supported":["A4","Letter"],"shared":false,"is_default":false,"pseudo":false,)"
            R"("description":null,"location":"2nd floor","uuid":"","created_at":"","updated_at":""})");
  Printer q;
  q.name = "B";
  EXPECT_EQ(Printer::list_to_json({p, q}).size(), 2u);
  EXPECT_EQ(Printer::list_to_json({p, q})[1]["name"], "B");
  EXPECT_EQ(Printer::list_to_json({}).dump(), "[]");

  PrintPreset preset;
  preset.id = 3;
  preset.name = "Default";
  preset.printer = "Office";
  EXPECT_EQ(PrintPreset::list_to_json({preset}).dump(),
            R"([{"id":3,"name":"Default","description":null,"shared":false,"is_default":false,"printer":"Office",)"
            R"("options":{"copies":1,"collate":false,"color":false,"duplex":false,"media_size":"A4",)"
            R"("orientation":"portrait","quality":"normal","scale":100},"created_at":"","updated_at":""}])");
}

TEST(RecordJson, DocumentFromStoredPathConcatenates) {
  const Document d = Document::from_stored_path("C:\\x\\y.pdf", "application/pdf");
  EXPECT_EQ(d.url, "file://C:\\x\\y.pdf");
  EXPECT_EQ(d.path, "C:\\x\\y.pdf");
  EXPECT_EQ(d.mime_type, "application/pdf");
  EXPECT_FALSE(d.data.has_value());
}

// Unlike PrintJob, the six non-optional keys are required here; a missing optional key reads as
// absent even where the struct default is "Default", and unknown keys such as "theme" are skipped.
TEST(PreferencesJson, StoredFormReadsStrictly) {
  const std::string six =
      R"("language":"de","job_handling_mode":"silent","cloud_print":true,"auto_start":false,)"
      R"("auto_share":true,"pause_printing":false)";
  {
    auto p = Preferences::from_json("{" + six + "}");
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->language, "de");
    EXPECT_EQ(p->mode(), JobHandlingMode::Silent);
    EXPECT_TRUE(p->cloud_print);
    EXPECT_TRUE(p->auto_share);
    EXPECT_EQ(p->default_preset, std::nullopt);  // missing: absent, not "Default"
    EXPECT_EQ(p->default_printer, std::nullopt);
  }
  {
    auto p = Preferences::from_json("{" + six + R"(,"default_printer":"Office","theme":"dark"})");
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->default_printer, "Office");
  }
  struct Case {
    std::string text;
    std::string message;
  };
  // Positional form needs all 9 values ("[]" fails, while PrintJob accepts it); a repeated key, a
  // wrong root type, a wrong field type and deep nesting inside a skipped value all fail with
  // exact texts.
  const std::vector<Case> failures = {
      {R"({"language":"en"})", "missing field `job_handling_mode` at line 1 column 17"},
      {"{" + six + R"(,"language":"fr"})", "duplicate field `language` at line 1 column 135"},
      {"[]", "invalid length 0, expected struct Preferences with 9 elements at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct Preferences at line 1 column 1"},
      {R"({"cloud_print":"yes"})", "cloud_print: invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {R"({"theme":)" + nested_arrays(100000) + "}", "recursion limit exceeded at line 1 column 521"},
  };
  for (const Case& c : failures) {
    auto p = Preferences::from_json(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().message, c.message) << c.text;
  }
}

TEST(PreferencesJson, WrittenFormReadsBack) {
  Preferences p = Preferences::defaults();
  // The written defaults carry default_preset as "Default" and the two other optionals as null,
  // all nine keys in order.
  EXPECT_EQ(p.to_json_text(),
            R"({"language":"en","job_handling_mode":"confirm","cloud_print":false,"auto_start":false,)"
            R"("auto_share":false,"pause_printing":false,"default_preset":"Default","default_printer":null,)"
            R"("default_paper_size":null})");
  p.default_paper_size = "Letter";
  p.pause_printing = true;
  // The read-back works because every key is written, so default_preset is present and required
  // fields are never missing.
  auto back = Preferences::from_json(p.to_json_text());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace zembrit
