// The module loader against fixture script trees in a temporary folder, in a real runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "js/sources.h"
#include "script/runtime.h"
#include "script/scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace zembrit::script {
namespace {

using namespace std::chrono_literals;
using testing::write_file;

std::string file_url(const std::filesystem::path& path) { return "file://" + path.generic_string(); }

// Each test gets its own temporary folder and a fresh runtime whose main module is that folder, so
// specifiers such as "./index.ts" resolve to files written by the test.
class ScriptLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOptions options;
    options.main_module = file_url(dir_.path()) + "/";
    auto runtime = Runtime::create(std::move(options));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // runtime_.
    ASSERT_TRUE(runtime) << runtime.error().message;
    runtime_ = std::move(*runtime);
  }

  // Runs the expression as a classic script on the runtime and returns its value as UTF-8 text; a
  // failure comes back as "error: " plus the message, so EXPECT_EQ shows it in place of the
  // expected value.
  std::string eval(const std::string& expression) {
    auto value = runtime_->call([&](Scope& scope) -> Result<std::string> {
      return scope.to_utf8(ZEMBRIT_TRY(scope.run_script("[test]", expression)));
    });
    return value ? *value : "error: " + value.error().message;
  }

  // Imports `specifier` from a classic script the way hook loading does and returns what the
  // import gave: "ok" or the error's name and message.
  std::string dynamic_import(const std::string& specifier) {
    // outcome is reset first so a value left by an earlier import is never read; the import's
    // promise only settles once the event loop runs below.
    auto started = runtime_->run_script("[native]", "globalThis.outcome = undefined; import('" + specifier +
                                                         "').then(() => { outcome = 'ok' }, (e) => { outcome = e.name + ': ' + e.message })");
    if (!started) return "error: " + started.error().message;
    // The then handlers that set outcome run inside this loop; a loop that fails or passes 10 s is
    // reported with the "loop error: " prefix.
    auto loop = runtime_->run_event_loop(10s);
    if (!loop) return "loop error: " + loop.error().message;
    // Reads the global back: "ok", or the rejection's name and message, or undefined if neither
    // handler ran.
    return eval("outcome");
  }

  // Declared before runtime_, so members are destroyed in reverse order and the runtime is torn
  // down before the folder it reads from is removed.
  testing::TempDir dir_;
  std::unique_ptr<Runtime> runtime_;
};

// One graph mixing TypeScript, TSX, .mts, JSON, a file with an unknown extension, one with no
// extension, a type-only import and top-level await.
TEST_F(ScriptLoader, TypeScriptGraphWithJsonCssAndTopLevelAwait) {
  write_file(dir_ / "index.ts", R"(
import { double, type Shape } from "./lib/math.ts";
import data from "./data.json";
import "./side.css";
import App from "./view.tsx";
import "./plain";
import { three } from "./typed.mts";
const shape: Shape = { size: 21 };
await new Promise((resolve) => setTimeout(resolve, 10));
globalThis.result = [double(shape.size), data.name, globalThis.sideRan, App(), import.meta.url.endsWith("/index.ts"),
                     globalThis.plainRan, three].join(",");
export default { created(job: unknown) { return job; }, note: 3 };
)");
  write_file(dir_ / "lib/math.ts", R"(
export interface Shape { size: number }
// keep this comment
export function double(value: number): number { return value * 2; }
)");
  write_file(dir_ / "data.json", R"({"name": "from json"})");
  // Unknown extensions are loaded as JavaScript, which is why this .css file can set a global.
  write_file(dir_ / "side.css", "globalThis.sideRan = 'css as js';");
  write_file(dir_ / "plain", "globalThis.plainRan = 'plain as js';");
  write_file(dir_ / "typed.mts", "export const three: number = 3;");
  // The JSX <b /> compiles to a React.createElement call, so this local React object is what App
  // uses and App() returns "<b>".
  write_file(dir_ / "view.tsx", R"(
const React = { createElement: (tag: string) => `<${tag}>` };
export default function App(): string { return <b /> as unknown as string; }
)");

  // Created before the import so the loader's debug and trace lines during evaluation are
  // captured.
  testing::LogCapture logs;
  ASSERT_TRUE(runtime_->evaluate_module("./index.ts"));
  // Traced: double(21) gives 42, the JSON name, both side-effect globals, App() gives "<b>", the
  // meta URL check gives true, and typed.mts exports 3.
  EXPECT_EQ(eval("result"), "42,from json,css as js,<b>,true,plain as js,3");

  auto math = (dir_ / "lib/math.ts").string();
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Processing TypeScript file: " + math)) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Transpiling: " + math));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Processing Tsx file: "));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Unknown extension for: \"" + (dir_ / "side.css").string() + "\""));
  EXPECT_FALSE(logs.contains("Processing Json")) << "JSON is loaded as read";
  EXPECT_FALSE(logs.contains("Processing Mts")) << ".mts is transpiled without the Processing line";
  EXPECT_TRUE(logs.contains("Transpiling: " + (dir_ / "typed.mts").string()));
  EXPECT_TRUE(logs.contains("Unknown extension for: \"" + (dir_ / "plain").string() + "\""));
  EXPECT_TRUE(logs.contains(log::Level::Trace, "Resolving module: ./lib/math.ts (referrer: " + file_url(dir_ / "index.ts") + ")"));

  // The same module is not evaluated twice: the graph is kept for the runtime's life.
  ASSERT_TRUE(runtime_->run_script("[native]", "globalThis.result = 'changed'"));
  // The full file URL names the same module as "./index.ts" did; result keeps 'changed', so the
  // module body did not run again.
  ASSERT_TRUE(runtime_->evaluate_module(file_url(dir_ / "index.ts")));
  EXPECT_EQ(eval("result"), "changed");
}

