// Build-time tool: makes V8's code cache of the bundled TypeScript transpiler with the runtime's
// own libnode and process flags, and writes it as a C++ source of the js library. The cache is
// made after a few transpiles, so it holds the compiled code of the functions that a transpile
// uses, not only the bundle's top level. The runtime hands it to vm.Script; V8 checks its version,
// flags and source itself and compiles from source when it does not match.
//
//   code_cache_tool <sucrase.js> <output.cpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <node.h>
#include <uv.h>

#include "script/node_process.h"

namespace {

// Runs the bundle as loader.js does and returns its code cache.
constexpr std::string_view kMakeCache = R"js(
const vm = require("vm");
const script = new vm.Script(source, { filename: "zembrit:sucrase.js" });
let load;
const sucrase = script.runInThisContext()((l) => (load = l));
const ts = `
import type { Job } from "./job.ts";
import { describe } from "./lib/describe.ts";
export enum Kind { Label = "label", Page = "page" }
interface Options<T = string> { copies: number; media?: T; readonly tags: string[] }
type Hook = (job: Job, extra: string | null) => Promise<void>;
declare namespace Shapes { const unit: string }
abstract class Base<T> implements Iterable<T> {
  private items: T[] = [];
  constructor(protected readonly name: string, public size?: number) {}
  abstract render(item: T): string;
  *[Symbol.iterator](): Iterator<T> { yield* this.items; }
}
export default {
  async created(job: Job): Promise<void> {
    const options = job.options as unknown as Options;
    const copies = <number>options.copies ?? 1;
    if (copies! > 100) throw new Error(\`too many copies: \${describe(job)}\`);
  },
  completed: (async (job, extra) => { void job; void extra; }) satisfies Hook,
};
`;
const tsx = `
import React from "react";
export function Label(props: { name: string; count?: number }) {
  return <div className="label">{props.name} {props.count ?? 0}<br /></div>;
}
`;
const options = (transforms, file) => ({
  transforms,
  filePath: file,
  sourceMapOptions: { compiledFilename: file },
  disableESTransforms: true,
  jsxRuntime: "classic",
  production: true,
});
sucrase.transform(ts, options(["typescript"], "file:///cache/index.ts"));
sucrase.transform(tsx, options(["typescript", "jsx"], "file:///cache/label.tsx"));
sucrase.transform(tsx.replace(/: \{[^)]*\}/, ""), options(["jsx"], "file:///cache/label.jsx"));
load("sucrase/dist/parser/index.js").parse(ts, false, true, false);
load("sucrase/dist/parser/tokenizer/types.js");
load("sucrase/dist/parser/tokenizer/keywords.js");
return script.createCachedData();
)js";

int fail(const std::string& text) {
  std::fprintf(stderr, "code_cache_tool: %s\n", text.c_str());
  return 1;
}

// The bytes as a C++ string literal: printable ASCII as it is, every other byte as an octal escape
// of three digits (so a digit after it cannot extend it).
void write_literal(std::ostream& out, std::string_view bytes) {
  char escape[8];
  size_t column = 0;
  out << "    \"";
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << "\"";
}

int make_cache(const std::string& source, std::string& cache) {
  auto init = node::InitializeOncePerProcess(zembrit::script::node_process_args(), zembrit::script::node_process_flags());
  if (init->early_return() || !init->platform()) {
    std::string text;
    for (const auto& e : init->errors()) text += e + "; ";
    return fail("Node's set-up failed: " + text);
  }
  std::vector<std::string> errors;
  auto setup = node::CommonEnvironmentSetup::Create(init->platform(), &errors, std::vector<std::string>{"zembrit"},
                                                    std::vector<std::string>{},
                                                    zembrit::script::node_environment_flags());
  if (!setup) return fail("no environment");
  std::string failure;
  {
    auto* isolate = setup->isolate();
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handle_scope(isolate);
    auto context = setup->context();
    v8::Context::Scope context_scope(context);
    v8::TryCatch try_catch(isolate);
    auto str = [&](std::string_view text) {
      return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
          .ToLocalChecked();
    };
    auto loaded = node::LoadEnvironment(setup->env(), [&](const node::StartExecutionCallbackInfo& info) -> v8::MaybeLocal<v8::Value> {
      v8::ScriptCompiler::Source code(str(kMakeCache));
      v8::Local<v8::String> params[] = {str("require"), str("source")};
      v8::Local<v8::Function> fn;
      if (!v8::ScriptCompiler::CompileFunction(context, &code, 2, params, 0, nullptr).ToLocal(&fn)) return {};
      v8::Local<v8::Value> argv[] = {info.native_require, str(source)};
      v8::Local<v8::Value> result;
      if (!fn->Call(context, v8::Undefined(isolate), 2, argv).ToLocal(&result) || !result->IsUint8Array()) return {};
      auto bytes = result.As<v8::Uint8Array>();
      cache.resize(bytes->ByteLength());
      bytes->CopyContents(cache.data(), cache.size());
      return result;
    });
    if (loaded.IsEmpty() || cache.empty()) {
      failure = "the transpiler's code cache was not made";
      if (try_catch.HasCaught()) {
        v8::String::Utf8Value text(isolate, try_catch.Exception());
        failure += std::string(": ") + (*text ? *text : "?");
      }
    }
    node::Stop(setup->env());
  }
  setup.reset();
  node::TearDownOncePerProcess();
  if (!failure.empty()) return fail(failure);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: code_cache_tool <sucrase.js> <output.cpp>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cache;
  if (int status = make_cache(source, cache); status != 0) return status;

  std::ostringstream out;
  out << "// Generated by core/js/code_cache_tool. Do not edit.\n#include \"js/sources.h\"\n\n"
         "namespace zembrit::js {\nnamespace {\n\nconstexpr char kSucraseCache[] =\n";
  write_literal(out, cache);
  out << ";\n\n}  // namespace\n\n"
         "std::optional<std::string_view> code_cache(std::string_view name) {\n"
         "  if (name == \"sucrase.js\") return std::string_view(kSucraseCache, sizeof(kSucraseCache) - 1);\n"
         "  return std::nullopt;\n}\n\n}  // namespace zembrit::js\n";
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) return fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) return fail(std::string("cannot write ") + argv[2]);
  return 0;
}
