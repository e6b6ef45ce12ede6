#pragma once
// Tests of the script worker: a real worker whose script deps are the pieces of a test engine in
// a temporary folder, driven from the test thread's io_context (the job thread's stand-in).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ops/worker.h"
#include "script/runtime.h"
#include "script/scope.h"
#include "script/v8_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/job_deps.h"
#include "tests/support/test_engine.h"
#include "types/url.h"

namespace zembrit::testing {

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripts = home / "scripts";
    std::filesystem::create_directories(scripts);
    root_url = url::from_file_path(scripts)->as_str();
    if (root_url.back() != '/') root_url += '/';
  }

  // Runs a coroutine on the test's io_context until it is done.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return result.get();
  }

  // Creates the worker with its four slots filled (the engine's pieces, the service at
  // `endpoint`) and loads index.ts (written from `script`
  // unless that is empty).
  std::set<std::string> load(std::string_view script, ops::WorkerLimits limits = {}) {
    if (!script.empty()) write_file(scripts / "index.ts", script);
    auto created = reactor::create_worker(root_url, limits);
    EXPECT_TRUE(created) << created.error().message;
    worker = *created;
    ops::fill_state(*worker->try_lock().value(), script_deps(engine, endpoint));
    auto loaded = run(ops::load_handler(worker, root_url));
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded.value_or(std::set<std::string>{});
  }

  Result<> call(std::string_view event, std::optional<std::string> extra = std::nullopt, PrintJob job = {}) {
    return run(ops::call_hook(job, worker, event, std::move(extra)));
  }

  // Evaluates a script whose value (a promise, or any value) settles to something JSON can
  // write, and returns that JSON text.
  Result<std::string> json_of(std::string_view source) {
    auto guard = worker->try_lock();
    EXPECT_TRUE(guard);
    std::string script = fmt::format("(async () => {{ globalThis.__result = JSON.stringify(await (async () => {{ {} }})()); }})()", source);
    auto op = (*guard)->await_script(std::move(script));
    ZEMBRIT_TRY(run(std::move(op)));
    return (*guard)->runtime().call([](script::Scope& scope) -> Result<std::string> {
      return scope.to_utf8(ZEMBRIT_TRY(scope.run_script("[native]", "globalThis.__result")));
    });
  }

  TempDir home;
  TestEngine engine{home.path()};
  // The cloud service the scripts see, as at start-up unless a test sets it before load().
  std::string endpoint{kWebServiceEndpoint};
  std::filesystem::path scripts;
  std::string root_url;
  boost::asio::io_context io;
  ops::SharedWorker worker;
};

}  // namespace zembrit::testing