// load_module returns the processed source without evaluating it, so the transpiler output can be
// inspected directly.
TEST_F(ScriptLoader, TranspiledSourceKeepsCommentsAndEmbedsTheSourceMap) {
  const std::string source = "// leading comment\nconst n: number = 1; /* inline */\nexport default n;\n";
  write_file(dir_ / "a.ts", source);
  auto loaded = runtime_->load_module(file_url(dir_ / "a.ts"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->kind, ModuleSource::Kind::JavaScript);
  // The type annotation is stripped while both comments stay in place.
  EXPECT_NE(loaded->text.find("// leading comment\nconst n = 1; /* inline */"), std::string::npos) << loaded->text;
  const std::string marker = "\n//# sourceMappingURL=data:application/json;base64,";
  auto at = loaded->text.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Decode the map inside the runtime and check that it carries the TypeScript text.
  auto map = eval("JSON.parse(Buffer.from('" + loaded->text.substr(at + marker.size()) +
                  "', 'base64').toString()).sourcesContent[0]");
  EXPECT_EQ(map, source);

  write_file(dir_ / "b.json", "[1, 2]");
  // JSON is handed over as read, with its own kind and no transpiling.
  auto json = runtime_->load_module(file_url(dir_ / "b.json"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->kind, ModuleSource::Kind::Json);
  EXPECT_EQ(json->text, "[1, 2]");
}

TEST_F(ScriptLoader, FailuresCarryTheLoaderTexts) {
  write_file(dir_ / "broken.ts", "export const x: number = ;\n");
  write_file(dir_ / "throws.ts", "globalThis.before = 'ran'; throw new Error('module failed');\n");
  write_file(dir_ / "imports_remote.ts", "import 'https://example.com/mod.ts';\nglobalThis.remoteRan = true;\n");
  // The bytes 0xff and 0xfe are not valid UTF-8, which gives the encoding error below.
  write_file(dir_ / "bad.js", std::string("export const s = '\xff\xfe';\n"));

  struct Case {
    std::string specifier;
    std::string outcome;
  };
  // Outcomes are checked as prefixes, so trailing details such as parse positions or file paths
  // after a text do not matter.
  const Case cases[] = {
      {"https://example.com/x.js", "TypeError: Unsupported URL scheme: https://example.com/x.js"},
      {"data:text/javascript,globalThis.x=1", "TypeError: Unsupported URL scheme: data:text/javascript,globalThis.x=1"},
      {"node:fs", "TypeError: Unsupported URL scheme: node:fs"},
      {"ext:zembrit/src/js/runtime.js", "TypeError: Unsupported URL scheme: ext:zembrit/src/js/runtime.js"},
      {"builtin:nothing.ts", "NotFound: Memory module not found: nothing.ts"},
      {"builtin:dir/sub/other.js", "NotFound: Memory module not found: other.js"},
      {"file://server/share/x.ts", "TypeError: Invalid file path: file://server/share/x.ts"},
      {file_url(dir_ / "broken.ts"), "InvalidData: Failed to parse TypeScript: "},
      {file_url(dir_ / "throws.ts"), "Error: module failed"},
      {file_url(dir_ / "imports_remote.ts"), "TypeError: Unsupported URL scheme: https://example.com/mod.ts"},
      {file_url(dir_ / "missing.ts"), "Error: ENOENT: no such file or directory"},
      {file_url(dir_ / "bad.js"), "TypeError: The encoded data was not valid for encoding utf-8"},
  };
  for (const auto& c : cases) {
    // gtest evaluates the streamed message only when the check fails, so the second import runs
    // only to show what a failing specifier gave.
    EXPECT_TRUE(dynamic_import(c.specifier).starts_with(c.outcome)) << c.specifier << " gave " << dynamic_import(c.specifier);
  }
  // imports_remote.ts failed while its import was resolved, so its body never ran; throws.ts did
  // run up to its throw, as before shows.
  EXPECT_EQ(eval("typeof remoteRan"), "undefined") << "nothing of a graph with a failed import runs";
  EXPECT_EQ(eval("before"), "ran");

  // From the host, evaluate_module reports loader texts as they are and thrown errors as uncaught.
  auto remote = runtime_->evaluate_module("https://example.com/x.js");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message, "Unsupported URL scheme: https://example.com/x.js");
  auto broken = runtime_->evaluate_module("./broken.ts");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to parse TypeScript: Unexpected token")) << broken.error().message;
  auto thrown = runtime_->evaluate_module("./throws.ts");
  ASSERT_FALSE(thrown);
  // A module that throws at evaluation is reported as uncaught, unlike load and parse failures.
  EXPECT_TRUE(thrown.error().message.starts_with("Uncaught Error: module failed")) << thrown.error().message;
  // A bare name is refused at resolution, before anything is loaded.
  auto bare = runtime_->resolve_module("lodash", "file:///x/index.ts");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "Relative import path \"lodash\" not prefixed with / or ./ or ../ from \"file:///x/index.ts\"");
}

