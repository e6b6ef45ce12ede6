// Scripts that try to break the runtime: termination caught by operations, broken error
// reporting, endless loops, promises that never settle, C++ exceptions in host tasks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/given_up_threads.h"
#include "script/runtime.h"
#include "script/scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace zembrit::script {
namespace {

using namespace std::chrono_literals;

// An operation that reads a property of its argument, as the record conversions do.
Extension reading_extension() {
  Extension ext;
  ext.name = "test";
  ext.ops.push_back(Op::sync("op_read", [](OpArgs& args) -> OpResult<> {
    v8::Local<v8::Value> value;
    if (!args[0]->IsObject() || !args[0].As<v8::Object>()->Get(args.context(), args.scope().string("x")).ToLocal(&value)) {
      return std::unexpected(OpError::type_error("cannot read x"));
    }
    return value;
  }));
  // Calls its argument and, when that fails, takes its time before it reports (as an operation
  // that cleans up or logs would) while the stop is still unwinding through its frame.
  ext.ops.push_back(Op::sync("op_call_slowly", [](OpArgs& args) -> OpResult<> {
    if (!args[0]->IsFunction()) return std::unexpected(OpError::type_error("not a function"));
    v8::Local<v8::Value> value;
    if (args[0].As<v8::Function>()->Call(args.context(), v8::Undefined(args.isolate()), 0, nullptr).ToLocal(&value)) {
      return value;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return std::unexpected(OpError::error("the call failed"));
  }));
  return ext;
}

std::unique_ptr<Runtime> make(RuntimeOptions options = {}) {
  options.extensions.push_back(reading_extension());
  options.extensions.back().scripts.push_back({"ext:test/ops.js", "globalThis.op_read = ops.op_read; globalThis.op_call_slowly = ops.op_call_slowly;"});
  auto runtime = Runtime::create(std::move(options));
  EXPECT_TRUE(runtime) << runtime.error().message;
  return std::move(*runtime);
}

Result<void> settle(Runtime& runtime, std::string source) {
  std::promise<Result<void>> done;
  auto future = done.get_future();
  runtime.start_settle([source](Scope& scope) { return scope.run_script("[native]", source); },
                       [&done](Result<void> outcome) { done.set_value(std::move(outcome)); });
  return future.get();
}

TEST(HostileScripts, ExitInsideAnOperationIsNotCaughtAsAnError) {
  auto runtime = make();
  // The getter exits; the operation's read fails while the isolate terminates. Nothing may turn
  // that into an error the catch block sees.
  auto ran = runtime->run_script("[native]",
                                 "try { op_read({ get x() { process.exit(5); } }); } catch (e) { globalThis.caught = true; for (;;) {} }");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "The script runtime stopped: a script called process.exit(5)");
  EXPECT_TRUE(runtime->stopped());
  runtime.reset();  // returns: nothing keeps running
}

TEST(HostileScripts, BrokenErrorReportingStillReportsAndTheRuntimeLivesOn) {
  struct Case {
    const char* name;
    const char* setup;
    const char* thrown;
  };
  const Case cases[] = {
      {"throwing prepareStackTrace", "Error.prepareStackTrace = () => { throw new Error('no'); };", "new Error('boom')"},
      {"throwing stack getter", "", "Object.defineProperty(new Error('boom'), 'stack', { get() { throw 1; } })"},
      {"revoked proxy", "", "(() => { const p = Proxy.revocable({}, {}); p.revoke(); return p.proxy; })()"},
      {"listeners removed", "process.removeAllListeners(); process.setUncaughtExceptionCaptureCallback(null);",
       "new Error('boom')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = make();
    ASSERT_TRUE(runtime->run_script("[native]", c.setup));
    ASSERT_TRUE(runtime->run_script("[native]", std::string("setTimeout(() => { throw ") + c.thrown + "; }, 1);"));
    auto loop = runtime->run_event_loop(5s);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message.rfind("Uncaught ", 0), 0u) << loop.error().message;
    EXPECT_FALSE(runtime->stopped());
    EXPECT_TRUE(runtime->run_script("[native]", "1"));
  }
}

// Waits at most `limit` for the call; nothing when it has not finished by then.
std::optional<Result<void>> settle_within(Runtime& runtime, std::string source, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  runtime.start_settle([source](Scope& scope) { return scope.run_script("[native]", source); },
                       [done](Result<void> outcome) { done->set_value(std::move(outcome)); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The busy limit is for script code: the runtime's own start, however slow, is not stopped by it.
TEST(HostileScripts, AStartSlowerThanTheBusyLimitIsNotStopped) {
  RuntimeOptions options;
  options.busy_limit = 5ms;
  options.extensions.push_back(reading_extension());
  auto runtime = Runtime::create(std::move(options));
  ASSERT_TRUE(runtime) << runtime.error().message;
  EXPECT_FALSE((*runtime)->stopped());
}

TEST(HostileScripts, BusyCodeIsStoppedAndTheWorkerLivesOn) {
  testing::LogCapture logs;
  RuntimeOptions options;
  options.busy_limit = 300ms;
  auto runtime = make(std::move(options));
  auto busy = settle(*runtime, "(async () => { for (;;) {} })()");
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("without returning to its event loop"), std::string::npos) << busy.error().message;
  // A busy timer while a hook-like call waits: the waiting call fails.
  auto waiting = settle(*runtime,
                        "new Promise((resolve) => { setTimeout(resolve, 60000); setTimeout(() => { for (;;) {} }, 1); })");
  EXPECT_FALSE(waiting);
  EXPECT_TRUE(settle(*runtime, "(async () => 1)()"));
  EXPECT_FALSE(runtime->stopped());
}

// A stop fails the calls that waited when it began, whatever kept the runtime busy, and only
// those: a call made right after the stopped one fails (see its text) or prints, never with the
// stop's text. Repeated, since the stopped call's end and the next call race.
TEST(HostileScripts, AStopFailsOnlyTheCallsWaitingWhenItBegan) {
  RuntimeOptions options;
  // The next call's own turn must fit in the limit on a starved core as well.
  options.busy_limit = 1000ms;
  options.stuck_limit = 2000ms;
  auto runtime = make(std::move(options));
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"spin", "(async () => { for (;;) {} })()"},
      {"Atomics.wait", "(async () => { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0); })()"},
      // The call's own promise has settled, but its result never gets through the endless ticks.
      {"nextTick", "(async () => { const again = () => process.nextTick(again); again(); })()"},
      // Two chains of ticks: whenever the stop lands, one is still queued.
      {"two nextTick chains", "(async () => { const again = () => process.nextTick(again); again(); again(); })()"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} in round {}", c.name, round));
      auto stopped = settle_within(*runtime, c.source, 30s);
      ASSERT_TRUE(stopped) << "the stopped call never failed";
      ASSERT_FALSE(*stopped);
      EXPECT_NE(stopped->error().message.find("without returning to its event loop"), std::string::npos)
          << stopped->error().message;
      auto next = settle_within(*runtime, "new Promise((resolve) => setTimeout(() => resolve(2), 30))", 30s);
      ASSERT_TRUE(next);
      EXPECT_TRUE(*next) << next->error().message;
    }
  }
  EXPECT_FALSE(runtime->stopped());
}

