// Records to script values and back, in a real runtime.

#include "script/record_values.h"

#include <gtest/gtest.h>

#include "script/runtime.h"
#include "script/scope.h"

namespace zembrit::script {
namespace {

// One runtime serves every test in the suite. It is created once before the first test and deleted
// after the last, so whatever a test leaves in the global object, such as `v` from check, is still
// there in the next test.
class RecordValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime) << runtime.error().message;
    // The unique_ptr gives up ownership here, and the raw pointer owns the runtime until
    // TearDownTestSuite deletes it. A failed create stops at the ASSERT above and leaves runtime_
    // null.
    runtime_ = std::move(*runtime).release();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  // Converts the value of a script expression with `read`.
  template <class T>
  static Result<T> read(const std::string& expression,
                        Result<T> (*read)(v8::Local<v8::Context>, v8::Local<v8::Value>)) {
    // The expression is wrapped in parentheses so that an object literal such as `{copies: 0}` is
    // evaluated as an object instead of being parsed as a block. The converter then receives the
    // value on the runtime thread, in the scope's context.
    return runtime_->call([&](Scope& scope) -> Result<T> {
      return read(scope.context(), ZEMBRIT_TRY(scope.run_script("[test]", "(" + expression + ")")));
    });
  }

  // Puts the script form of `record` into the global `v`, then evaluates `check` as text.
  template <class R>
  static std::string check(const R& record, const std::string& check) {
    // The conversion and the check script run in the same call on the runtime thread, so the
    // script reads the value that was just written to `v`.
    auto out = runtime_->call([&](Scope& scope) -> Result<std::string> {
      auto global = scope.context()->Global();
      // Set returns Nothing when setting the property throws. The check then reports that failure
      // instead of running against an earlier `v`.
      if (global->Set(scope.context(), scope.string("v"), to_value(scope.context(), record)).IsNothing()) {
        return fail("cannot set v");
      }
      return scope.to_utf8(ZEMBRIT_TRY(scope.run_script("[test]", check)));
    });
    // A failure comes back as text starting with "error: ", so the EXPECT_EQ that compares it
    // prints the message instead of aborting the test.
    return out ? *out : "error: " + out.error().message;
  }

  static Runtime* runtime_;
};

Runtime* RecordValues::runtime_ = nullptr;

TEST_F(RecordValues, PrintOptionsNumbersBooleansAndTexts) {
  struct Case {
    const char* value;
    std::uint32_t copies;
    bool collate;
    std::string media_size;
  };
  // Every case is checked against the defaults (copies 1, collate false, media_size "A4", scale
  // 100, portrait). A missing or undefined field keeps its default. Only a real boolean sets
  // collate: the text 'true' and the number 1 leave it false. Copies accepts both numbers and
  // BigInts from 0 to 4294967295. A String object counts as a string, an array counts as an
  // object, and a field inherited from a prototype is read like an own field.
  const Case cases[] = {
      {"{copies: 0}", 0, false, "A4"},
      {"{copies: -0}", 0, false, "A4"},
      {"{copies: 4294967295}", 4294967295u, false, "A4"},
      {"{copies: 5n}", 5, false, "A4"},
      {"{copies: 4294967295n}", 4294967295u, false, "A4"},
      {"{collate: 'true'}", 1, false, "A4"},
      {"{collate: 1}", 1, false, "A4"},
      {"{collate: true}", 1, true, "A4"},
      {"[]", 1, false, "A4"},
      {"{dry_run: true, copies: undefined}", 1, false, "A4"},
      {"Object.create({copies: 7})", 7, false, "A4"},
      {"{media_size: new String('Letter')}", 1, false, "Letter"},
      {"{media_size: 'Ä5 ✓'}", 1, false, "Ä5 ✓"},
  };
  for (const auto& c : cases) {
    auto options = read(c.value, print_options_from_value);
    ASSERT_TRUE(options) << c.value << ": " << options.error().message;
    EXPECT_EQ(options->copies, c.copies) << c.value;
    EXPECT_EQ(options->collate, c.collate) << c.value;
    EXPECT_EQ(options->media_size, c.media_size) << c.value;
    EXPECT_EQ(options->scale, 100u) << c.value;
    EXPECT_EQ(options->orientation, "portrait") << c.value;
  }

  struct Bad {
    const char* value;
    const char* message;
  };
  // Each error names its field in backticks. Rejected values print as the script would print them:
  // 1e10 as 10000000000, and the BigInt 2n ** 64n + 5n in full with no wrapping. A getter that
  // throws is reported with the thrown error's text after "Failed to read".
  const Bad bad[] = {
      {"{copies: '2'}", "invalid type for `copies`: expected integer, got string"},
      // A count of copies is never rounded or clamped into one.
      {"{copies: -1}", "invalid value for `copies`: -1, expected an integer from 0 to 4294967295"},
      {"{copies: 1.9}", "invalid value for `copies`: 1.9, expected an integer from 0 to 4294967295"},
      {"{copies: 1e10}", "invalid value for `copies`: 10000000000, expected an integer from 0 to 4294967295"},
      {"{copies: 4294967296}", "invalid value for `copies`: 4294967296, expected an integer from 0 to 4294967295"},
      {"{copies: Infinity}", "invalid value for `copies`: Infinity, expected an integer from 0 to 4294967295"},
      {"{copies: NaN}", "invalid value for `copies`: NaN, expected an integer from 0 to 4294967295"},
      {"{copies: 2n ** 64n + 5n}",
       "invalid value for `copies`: 18446744073709551621, expected an integer from 0 to 4294967295"},
      {"{copies: -1n}", "invalid value for `copies`: -1, expected an integer from 0 to 4294967295"},
      {"{media_size: null}", "invalid type for `media_size`: expected string, got null"},
      {"{scale: {}}", "invalid type for `scale`: expected integer, got object"},
      {"null", "invalid type: expected object, got null"},
      {"'A4'", "invalid type: expected object, got string"},
      {"{get copies() { throw new Error('getter') }}", "Failed to read `copies`: Error: getter"},
  };
  for (const auto& b : bad) {
    auto options = read(b.value, print_options_from_value);
    ASSERT_FALSE(options) << b.value;
    EXPECT_EQ(options.error().message, b.message) << b.value;
  }
}