TEST_F(ScriptLoader, MemoryAndNpmSpecifiers) {
  testing::LogCapture logs;
  EXPECT_EQ(dynamic_import("builtin:builtin.ts"), "ok");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loading module from memory: builtin.ts")) << logs.text();
  // The cloud client is served too; it runs against the global API object, which this bare
  // runtime lacks.
  EXPECT_EQ(dynamic_import("builtin:vorediv.js"), "ReferenceError: zembrit is not defined");
  EXPECT_EQ(dynamic_import("builtin:///builtin.ts"), "ok") << "the resolved form loads too";

  auto resolved = runtime_->resolve_module("builtin:builtin.ts", "[native]");
  ASSERT_TRUE(resolved);
  // The short "builtin:" form resolves to the form with three slashes, which also loads (see the
  // line above).
  EXPECT_EQ(*resolved, "builtin:///builtin.ts");

  auto cwd = file_url(std::filesystem::current_path());
  struct Case {
    const char* specifier;
    std::string url;
  };
  // For "npm:" the version after @ is dropped and the package's index.js under the current
  // directory is used; "../b.tsx" climbs from /base to the root, and an https URL resolves as is
  // even though loading one is refused.
  const Case cases[] = {
      {"npm:left-pad@1.3.0", cwd + "/node_modules/left-pad/index.js"},
      {"npm:left-pad", cwd + "/node_modules/left-pad/index.js"},
      {"npm:@scope/pkg", cwd + "/node_modules/index.js"},
      {"./lib/a.ts", "file:///base/lib/a.ts"},
      {"../b.tsx", "file:///b.tsx"},
      {"/c.json", "file:///c.json"},
      {"https://example.com/d.js", "https://example.com/d.js"},
  };
  for (const auto& c : cases) {
    auto url = runtime_->resolve_module(c.specifier, "file:///base/index.ts");
    ASSERT_TRUE(url) << c.specifier << ": " << url.error().message;
    EXPECT_EQ(*url, c.url) << c.specifier;
  }
  // import.meta.resolve goes through the same rules.
  write_file(dir_ / "meta.mjs", "globalThis.metaResolved = import.meta.resolve('npm:x@2');");
  ASSERT_TRUE(runtime_->evaluate_module("./meta.mjs"));
  // import.meta.resolve maps "npm:x@2" exactly as resolve_module does.
  EXPECT_EQ(eval("metaResolved"), cwd + "/node_modules/x/index.js");
}

