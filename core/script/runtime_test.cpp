// The runtime layer in a real Node environment: operations, state, errors, event loop, streams,
// process.exit.

#include "script/runtime.h"
#include "script/scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace zembrit::script {
namespace {

using namespace std::chrono_literals;

// Shared through the runtime's StateStore. The count is atomic because op_echo increments it on
// the runtime thread while the test thread reads it.
struct Counter {
  std::atomic<int> value = 0;
};

// A test extension: a sync op that echoes and counts, one that fails, and async ops settled from
// a thread of their own.
Extension test_extension() {
  Extension ext;
  ext.name = "test";
  // Bumps the Counter only when one was put into the state store. It returns "echo:" plus the
  // first argument's text, so a non-string or missing argument yields "echo:".
  ext.ops.push_back(Op::sync("op_echo", [](OpArgs& args) -> OpResult<> {
    if (auto counter = args.state().get<std::shared_ptr<Counter>>()) ++(*counter)->value;
    return args.scope().string("echo:" + args.text(0));
  }));
  // A first argument of "type" becomes a TypeError in script. Anything else, including no argument
  // (empty text), becomes a plain Error.
  ext.ops.push_back(Op::sync("op_fail", [](OpArgs& args) -> OpResult<> {
    if (args.text(0) == "type") return std::unexpected(OpError::type_error("bad argument"));
    return std::unexpected(OpError::error("it failed"));
  }));
  // The type check runs before any thread starts. A non-string argument therefore throws
  // synchronously at the call instead of rejecting the promise, which the async test expects as
  // "sync TypeError".
  ext.ops.push_back(Op::async("op_later", [](OpArgs& args, Completion done) -> OpResult<void> {
    if (args.size() > 0 && !args[0]->IsString()) return std::unexpected(OpError::type_error("expected a string"));
    std::string text = args.text(0);
    // The thread holds its own copy of `done` and settles it about 20 ms later, off the runtime
    // thread. resolve gets a function that builds the value from a Scope rather than a ready V8
    // value.
    std::thread([done, text] {
      std::this_thread::sleep_for(20ms);
      if (text == "reject") {
        done.reject("rejected later");
      } else {
        done.resolve([text](Scope& scope) -> v8::Local<v8::Value> { return scope.string("later:" + text); });
      }
    }).detach();
    return {};
  }));
  // Succeeds but never settles its Completion, so script sees the rejection "The operation ended
  // without a result".
  ext.ops.push_back(Op::async("op_dropped", [](OpArgs&, Completion) -> OpResult<void> { return {}; }));
  // Runs while the runtime starts. It publishes the extension's `ops` as a global so test scripts
  // can reach them, and `extensionRan` proves extension scripts ran.
  ext.scripts.push_back({"ext:test/setup.js", "globalThis.testOps = ops; globalThis.extensionRan = true;"});
  return ext;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. On failure it
// returns nullptr, and every caller checks with ASSERT_TRUE.
std::unique_ptr<Runtime> make_runtime() {
  RuntimeOptions options;
  options.extensions.push_back(test_extension());
  auto runtime = Runtime::create(std::move(options));
  EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().message);
  return runtime ? std::move(*runtime) : nullptr;
}

// Reads a global as text.
std::string global_text(Runtime& runtime, const std::string& expression) {
  // Converts to text inside the call, since a Scope and its V8 values are valid only there. A
  // failure comes back as "error: ..." text, so a comparison shows the message.
  auto value = runtime.call([&](Scope& scope) -> Result<std::string> {
    return scope.to_utf8(ZEMBRIT_TRY(scope.run_script("[test]", expression)));
  });
  return value ? *value : "error: " + value.error().message;
}

TEST(ScriptRuntime, SyncOpsReturnValuesAndThrowTheirErrors) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  auto counter = std::make_shared<Counter>();
  runtime->state().put(counter);