TEST_F(RecordValues, DocumentsAndTheirBytes) {
  // Only url is required. With nothing else, the path is empty, data is absent rather than empty,
  // and the MIME type defaults to application/pdf.
  auto minimal = read("{url: 'file:///a.pdf'}", document_from_value);
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(minimal->path, "");
  EXPECT_FALSE(minimal->data.has_value());
  EXPECT_EQ(minimal->mime_type, "application/pdf");

  // Byte elements are never refused for their range. Numbers are clamped and truncated: 256
  // becomes 255, -1 becomes 0, 3.7 becomes 3 and NaN becomes 0. BigInts keep their low eight bits,
  // so 257n becomes 1.
  auto bytes = read("{url: 'u', data: [256, -1, 3.7, 1n, 257n, NaN], path: 'p', mime_type: 'image/png'}", document_from_value);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes->data, (std::vector<std::uint8_t>{255, 0, 3, 1, 1, 0}));
  EXPECT_EQ(bytes->path, "p");
  EXPECT_EQ(bytes->mime_type, "image/png");
  // An empty array gives data that is present but empty, while a null data field leaves it absent,
  // so the two cases stay distinguishable.
  auto empty = read("{url: 'u', data: []}", document_from_value);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, std::vector<std::uint8_t>{});
  auto absent = read("{url: 'u', data: null}", document_from_value);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->data.has_value());

  struct Bad {
    const char* value;
    const char* message;
  };
  // For `{mime_type: null, url: undefined}`, the type error on mime_type is reported rather than
  // the missing url. A typed array is refused as "not an array". An element error names its index,
  // as in `data[1]`.
  const Bad bad[] = {
      {"{path: 'x'}", "missing field `url`"},
      {"{path: 5}", "invalid type for `path`: expected string, got number"},
      {"{mime_type: null, url: undefined}", "invalid type for `mime_type`: expected string, got null"},
      {"{url: undefined}", "missing field `url`"},
      {"{url: 'u', data: new Uint8Array([1])}", "invalid type for `data`: expected array, got object"},
      {"{url: 'u', data: 'abc'}", "invalid type for `data`: expected array, got string"},
      {"{url: 'u', data: [1, 'a']}", "invalid type for `data[1]`: expected integer, got string"},
  };
  for (const auto& b : bad) {
    auto document = read(b.value, document_from_value);
    ASSERT_FALSE(document) << b.value;
    EXPECT_EQ(document.error().message, b.message) << b.value;
  }
}