// "npm:" names a package under the current directory at the time of the import, also when the
// host has changed directory since the runtime started; the package's index.js runs.
TEST_F(ScriptLoader, NpmPackagesComeFromTheCurrentDirectory) {
  // Results are captured first and checked only after the working directory is restored, because a
  // failed ASSERT returns from the test and would leave the process in another or a deleted
  // directory.
  const auto before = std::filesystem::current_path();
  // Resolving once before the directory changes shows that the current directory is read at each
  // import, not kept from the first one.
  ASSERT_TRUE(runtime_->resolve_module("npm:warmup", "file:///base/index.ts"));
  write_file(dir_ / "node_modules/greet/index.js", "export const greeting = 'hello from npm';\n");
  // The version range is ignored; only the package name picks the folder.
  write_file(dir_ / "uses_npm.ts", "import { greeting } from 'npm:greet@^2.0.0';\nglobalThis.npmGreeting = greeting;\n");
  std::filesystem::current_path(dir_.path());
  auto resolved = runtime_->resolve_module("npm:greet@2", "file:///base/index.ts");
  auto evaluated = runtime_->evaluate_module("./uses_npm.ts");
  // A working directory that no longer exists cannot be read.
  std::filesystem::create_directory(dir_ / "gone");
  std::filesystem::current_path(dir_ / "gone");
  // Removing the directory the process is in makes the next read of the working directory fail
  // with "No such file".
  std::filesystem::remove(dir_ / "gone");
  auto no_cwd = runtime_->resolve_module("npm:greet", "file:///base/index.ts");
  std::filesystem::current_path(before);
  ASSERT_FALSE(no_cwd);
  EXPECT_TRUE(no_cwd.error().message.starts_with("Unable to get current working directory: No such file"))
      << no_cwd.error().message;
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(*resolved, file_url(dir_ / "node_modules/greet/index.js"));
  ASSERT_TRUE(evaluated) << evaluated.error().message;
  EXPECT_EQ(eval("npmGreeting"), "hello from npm");
}

TEST_F(ScriptLoader, MemoryModulesCanBeReplaced) {
  RuntimeOptions options;
  // The given map takes the place of the memory modules: builtin.ts is replaced and vorediv.js is
  // no longer found.
  options.memory_modules = std::map<std::string, std::string>{{"builtin.ts", "globalThis.builtinText = 'mine';"}};
  auto runtime = Runtime::create(std::move(options));
  ASSERT_TRUE(runtime) << runtime.error().message;
  ASSERT_TRUE((*runtime)->evaluate_module("builtin:builtin.ts"));
  auto value = (*runtime)->call([](Scope& scope) -> Result<std::string> {
    return scope.to_utf8(scope.run_script("[test]", "builtinText").value());
  });
  EXPECT_EQ(value.value_or(""), "mine");
  auto other = (*runtime)->evaluate_module("builtin:vorediv.js");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Memory module not found: vorediv.js");
}