  EXPECT_EQ(global_text(*runtime, "extensionRan"), "true");
  EXPECT_EQ(global_text(*runtime, "testOps.op_echo('hi')"), "echo:hi");
  EXPECT_EQ(global_text(*runtime, "testOps.op_echo(42)"), "echo:") << "a non-string argument is the empty text";
  // Only the two op_echo calls count; extensionRan and the op_fail calls never touch the Counter.
  EXPECT_EQ(counter->value.load(), 2);
  EXPECT_EQ(global_text(*runtime, "try { testOps.op_fail('type') } catch (e) { `${e instanceof TypeError} ${e.message}` }"),
            "true bad argument");
  EXPECT_EQ(global_text(*runtime, "try { testOps.op_fail() } catch (e) { `${e.constructor.name} ${e.message}` }"),
            "Error it failed");
  // The operations object has a null prototype, and op_echo is not reachable as a global name.
  EXPECT_EQ(global_text(*runtime, "Object.getPrototypeOf(testOps) === null && typeof op_echo"), "undefined")
      << "the operations are not globals";
}

TEST(ScriptRuntime, AsyncOpSettledFromAnotherThread) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->run_script("[native]", R"(
    globalThis.out = [];
    (async () => {
      out.push(await testOps.op_later('a'));
      try { await testOps.op_later('reject'); } catch (e) { out.push(e.message); }
      try { testOps.op_later(5); } catch (e) { out.push('sync ' + e.name); }
      try { await testOps.op_dropped(); } catch (e) { out.push(e.message); }
    })();
  )"));
  ASSERT_TRUE(runtime->run_event_loop(testing::kPatience)) << "pending operations keep the loop busy until they settle";
  // The async function awaits each step in turn, so the parts appear in script order.
  EXPECT_EQ(global_text(*runtime, "out.join('|')"),
            "later:a|rejected later|sync TypeError|The operation ended without a result");
}

TEST(ScriptRuntime, UncaughtErrorsAreTheErrorOfTheNextRun) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  struct Case {
    const char* script;
    const char* starts_with;
  };
  // Each case leaves an error that no script handles: rejected promises, a throwing timer, and a
  // failed property read.
  const Case cases[] = {
      {"(async () => { throw new Error('hook failed') })()", "Uncaught (in promise) Error: hook failed"},
      {"setTimeout(() => { throw new TypeError('in a timer') }, 1)", "Uncaught TypeError: in a timer"},
      {"Promise.reject(42)", "Uncaught (in promise) 42"},
      {"globalThis.handler = undefined; (async () => handler['error']())()", "Uncaught (in promise) TypeError: Cannot read"},
  };
  // Each run of the event loop returns the uncaught error raised during it as its own failure.
  for (const auto& c : cases) {
    ASSERT_TRUE(runtime->run_script("[native]", c.script)) << c.script;
    auto run = runtime->run_event_loop(testing::kPatience);
    ASSERT_FALSE(run) << c.script;
    EXPECT_TRUE(run.error().message.starts_with(c.starts_with)) << run.error().message;
  }
  EXPECT_TRUE(runtime->run_event_loop(testing::kPatience)) << "an error is reported once; the runtime goes on";

  // A synchronous throw fails run_script itself, not a later run_event_loop.
  auto thrown = runtime->run_script("[native]", "throw new RangeError('at once')");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().message.starts_with("Uncaught RangeError: at once")) << thrown.error().message;
  auto syntax = runtime->run_script("[native]", "let = = 1");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message.starts_with("Uncaught SyntaxError")) << syntax.error().message;
}

TEST(ScriptRuntime, EventLoopRunsTimersUntilIdleAndCanBeBounded) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->run_script("[native]", "globalThis.ticks = 0; setTimeout(() => ticks++, 30); setTimeout(() => ticks++, 60);"));
  ASSERT_TRUE(runtime->run_event_loop(testing::kPatience));
  EXPECT_EQ(global_text(*runtime, "ticks"), "2");

  // The interval never ends, so a bounded run cannot go idle and fails with the time limit in its
  // message.
  ASSERT_TRUE(runtime->run_script("[native]", "globalThis.timer = setInterval(() => ticks++, 5);"));
  auto bounded = runtime->run_event_loop(100ms);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message, "The script runtime still had work after 100 ms");
  // How many ticks fit in the 100 ms depends on the machine's load; they go on between calls.
  EXPECT_TRUE(testing::eventually([&] { return std::stoi(global_text(*runtime, "ticks")) > 3; }))
      << "timers run on the runtime's own thread";
  // Once the interval is cleared nothing keeps the loop busy, and an unbounded run succeeds.
  ASSERT_TRUE(runtime->run_script("[native]", "clearInterval(timer)"));
  EXPECT_TRUE(runtime->run_event_loop(testing::kPatience));
}

