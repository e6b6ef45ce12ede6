// Hook script loading and hook calls through a real worker.
#include <gtest/gtest.h>

#include "ops/worker_fixture_test_util.h"
#include "tests/support/log_capture.h"

namespace zembrit {
namespace {

using HookTest = testing::WorkerTest;

TEST_F(HookTest, CapabilitiesAreTheFunctionValuedProperties) {
  testing::LogCapture logs;
  auto capabilities = load(
      "export default { created(job: any) {}, note: 3, async error(job: any, text: string) {} };\n");
  EXPECT_EQ(capabilities, (std::set<std::string>{"created", "error"}));
  EXPECT_TRUE(logs.contains("Capabilities: {\"created\", \"error\"}")) << logs.text();
}

TEST_F(HookTest, HookSeesJobEventAndExtra) {
  load(
      "export default { async error(this: string, job: any, text: string) {\n"
      "  zembrit.info(`${this}|${job.id}|${job.name}|${text}|${Object.keys(job).join(',')}`);\n"
      "} };\n");
  testing::LogCapture logs;
  PrintJob job;
  job.id = 7;
  job.name = "Report";
  ASSERT_TRUE(call("error", "it failed", job));
  EXPECT_TRUE(logs.contains("error|7|Report|it failed|id,name,printer_id,printer_name,preset_id,preset_name,status,"
                            "error,document,pages,via,options,cloud_job_id,created_at,updated_at,new_record"))
      << logs.text();
}

TEST_F(HookTest, NoScriptMakesEveryHookAQuietSuccess) {
  testing::LogCapture logs;
  EXPECT_TRUE(load("").empty());
  EXPECT_TRUE(logs.contains("skipped due to not found.")) << logs.text();
  EXPECT_TRUE(call("error", "boom"));
}

TEST_F(HookTest, ThrowingHookFailsTheCallAndLaterCallsStillRun) {
  load("let n = 0;\nexport default { async created() { n++; if (n === 1) throw new Error('first'); zembrit.info('call ' + n); } };\n");
  auto first = call("created");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message.find("Uncaught (in promise) Error: first"), std::string::npos) << first.error().message;
  testing::LogCapture logs;
  EXPECT_TRUE(call("created"));
  EXPECT_TRUE(logs.contains("call 2"));
}

TEST_F(HookTest, PendingTimersDoNotKeepAHookCallFromReturning) {
  load("setInterval(() => {}, 1500);\nexport default { async created() { await new Promise((r) => setTimeout(r, 5)); } };\n");
  EXPECT_TRUE(call("created"));
  EXPECT_TRUE(call("created"));
}

TEST_F(HookTest, ARejectionLeftUnhandledFailsTheHookCall) {
  struct Case {
    const char* name;
    const char* hook;
    bool fails;
  };
  const Case cases[] = {
      {"plain hook", "created() { Promise.reject(new Error('lost')); }", true},
      {"async hook", "async created() { Promise.reject(new Error('lost')); }", true},
      {"after an await", "async created() { await new Promise((r) => setTimeout(r, 1)); Promise.reject(new Error('lost')); }", true},
      {"in a nested promise", "async created() { new Promise(() => { throw new Error('lost'); }); }", true},
      {"handled", "async created() { Promise.reject(new Error('kept')).catch(() => {}); }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(std::string("export default { ") + c.hook + " };\n");
    auto outcome = call("created");
    if (c.fails) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message.rfind("Uncaught (in promise) Error: lost", 0), 0u) << outcome.error().message;
    } else {
      EXPECT_TRUE(outcome) << outcome.error().message;
    }
    // The next call is not blamed for the earlier rejection.
    load("export default { async created() {} };\n");
    EXPECT_TRUE(call("created"));
  }
}

TEST_F(HookTest, DocumentBytesReachTheHooksAsAListUnlessTheScriptHeapCannotHoldThem) {
  load(
      "export default { async prepare(job: any) {\n"
      "  const data = job.document.data;\n"
      "  zembrit.info(`keys ${Object.keys(job.document).join(',')}`);\n"
      "  zembrit.info(`data ${Array.isArray(data) ? data.length + ':' + data.slice(0, 4).join(',') + ':' + data.at(-1) : String(data)}`);\n"
      "} };\n",
      ops::WorkerLimits{.hook_data_limit = 1000});
  PrintJob job;
  job.id = 41;
  job.document = Document{"data:,x", "", std::vector<std::uint8_t>{0, 7, 128, 255}, "text/plain"};
  {
    testing::LogCapture logs;
    ASSERT_TRUE(call("prepare", std::nullopt, job));
    EXPECT_TRUE(logs.contains("keys url,path,data,mime_type")) << logs.text();
    EXPECT_TRUE(logs.contains("data 4:0,7,128,255:255")) << logs.text();
  }
  {
    job.document.data = std::vector<std::uint8_t>(1000, 9);
    testing::LogCapture logs;
    ASSERT_TRUE(call("prepare", std::nullopt, job));
    EXPECT_TRUE(logs.contains("data 1000:9,9,9,9:9")) << logs.text();
  }
  {
    job.document.data = std::vector<std::uint8_t>(1001, 9);
    testing::LogCapture logs;
    ASSERT_TRUE(call("prepare", std::nullopt, job));
    ASSERT_TRUE(call("prepare", std::nullopt, job));
    EXPECT_TRUE(logs.contains("keys url,path,mime_type")) << logs.text();
    EXPECT_TRUE(logs.contains("data undefined")) << logs.text();
    // One warning for the job, however many hooks it meets.
    std::size_t warnings = 0;
    for (const auto& line : logs.records()) {
      if (line.level == log::Level::Warn &&
          line.message == "The document of print job 41 has 1001 bytes, more than the 1000 bytes that the script heap "
                          "can hold as a list: the hooks get the job without its data") {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, 1u) << logs.text();
  }
}

TEST_F(HookTest, AStoredDocumentTooLargeForTheScriptHeapIsReadWithoutItsData) {
  load(
      "export default { async prepare(job: any) {\n"
      "  const doc = zembrit.get_document(job.id);\n"
      "  zembrit.info(`stored ${Object.keys(doc).join(',')} ${doc.url}`);\n"
      "} };\n");
  PrintJob job;
  job.id = 43;
  {
    std::lock_guard lock(engine.documents->mutex);
    engine.documents->map[43] = Document{"file:///big.bin", "", std::vector<std::uint8_t>(std::size_t{40} << 20, 1), ""};
  }
  testing::LogCapture logs;
  ASSERT_TRUE(call("prepare", std::nullopt, job));
  EXPECT_TRUE(logs.contains("stored url,path,mime_type file:///big.bin")) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Document 43 has 41943040 bytes, more than the ")) << logs.text();
}

TEST_F(HookTest, RunningOutOfScriptHeapFailsTheCallAndStopsOnlyThatWorker) {
  // Filling the heap takes long on a starved core: the busy limit must not come first.
  ops::WorkerLimits limits;
  limits.busy_limit = std::chrono::minutes(10);
  load("export default { async prepare() { const keep = []; for (;;) keep.push(new Array(1e6).fill(1.5)); } };\n",
       limits);
  auto outcome = call("prepare");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The script runtime stopped: out of memory");
  EXPECT_EQ(worker->try_lock().value()->stopped(), "The script runtime stopped: out of memory");
  // A fresh worker works in the same process.
  load("export default { async prepare() {} };\n");
  EXPECT_TRUE(call("prepare"));
}

}  // namespace
}  // namespace zembrit