// A stop ends the stopped code for good: it stays in effect while the code unwinds, however long
// the host frames on its way take, and is lifted only once the thread is back in its loop. Many
// short stops in a row, through host frames and deep stacks, leave a runtime that works.
TEST(HostileScripts, AStopHoldsUntilTheStoppedCodeHasUnwound) {
  RuntimeOptions options;
  options.busy_limit = 20ms;
  options.stuck_limit = 20s;
  auto runtime = make(std::move(options));
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"host frame", "(async () => { try { op_call_slowly(() => { for (;;) {} }); } catch {} globalThis.ranOn = (globalThis.ranOn ?? 0) + 1; for (;;) {} })()"},
      {"deep stack", "(async () => { const down = (n) => (n ? down(n - 1) + 1 : (() => { for (;;) {} })()); down(3000); })()"},
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} in round {}", c.name, round));
      auto stopped = settle_within(*runtime, c.source, 60s);
      ASSERT_TRUE(stopped) << "the stopped call never failed";
      // Stopped by its own stop, or by what is left of the one before it.
      ASSERT_FALSE(*stopped);
    }
  }
  // The first calls may still meet the end of the last stop (see above): a few tries, each of
  // which fails at once if stopped code went on.
  std::optional<Result<void>> after;
  for (int attempt = 0; attempt < 3 && !(after && *after); ++attempt) {
    after = settle_within(
        *runtime, "(async () => { if (globalThis.ranOn) throw new Error(`stopped code ran on ${globalThis.ranOn} times`); })()",
        60s);
    ASSERT_TRUE(after);
    if (!*after) {
      ASSERT_EQ((*after).error().message.find("ran on"), std::string::npos) << (*after).error().message;
    }
  }
  EXPECT_TRUE(*after) << (*after).error().message;
  EXPECT_FALSE(runtime->stopped());
}