TEST(ScriptRuntime, AwaitScriptWaitsForItsPromiseOnly) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // A repeating timer keeps the loop busy for good; the script's own promise still settles.
  ASSERT_TRUE(runtime->run_script("[native]", "globalThis.timer = setInterval(() => {}, 5);"));
  // await_script returns once this script's promise settles, though the interval still keeps the
  // loop busy.
  EXPECT_TRUE(runtime->await_script("[native]", "(async () => { globalThis.got = await testOps.op_later('x'); })()"));
  EXPECT_EQ(global_text(*runtime, "got"), "later:x");

  auto rejected = runtime->await_script("[native]", "(async () => { throw new Error('hook threw'); })()");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message.starts_with("Uncaught (in promise) Error: hook threw")) << rejected.error().message;
  EXPECT_TRUE(runtime->await_script("[native]", "42")) << "a plain value counts as settled";
  auto thrown = runtime->await_script("[native]", "throw new Error('sync')");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().message.starts_with("Uncaught Error: sync"));

  ASSERT_TRUE(runtime->run_script("[native]", "clearInterval(timer)"));
  EXPECT_TRUE(runtime->run_event_loop(testing::kPatience)) << "the handled rejection is not reported again";
  // With the loop idle and the promise never settling, the wait ends with the "still pending"
  // message, not a timeout.
  auto never = runtime->await_script("[native]", "new Promise(() => {})");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "Promise resolution is still pending but the event loop has already resolved.");
}

TEST(ScriptRuntime, StandardStreamsGoToTheNullDevice) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // Redirect the host's own stdout/stderr into a file to see whether anything leaks.
  testing::TempDir dir;
  auto capture = (dir / "out.txt").string();
  // Flushes buffered host output first so it does not land in the capture file.
  fflush(stdout);
  fflush(stderr);
  // Keeps the original descriptors so they can be restored after the capture.
  int saved_out = dup(1), saved_err = dup(2);
  FILE* file = fopen(capture.c_str(), "w");
  ASSERT_NE(file, nullptr);
  dup2(fileno(file), 1);
  dup2(fileno(file), 2);
  auto result = runtime->run_script("[native]", R"(
    console.log('to stdout'); console.error('to stderr');
    process.stdout.write('raw out\n'); process.stderr.write('raw err\n');
    globalThis.wrote = process.stdout.write('x') && !process.stdout.isTTY;
  )");
  // Runs the loop while still redirected, so stream writes that complete asynchronously are
  // captured too.
  auto loop = runtime->run_event_loop(testing::kPatience);
  // Flushes before restoring so nothing buffered during the capture is written later to the real
  // stdout.
  fflush(stdout);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  fclose(file);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(loop) << loop.error().message;
  // An empty file means no script output reached the host's descriptors 1 and 2.
  EXPECT_EQ(testing::read_file(capture), "");
  EXPECT_EQ(global_text(*runtime, "wrote"), "true");
  // The redirection leaves built-in modules, fetch and Web Crypto available.
  EXPECT_EQ(global_text(*runtime, "typeof process.getBuiltinModule('node:fs').readFileSync"), "function");
  EXPECT_EQ(global_text(*runtime, "[typeof fetch, crypto.randomUUID().length, typeof crypto.subtle.digest].join()"),
            "function,36,function");
}