// The transpiler's build-time code cache fits the runtime; a cache that does not (another V8,
// other flags, another bundle, damaged) is only a compile from source.
TEST_F(ScriptLoader, TranspilerCodeCacheIsUsedAndAMisfitOneIsCompiledFromSource) {
  // value_or("") turns a missing embedded cache into a failed size check here, not a crash.
  const std::string built(js::code_cache("sucrase.js").value_or(""));
  ASSERT_GT(built.size(), 1000u);
  // XOR with 0x5a changes every byte in the range, since no byte XOR a non-zero constant equals
  // itself.
  auto changed = [&](size_t from, size_t count) {
    std::string bytes = built;
    for (size_t i = from; i < from + count; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    return bytes;
  };
  struct Case {
    const char* name;
    // With nothing here, code_caches stays unset and the embedded cache is used.
    std::optional<std::string> cache;  // nothing: the embedded one
    bool fits;
  };
  const Case cases[] = {
      {"built", std::nullopt, true},
      {"empty", std::string(), false},
      {"garbage", std::string(4096, 'x'), false},
      {"truncated", built.substr(0, built.size() / 2), false},
      {"other version", changed(4, 4), false},
      {"other source", changed(8, 4), false},
      {"other flags", changed(12, 4), false},
      {"damaged", changed(built.size() / 2, 64), false},
  };
  // The enum needs real transpiling: box.value is Size.Large, 2, and Size[1] is the reverse
  // mapping "Small", giving "2:Small".
  write_file(dir_ / "cached.ts", R"(
enum Size { Small = 1, Large = 2 }
declare namespace Shapes { const unit: string }
interface Box<T> { value: T }
const box: Box<number> = { value: Size.Large };
globalThis.cachedResult = `${box.value}:${Size[1]}`;
)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeOptions options;
    options.main_module = file_url(dir_.path()) + "/";
    if (c.cache) options.code_caches = std::map<std::string, std::string>{{"sucrase.js", *c.cache}};
    testing::LogCapture logs;
    auto runtime = Runtime::create(std::move(options));
    ASSERT_TRUE(runtime) << runtime.error().message;
    auto loaded = (*runtime)->evaluate_module("./cached.ts");
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto value = (*runtime)->call([](Scope& scope) -> Result<std::string> {
      return scope.to_utf8(scope.run_script("[test]", "cachedResult").value());
    });
    EXPECT_EQ(value.value_or(""), "2:Small");
    // The module evaluates in every case, so a misfit cache only adds this debug line and the
    // transpiler is compiled from source.
    EXPECT_EQ(logs.contains(log::Level::Debug, "The transpiler's code cache does not fit this runtime"), !c.fits)
        << logs.text();
  }
}

TEST_F(ScriptLoader, CyclesDynamicImportsAndRetryAfterAFailedLink) {
  write_file(dir_ / "a.ts", "import { b } from './b.ts';\nexport const a = 'a';\nglobalThis.cycle = () => a + b();\n");
  write_file(dir_ / "b.ts", "import { a } from './a.ts';\nexport const b = () => 'b' + a;\n");
  write_file(dir_ / "dyn/outer.mjs", "const inner = await import('./inner.json');\nglobalThis.dyn = inner.default.v;\n");
  write_file(dir_ / "dyn/inner.json", "{\"v\": 7}");
  ASSERT_TRUE(runtime_->evaluate_module("./a.ts"));
  // cycle() is a + b(), and b() is 'b' + a, giving "aba" once both halves of the cycle have run.
  EXPECT_EQ(eval("cycle()"), "aba");
  ASSERT_TRUE(runtime_->evaluate_module("./dyn/outer.mjs"));
  // The relative './inner.json' resolves against dyn/outer.mjs, not against the main module.
  EXPECT_EQ(eval("dyn"), "7") << "import() inside a module resolves against that module";

  write_file(dir_ / "needs.ts", "import { later } from './later.ts';\nglobalThis.later = later;\n");
  auto missing = runtime_->evaluate_module("./needs.ts");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("ENOENT"), std::string::npos) << missing.error().message;
  write_file(dir_ / "later.ts", "export const later: string = 'found';\n");
  // The failed graph was not kept: once later.ts exists, the same specifier loads and links.
  ASSERT_TRUE(runtime_->evaluate_module("./needs.ts")) << "a graph that failed to link is loaded afresh";
  EXPECT_EQ(eval("later"), "found");
}

TEST_F(ScriptLoader, PendingEvaluationThatCanNeverFinishFails) {
  write_file(dir_ / "stuck.mjs", "await new Promise(() => {});");
  // The top-level await never settles, and evaluate_module reports it as still pending rather than
  // waiting forever.
  auto stuck = runtime_->evaluate_module("./stuck.mjs");
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().message.starts_with("Module evaluation is still pending")) << stuck.error().message;
}

}  // namespace
}  // namespace zembrit::script