TEST(HostileScripts, CodeThatBlocksItsThreadIsStoppedOrItsRuntimeGivenUp) {
  testing::TempDir dir;
  const auto unanswered = dir / "unanswered";  // a pipe nobody writes to
  const auto unopened = dir / "unopened";      // a pipe nobody opens for writing
  ASSERT_EQ(::mkfifo(unanswered.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(unopened.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string source;
    bool lives_on;  // stopping the script ends the blocking call
  };
  const Case cases[] = {
      {"Atomics.wait", "(async () => { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0); })()", true},
      // The processes it waits for are ended: the call returns.
      {"execSync", "(async () => { process.getBuiltinModule('child_process').execSync('sleep 120'); })()", true},
      {"execSync of a pipeline",
       "(async () => { process.getBuiltinModule('child_process').execSync('sleep 120 | sleep 121'); })()", true},
      // A read that nobody answers is interrupted.
      {"read of a silent pipe",
       fmt::format("(async () => {{ const fs = process.getBuiltinModule('fs'); "
                   "fs.readSync(fs.openSync('{}', 'r+'), Buffer.alloc(1)); }})()",
                   unanswered.string()),
       true},
      // Opening a pipe for reading waits for a writer and is restarted after a signal.
      {"open of a pipe without writer",
       fmt::format("(async () => {{ process.getBuiltinModule('fs').openSync('{}', 'r'); }})()", unopened.string()),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    RuntimeOptions options;
    // Long enough for a starved core to load child_process before the script blocks: a stop that
    // came while the module still loads would end the call as plain busy code.
    options.busy_limit = 2s;
    // A call that the stop ends returns as soon as its processes are ended or its read is
    // interrupted, which a starved core may take seconds to get to: only the call that nothing
    // ends waits out the stuck limit.
    options.stuck_limit = c.lives_on ? std::chrono::milliseconds(30s) : 300ms;
    auto runtime = make(std::move(options));
    auto blocked = settle_within(*runtime, c.source, 60s);
    if (!blocked) {
      ADD_FAILURE() << "the blocked call never failed";
      (void)runtime.release();  // its thread stays blocked
      continue;
    }
    ASSERT_FALSE(*blocked);
    if (c.lives_on) {
      EXPECT_NE(blocked->error().message.find("without returning to its event loop"), std::string::npos)
          << blocked->error().message;
      EXPECT_FALSE(runtime->stopped());
      EXPECT_TRUE(settle(*runtime, "(async () => 1)()"));
    } else {
      ASSERT_TRUE(runtime->stopped());
      EXPECT_EQ(*runtime->stop_reason(),
                "The script runtime stopped: a script blocked its thread for 2300 ms and did not return when it was "
                "stopped");
      EXPECT_EQ(blocked->error().message, *runtime->stop_reason());
      auto later = runtime->run_script("[native]", "1");
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().message, *runtime->stop_reason());
      EXPECT_TRUE(logs.contains(log::Level::Error, "did not return when it was stopped")) << logs.text();
      runtime.reset();  // returns at once: the blocked thread is let go
      // A writer lets the thread go on; it ends by itself.
      const int writer = ::open(unopened.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      EXPECT_TRUE(logs.wait_for("A script runtime thread that had been given up has ended")) << logs.text();
      ::close(writer);
    }
  }
}

// Threads given up while blocked keep what they hold: past a fixed number of them no runtime
// starts (with a clear reason) until one of them ends.
TEST(HostileScripts, RuntimesGivenUpAreBoundedUntilTheirThreadsEnd) {
  testing::TempDir dir;
  const auto unopened = dir / "unopened";
  ASSERT_EQ(::mkfifo(unopened.c_str(), 0600), 0);
  testing::LogCapture logs;
  const std::string source =
      fmt::format("(async () => {{ process.getBuiltinModule('fs').openSync('{}', 'r'); }})()", unopened.string());
  const std::uint64_t ended_before = given_up_threads::ended();
  for (int i = 0; i < 4; ++i) {
    RuntimeOptions options;
    options.busy_limit = 200ms;
    options.stuck_limit = 200ms;
    auto runtime = make(std::move(options));
    auto blocked = settle_within(*runtime, source, 30s);
    ASSERT_TRUE(blocked);
    ASSERT_TRUE(runtime->stopped());
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "(4 such threads now; no new script runtime starts while there are 4)"))
      << logs.text();
  auto refused = Runtime::create({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The script runtime cannot start: 4 earlier script runtimes are still blocked by scripts that did not "
            "return when they were stopped");
  // One writer lets every blocked open go on.
  const int writer = ::open(unopened.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(logs.wait_for("has ended (0 still blocked)")) << logs.text();
  ::close(writer);
  // Each end is counted, for those who wait to start a runtime again.
  EXPECT_EQ(given_up_threads::ended(), ended_before + 4);
  EXPECT_TRUE(Runtime::create({}));
}

TEST(HostileScripts, TheSettleLimitHoldsWhileTheThreadIsBlocked) {
  testing::TempDir dir;
  const auto marker = dir / "woke";
  RuntimeOptions options;
  options.busy_limit = 0ms;
  options.settle_limit = 200ms;
  auto runtime = make(std::move(options));
  auto blocked = settle_within(*runtime,
                               fmt::format("(async () => {{ Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 3000); "
                                           "process.getBuiltinModule('fs').writeFileSync(\"{}\", ''); }})()",
                                           marker.string()),
                               30s);
  ASSERT_TRUE(blocked);
  ASSERT_FALSE(*blocked);
  EXPECT_NE(blocked->error().message.find("did not settle within 0.2 s"), std::string::npos) << blocked->error().message;
  // The call failed while the script was still blocked.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(HostileScripts, APromiseThatNeverSettlesFailsAfterTheLimitButTimersAreNoError) {
  RuntimeOptions options;
  options.settle_limit = 200ms;
  auto runtime = make(std::move(options));
  ASSERT_TRUE(runtime->run_script("[native]", "setInterval(() => {}, 20);"));
  auto never = settle(*runtime, "new Promise(() => {})");
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().message.find("did not settle within 0.2 s"), std::string::npos) << never.error().message;
  EXPECT_TRUE(settle(*runtime, "new Promise((resolve) => setTimeout(resolve, 30))"));
}

TEST(HostileScripts, ACppExceptionInAPostedTaskIsAnError) {
  auto runtime = make();
  auto thrown = runtime->call([](Scope&) -> Result<int> { throw std::runtime_error("broken"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "Internal error: broken");
  EXPECT_TRUE(runtime->run_script("[native]", "1"));
}

TEST(HostileScripts, LoneSurrogatesBecomeReplacementCharacters) {
  auto runtime = make();
  auto text = runtime->call([](Scope& scope) -> Result<std::string> {
    return scope.to_utf8(ZEMBRIT_TRY(scope.run_script("[native]", "'a\\ud800b\\ud83d\\ude00'")));
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80");
}

TEST(HostileScripts, ReallyExitStopsTheRuntimeAsAFailure) {
  auto runtime = make();
  auto ran = runtime->run_script("[native]", "process.reallyExit(9); globalThis.after = 1;");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "The script runtime stopped: a script called process.exit(9)");
}

TEST(HostileScripts, NamespacesWithValuesAreRefusedNotDropped) {
  testing::TempDir dir;
  struct Case {
    const char* file;
    const char* source;
    bool refused;
  };
  const Case cases[] = {
      {"values.ts", "namespace Shapes.Round { export const pi = 3; }\nexport default 1;\n", true},
      {"exported.ts", "export namespace Tools { export function f() {} }\n", true},
      {"types.ts", "namespace Types { export type T = number; export interface I { a: T } }\nexport default 1;\n", false},
      {"ambient.ts", "declare namespace Env { const version: string; }\nexport default 1;\n", false},
      {"word.ts", "const namespace = 1; const module = { namespace };\nexport default module;\n", false},
  };
  RuntimeOptions options;
  options.main_module = "file://" + dir.path().string() + "/";
  auto runtime = make(std::move(options));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::write_file(dir / c.file, c.source);
    auto loaded = runtime->evaluate_module(std::string("./") + c.file);
    if (c.refused) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message.rfind("Failed to transpile TypeScript: namespace ", 0), 0u) << loaded.error().message;
    } else {
      EXPECT_TRUE(loaded) << loaded.error().message;
    }
  }
}

}  // namespace
}  // namespace zembrit::script