// Values nested 100,000 deep (built in a loop, as a script can) are read only as far as the
// records go: a wrong kind is refused where it is met, an ignored member is never walked.
TEST_F(RecordValues, DeeplyNestedValuesAreNeverWalked) {
  const std::string arrays = "(() => { let v = 1; for (let i = 0; i < 100000; ++i) v = [v]; return v; })()";
  const std::string objects = "(() => { let v = 1; for (let i = 0; i < 100000; ++i) v = {a: v}; return v; })()";
  for (const std::string& deep : {arrays, objects}) {
    // Neither `extra` on the job nor `more` on the options is a known field, so both are skipped.
    // The read can succeed only if neither deep value is walked.
    auto job = read("{name: 'n', extra: " + deep + ", options: {copies: 2, more: " + deep + "}}", print_job_from_value);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->name, "n");
    EXPECT_EQ(job->options.copies, 2u);
    auto named = read("{name: " + deep + "}", print_job_from_value);
    ASSERT_FALSE(named);
    // The deep value is refused at its top level. starts_with is used because the rest of the
    // message names the kind found, which is array in one pass and object in the other.
    EXPECT_TRUE(named.error().message.starts_with("invalid type for `name`: expected string")) << named.error().message;
  }
  // The outer array is accepted as data. Its first element, the next array down, is refused at
  // index 0 without descending any further.
  auto bytes = read("{url: 'u', data: " + arrays + "}", document_from_value);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "invalid type for `data[0]`: expected integer, got array");
}

TEST_F(RecordValues, PrintJobsIntegersOptionalsAndNestedRecords) {
  auto empty = read("{}", print_job_from_value);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, PrintJob::defaults()) << "missing fields take the defaults, the document is all empty";

  struct Case {
    const char* value;
    std::int64_t id;
  };
  // Unlike copies, integer fields are never refused for their range. Numbers are truncated toward
  // zero and saturate: -7.9 becomes -7, 1e300 becomes INT64_MAX and NaN becomes 0. BigInts keep
  // their low 64 bits as a signed value, so 2n ** 63n wraps to INT64_MIN and 2n ** 64n + 42n
  // becomes 42.
  const Case ids[] = {
      {"{id: 2 ** 53}", 9007199254740992},
      {"{id: -7.9}", -7},
      {"{id: 1e300}", INT64_MAX},
      {"{id: -Infinity}", INT64_MIN},
      {"{id: NaN}", 0},
      {"{id: 2n ** 63n}", INT64_MIN},
      {"{id: 2n ** 64n + 42n}", 42},
      {"{id: -5n}", -5},
  };
  for (const auto& c : ids) {
    auto job = read(c.value, print_job_from_value);
    ASSERT_TRUE(job) << c.value << ": " << job.error().message;
    EXPECT_EQ(job->id, c.id) << c.value;
  }

  // preset_id: null and error: undefined both end as empty optionals. cloud_job_id is read from a
  // BigInt. The nested document and options fill in their own defaults (MIME type, media size).
  // The number 1 leaves new_record false.
  auto full = read(R"({id: 3, name: 'Label', printer_id: 9, printer_name: 'Zebra', preset_id: null,
      preset_name: 'Fast', status: 'queued', error: undefined, document: {url: 'https://x/a.pdf'},
      pages: 2, via: 'api', options: {copies: 2}, cloud_job_id: 77n, created_at: 'c', updated_at: 'u',
      new_record: 1})",
                   print_job_from_value);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->name, "Label");
  EXPECT_FALSE(full->preset_id.has_value());
  EXPECT_EQ(full->preset_name, "Fast");
  EXPECT_FALSE(full->error.has_value());
  EXPECT_EQ(full->document.url, "https://x/a.pdf");
  EXPECT_EQ(full->document.mime_type, "application/pdf");
  EXPECT_EQ(full->options.copies, 2u);
  EXPECT_EQ(full->options.media_size, "A4");
  EXPECT_EQ(full->cloud_job_id, 77);
  EXPECT_FALSE(full->new_record);

  struct Bad {
    const char* value;
    const char* message;
  };
  // Errors inside nested records carry the path to the field, such as `options.copies` or
  // `document.data[0]`. A missing url is the exception: it is reported as `url` alone.
  const Bad bad[] = {
      {"{name: null}", "invalid type for `name`: expected string, got null"},
      {"{id: '1'}", "invalid type for `id`: expected integer, got string"},
      {"{preset_id: true}", "invalid type for `preset_id`: expected integer, got boolean"},
      {"{document: null}", "invalid type for `document`: expected object, got null"},
      {"{document: {path: 'x'}}", "missing field `url`"},
      {"{options: 5}", "invalid type for `options`: expected object, got number"},
      {"{options: {copies: 'x'}}", "invalid type for `options.copies`: expected integer, got string"},
      {"{options: {copies: 2.7}}",
       "invalid value for `options.copies`: 2.7, expected an integer from 0 to 4294967295"},
      {"{document: {url: 'u', data: [[]]}}", "invalid type for `document.data[0]`: expected integer, got array"},
      {"undefined", "invalid type: expected object, got undefined"},
  };
  for (const auto& b : bad) {
    auto job = read(b.value, print_job_from_value);
    ASSERT_FALSE(job) << b.value;
    EXPECT_EQ(job.error().message, b.message) << b.value;
  }
}