// The runtime's standard streams are the descriptors it is given: the console and
// process.stdout/stderr write to them, in order.
TEST(ScriptRuntime, ConsoleAndProcessStreamsWriteToTheGivenDescriptors) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  RuntimeOptions options;
  // Script stdout and stderr become the write ends of the two pipes.
  options.stdio = {-1, out[1], err[1]};
  auto runtime = Runtime::create(std::move(options));
  ASSERT_TRUE(runtime) << runtime.error().message;
  ASSERT_TRUE((*runtime)->run_script("[native]", R"(
    console.log('log %d', 1); process.stdout.write('raw\n'); console.info({ a: 1 });
    console.error('error'); process.stderr.write('raw err\n'); console.warn('warn');
  )"));
  runtime->reset();  // closes the write ends
  // read returns 0 only after every write end is closed, which is why reset comes first.
  auto drain = [](int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  };
  // The expected text shows console and raw writes arrive in call order, with console.info
  // formatting the object.
  EXPECT_EQ(drain(out[0]), "log 1\nraw\n{ a: 1 }\n");
  EXPECT_EQ(drain(err[0]), "error\nraw err\nwarn\n");
}

TEST(ScriptRuntime, WritingToAClosedPipeFailsTheWriteNotTheHost) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // The child closes its stdin and then lives for 0.3 s. The 1 MiB write at 100 ms meets a closed
  // pipe, and EPIPE must reach the stream's error handler instead of stopping the host.
  ASSERT_TRUE(runtime->run_script("[native]", R"(
    globalThis.pipeError = 'none';
    const child = process.getBuiltinModule('child_process').spawn('sh', ['-c', 'exec 0<&-; sleep 0.3']);
    child.stdin.on('error', (e) => { pipeError = e.code; });
    setTimeout(() => child.stdin.write('x'.repeat(1 << 20)), 100);
  )"));
  ASSERT_TRUE(runtime->run_event_loop(testing::kPatience));
  EXPECT_EQ(global_text(*runtime, "pipeError"), "EPIPE");
}

TEST(ScriptRuntime, AFailingExtensionScriptFailsTheStart) {
  RuntimeOptions options;
  Extension ext;
  ext.name = "broken";
  ext.scripts.push_back({"ext:broken/a.js", "globalThis.first = 1;"});
  // The first script runs, then the second throws. The start fails with the failing script's name
  // and its exception text.
  ext.scripts.push_back({"ext:broken/b.js", "throw new Error('no start')"});
  options.extensions.push_back(ext);
  auto runtime = Runtime::create(std::move(options));
  ASSERT_FALSE(runtime);
  EXPECT_TRUE(runtime.error().message.starts_with("Failed to run ext:broken/b.js: Uncaught Error: no start"))
      << runtime.error().message;
}

TEST(ScriptRuntime, ProcessExitStopsTheRuntimeNotTheHost) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  // The statement after process.exit never runs, and the message carries the exit code.
  auto exited = runtime->run_script("[native]", "process.exit(3); globalThis.after = true;");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message, "The script runtime stopped: a script called process.exit(3)");
  // Every later call fails with the same stop message.
  auto later = runtime->run_script("[native]", "1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, exited.error().message);
  EXPECT_TRUE(runtime->stopped());
  EXPECT_FALSE(runtime->run_event_loop(1s));
  EXPECT_FALSE(runtime->evaluate_module("builtin:builtin.ts"));
}

TEST(ScriptRuntime, DestroyingTheRuntimeEndsARunningScript) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  auto counter = std::make_shared<Counter>();
  runtime->state().put(counter);
  // The op call tells this thread that the endless loop has begun.
  ASSERT_TRUE(runtime->run_script("[native]", "setTimeout(() => { testOps.op_echo(''); for (;;) {} }, 0)"));
  ASSERT_TRUE(testing::eventually([&] { return counter->value.load() > 0; }));
  // Exactly one call shows that the timer fired once and its loop never came back to run anything
  // else.
  ASSERT_EQ(counter->value.load(), 1);
  // Ending the loop is what lets the destructor return: a runtime that waited for the script to
  // end by itself would hang here (and the test with it).
  runtime.reset();
}

}  // namespace
}  // namespace zembrit::script
