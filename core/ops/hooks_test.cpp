// Hook script loading and hook calls through a real worker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "context/context.h"
#include "ops/worker.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "types/url.h"

namespace zembrit {
namespace {

namespace asio = boost::asio;

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::make_test_context(home.path());
    ASSERT_TRUE(made) << made.error().message;
    context = *made;
    scripts = home / "scripts";
    std::filesystem::create_directories(scripts);
    root_url = url::from_file_path(scripts)->as_str();
    if (root_url.back() != '/') root_url += '/';
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return result.get();
  }

  // Creates the worker, fills its state and loads index.ts (written from `script` unless empty).
  std::set<std::string> load(std::string_view script) {
    if (!script.empty()) testing::write_file(scripts / "index.ts", script);
    auto created = reactor::create_worker(root_url);
    EXPECT_TRUE(created) << created.error().message;
    worker = *created;
    ops::fill_state(*worker->try_lock().value(), context);
    auto loaded = run(ops::load_handler(worker, root_url));
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded.value_or(std::set<std::string>{});
  }

  Result<> call(std::string_view event, std::optional<std::string> extra = std::nullopt) {
    PrintJob job;
    job.id = 7;
    job.name = "Report";
    return run(ops::call_hook(job, worker, event, std::move(extra)));
  }

  testing::TempDir home;
  std::shared_ptr<AppContext> context;
  std::filesystem::path scripts;
  std::string root_url;
  asio::io_context io;
  ops::SharedWorker worker;
};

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
  ASSERT_TRUE(call("error", "it failed"));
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

}  // namespace
}  // namespace zembrit