TEST_F(RecordValues, RecordsBecomePrototypeFreeObjectsInFieldOrder) {
  PrintJob job;
  job.id = 9007199254740992;  // 2^53
  job.printer_id = 9007199254740991;
  job.pages = -9007199254740992;
  job.cloud_job_id = 12;
  job.via = "ipp";
  job.document.data = std::vector<std::uint8_t>{37, 80, 68};
  // printer_id is 2^53 - 1, the largest safe integer, so it stays a number. id (2^53) and pages
  // (-2^53) come out as BigInts. cloud_job_id 12 stays a number, and the empty preset_id joins as
  // empty text.
  EXPECT_EQ(check(job, "[typeof v.id, v.id, typeof v.printer_id, typeof v.pages, v.preset_id, v.cloud_job_id, v.via].join()"),
            "bigint,9007199254740992,number,bigint,,12,ipp");
  EXPECT_EQ(check(job, "Object.keys(v).join()"),
            "id,name,printer_id,printer_name,preset_id,preset_name,status,error,document,pages,via,options,"
            "cloud_job_id,created_at,updated_at,new_record");
  // Both prototypes join as empty text because they are null. With no Object.prototype in the
  // chain, `'hasOwnProperty' in` is false.
  EXPECT_EQ(check(job, "[Object.getPrototypeOf(v), Object.getPrototypeOf(v.document), 'hasOwnProperty' in v.options].join()"),
            ",,false");
  EXPECT_EQ(check(job, "[v.preset_id === null, v.error === null, Array.isArray(v.document.data), v.document.data.join('-')].join()"),
            "true,true,true,37-80-68");
  EXPECT_EQ(check(job.options, "Object.keys(v).join()"), "copies,collate,color,duplex,media_size,orientation,quality,scale");
  // A default Document writes absent data as null and its MIME type as an empty string. Reading,
  // by contrast, fills in application/pdf.
  EXPECT_EQ(check(Document{}, "JSON.stringify(v)"), R"({"url":"","path":"","data":null,"mime_type":""})");

  Printer printer;
  printer.name = "Office";
  printer.media_supported = {"A4", "Letter"};
  printer.description = "2nd floor";
  // A vector becomes a real array of converted records. Each Printer object has 16 keys, and
  // string lists become arrays.
  EXPECT_EQ(check(std::vector<Printer>{printer, printer},
                  "[Array.isArray(v), v.length, Object.keys(v[0]).length, v[1].media_supported.join('/'), v[0].device_uri, v[0].description].join()"),
            "true,2,16,A4/Letter,,2nd floor");
  EXPECT_EQ(check(OAuthToken{}, "JSON.stringify(v)"), R"({"token":"","token_type":"bearer"})");

  // What goes out comes back unchanged.
  PrintJob round;
  round.id = 5;
  round.name = "Round";
  round.preset_id = 4;
  round.error = "bad";
  round.document = Document{"file:///a", "a", std::vector<std::uint8_t>{1, 2}, "image/png"};
  round.options.copies = 3;
  round.options.duplex = true;
  round.new_record = true;
  // The conversion out and back happens inside one call, so the V8 value never leaves the runtime
  // thread. The result is then compared with PrintJob's operator==.
  auto back = runtime_->call([&](Scope& scope) -> Result<PrintJob> {
    return print_job_from_value(scope.context(), to_value(scope.context(), round));
  });
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, round);
}

}  // namespace
}  // namespace zembrit::script
