// The module loader of the script runtime: resolves specifiers to module URLs, loads their
// sources ("builtin:" memory modules, "npm:" packages, local files with TypeScript/JSX
// transpiled by the bundled sucrase) and builds Node vm modules from them. Every other URL
// scheme is refused, so scripts never load code over the network. Compiled by bootstrap.js as
// the body of a function (host, require, process).
"use strict";

const fs = require("fs");
const path = require("path");
const url = require("url");
const vm = require("vm");

const TRACE = 0;
const DEBUG = 1;
const INFO = 2;
const log = (level, message) => host.log(level, message);

// Loader failures: NotFound, InvalidInput (a TypeError), InvalidData and Other (a plain Error).
const kLoaderError = Symbol("zembrit.loaderError");

function loaderError(kind, message) {
  const error = kind === "InvalidInput" ? new TypeError(message) : new Error(message);
  if (kind === "NotFound" || kind === "InvalidData") error.name = kind;
  Object.defineProperty(error, "stack", {
    value: `${error.name}: ${message}`,
    writable: true,
    configurable: true,
  });
  error[kLoaderError] = kind;
  return error;
}

const isLoaderError = (error) => error !== null && typeof error === "object" && kLoaderError in error;

// The debug form of a path: between double quotes, with quotes, backslashes and control
// characters escaped.
const debugPath = (p) => JSON.stringify(p);

// --- Resolution ------------------------------------------------------------------------------

function resolve(specifier, referrer) {
  log(TRACE, `Resolving module: ${specifier} (referrer: ${referrer})`);
  if (specifier.length > 7 && specifier.startsWith("builtin:")) {
    try {
      return new URL("builtin:///" + specifier.slice("builtin:".length)).href;
    } catch (error) {
      throw loaderError("Other", "Unable to parse memory module specifier: " + error.message);
    }
  }
  if (specifier.length >= 4 && specifier.startsWith("npm:")) {
    const rest = specifier.slice("npm:".length);
    const name = rest.split("@")[0];
    let cwd;
    try {
      cwd = host.cwd();
    } catch (error) {
      throw loaderError("Other", "Unable to get current working directory: " + error.message);
    }
    try {
      return url.pathToFileURL(path.join(cwd, "node_modules", name, "index.js")).href;
    } catch {
      throw loaderError("Other", "Unable to convert path to URL: " + rest);
    }
  }
  return resolveStandard(specifier, referrer);
}

// The ES module rule: absolute URLs stay as they are; "./", "../" and "/" are relative to the
// referrer; anything else is refused.
function resolveStandard(specifier, referrer) {
  try {
    return new URL(specifier).href;
  } catch {
    // Not an absolute URL.
  }
  if (!(specifier.startsWith("/") || specifier.startsWith("./") || specifier.startsWith("../"))) {
    const from = referrer ? ` from "${referrer}"` : "";
    throw loaderError("InvalidInput", `Relative import path "${specifier}" not prefixed with / or ./ or ../${from}`);
  }
  try {
    return new URL(specifier, referrer).href;
  } catch {
    throw loaderError("InvalidInput", `Invalid referrer URL "${referrer}" for "${specifier}"`);
  }
}

// --- Loading ---------------------------------------------------------------------------------

const kExtensions = {
  ".ts": "TypeScript",
  ".mts": "Mts",
  ".cts": "Cts",
  ".tsx": "Tsx",
  ".js": "JavaScript",
  ".mjs": "Mjs",
  ".cjs": "Cjs",
  ".jsx": "Jsx",
  ".json": "Json",
  ".css": "Css",
  ".html": "Html",
  ".sql": "Sql",
  ".wasm": "Wasm",
  ".map": "SourceMap",
};

// The media type of a file from its name; extensions match without regard to letter case.
function mediaType(p) {
  const name = path.basename(p).toLowerCase();
  if (name.endsWith(".d.ts")) return "Dts";
  if (name.endsWith(".d.mts")) return "Dmts";
  if (name.endsWith(".d.cts")) return "Dcts";
  return kExtensions[path.extname(name)] || "Unknown";
}

const kProcessed = new Set(["Jsx", "TypeScript", "Tsx"]);
const kTranspiled = new Set(["Jsx", "TypeScript", "Tsx", "Mts", "Cts", "Dts", "Dmts", "Dcts"]);
const kAsRead = new Set(["JavaScript", "Mjs", "Cjs"]);

const utf8 = new TextDecoder("utf-8", { fatal: true });

// The source of a module URL: { kind: "js" | "json", text }.
function load(moduleUrl) {
  const parsed = new URL(moduleUrl);
  if (parsed.protocol === "builtin:") {
    const segment = parsed.pathname.split("/").pop();
    const text = host.memoryModule(segment);
    if (text === undefined) throw loaderError("NotFound", "Memory module not found: " + segment);
    log(INFO, "Loading module from memory: " + segment);
    return { kind: "js", text };
  }
  if (parsed.protocol !== "file:") throw loaderError("InvalidInput", "Unsupported URL scheme: " + moduleUrl);

  let file;
  try {
    file = url.fileURLToPath(parsed);
  } catch {
    throw loaderError("InvalidInput", "Invalid file path: " + moduleUrl);
  }
  log(TRACE, "path: " + debugPath(file));
  const type = mediaType(file);
  if (kProcessed.has(type)) log(DEBUG, `Processing ${type} file: ${file}`);
  else if (type !== "Json" && !kTranspiled.has(type) && !kAsRead.has(type)) {
    log(DEBUG, "Unknown extension for: " + debugPath(file));
  }
  // Read errors, invalid UTF-8 included, reach the importer unchanged.
  const text = utf8.decode(fs.readFileSync(file));
  if (type === "Json") return { kind: "json", text };
  if (kTranspiled.has(type)) {
    log(DEBUG, "Transpiling: " + file);
    return { kind: "js", text: transpile(text, moduleUrl, type) };
  }
  return { kind: "js", text };
}

// --- Transpiling -----------------------------------------------------------------------------

let sucrase;
let sucraseModule;  // the bundle's loader of sucrase's own files

function transformsFor(type) {
  if (type === "Tsx") return ["typescript", "jsx"];
  if (type === "Jsx") return ["jsx"];
  return ["typescript"];
}

// TypeScript/JSX to JavaScript: types removed, comments and line numbers kept, an inline source
// map that embeds the original text appended.
function transpile(text, moduleUrl, type) {
  if (sucrase === undefined) {
    // The bundle is a script whose value is a function; V8 checks the build-time code cache
    // against its version, flags and this source, and compiles from source when it does not fit.
    const cachedData = host.codeCache("sucrase.js");
    const script = new vm.Script(host.source("sucrase.js"), { filename: "zembrit:sucrase.js", cachedData });
    if (cachedData !== undefined && script.cachedDataRejected) {
      log(DEBUG, "The transpiler's code cache does not fit this runtime: compiled from source");
    }
    sucrase = script.runInThisContext()((load) => (sucraseModule = load));
  }
  let result;
  try {
    result = sucrase.transform(text, {
      transforms: transformsFor(type),
      filePath: moduleUrl,
      sourceMapOptions: { compiledFilename: moduleUrl },
      disableESTransforms: true,
      jsxRuntime: "classic",
      production: true,
    });
  } catch (error) {
    // Parser errors carry the position, and their message ends with "(line:column)".
    const parse = error !== null && typeof error === "object" && "pos" in error;
    let message = error && error.message !== undefined ? String(error.message) : String(error);
    const prefix = `Error transforming ${moduleUrl}: `;
    if (message.startsWith(prefix)) message = message.slice(prefix.length);
    const where = parse ? " at " + moduleUrl : "";
    throw loaderError("InvalidData", (parse ? "Failed to parse TypeScript: " : "Failed to transpile TypeScript: ") + message + where);
  }
  const dropped = type === "Jsx" ? undefined : namespaceWithValues(text, type === "Tsx");
  if (dropped !== undefined) {
    throw loaderError(
      "InvalidData",
      `Failed to transpile TypeScript: namespace ${dropped.name} holds values, and namespaces with values are not supported (at ${moduleUrl}:${dropped.line}:${dropped.column})`,
    );
  }
  const map = { ...result.sourceMap, sources: [moduleUrl], sourcesContent: [text] };
  const encoded = Buffer.from(JSON.stringify(map), "utf8").toString("base64");
  return result.code + "\n//# sourceMappingURL=data:application/json;base64," + encoded;
}

// The transpiler removes every TypeScript namespace as if it held only types, so a namespace with
// values would silently vanish from the module: find the first such namespace (not `declare`d).
function namespaceWithValues(text, jsx) {
  if (!/\b(namespace|module)\b/.test(text)) return undefined;
  const { parse } = sucraseModule("sucrase/dist/parser/index.js");
  const { TokenType: tt } = sucraseModule("sucrase/dist/parser/tokenizer/types.js");
  const { ContextualKeyword: ck } = sucraseModule("sucrase/dist/parser/tokenizer/keywords.js");
  const { tokens } = parse(text, jsx, true, false);
  const isDeclare = (token) =>
    token !== undefined && (token.type === tt._declare || (token.type === tt.name && token.contextualKeyword === ck._declare));
  const values = new Set([tt._const, tt._var, tt._let, tt._function, tt._class, tt._enum]);
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i];
    if (token.type !== tt.name || (token.contextualKeyword !== ck._namespace && token.contextualKeyword !== ck._module)) continue;
    let previous = tokens[i - 1];
    if (previous !== undefined && previous.type === tt._export) previous = tokens[i - 2];
    if (isDeclare(previous)) continue;
    // `namespace A.B.C {`
    let j = i + 1;
    if (tokens[j] === undefined || tokens[j].type !== tt.name) continue;
    const name = [text.slice(tokens[j].start, tokens[j].end)];
    j++;
    while (tokens[j] !== undefined && tokens[j].type === tt.dot && tokens[j + 1] !== undefined && tokens[j + 1].type === tt.name) {
      name.push(text.slice(tokens[j + 1].start, tokens[j + 1].end));
      j += 2;
    }
    if (tokens[j] === undefined || tokens[j].type !== tt.braceL) continue;
    let depth = 0;
    for (let k = j; k < tokens.length; k++) {
      const inner = tokens[k];
      if (inner.type === tt.braceL || inner.type === tt.dollarBraceL) depth++;
      else if (inner.type === tt.braceR && --depth === 0) break;
      else if (values.has(inner.type) && !isDeclare(tokens[k - 1])) {
        const before = text.slice(0, token.start).split("\n");
        return { name: name.join("."), line: before.length, column: before[before.length - 1].length + 1 };
      }
    }
  }
  return undefined;
}

// --- Module graph ----------------------------------------------------------------------------

// Every module is kept under the URL it was asked for, for the life of the runtime.
const modules = new Map();
const evaluations = new Map();
let linking = Promise.resolve();

function initializeImportMeta(meta, module) {
  meta.url = module.identifier;
  meta.main = module.identifier === host.mainModule;
  meta.resolve = (specifier) => resolve(String(specifier), module.identifier);
}

function moduleFor(moduleUrl) {
  let module = modules.get(moduleUrl);
  if (module !== undefined) return module;
  const source = load(moduleUrl);
  if (source.kind === "json") {
    const value = JSON.parse(source.text);
    module = new vm.SyntheticModule(["default"], function () {
      this.setExport("default", value);
    }, { identifier: moduleUrl });
  } else {
    module = new vm.SourceTextModule(source.text, {
      identifier: moduleUrl,
      initializeImportMeta,
      importModuleDynamically: (specifier, referencing) => importDynamic(specifier, referencing.identifier),
    });
  }
  modules.set(moduleUrl, module);
  return module;
}

// Links one graph at a time. A failed link leaves modules that cannot be linked again: those of
// the attempt that were not linked before are forgotten, so that a later import starts afresh.
const linked = new WeakSet();

function link(module) {
  const previous = linking;
  const run = (async () => {
    await previous;
    if (module.status !== "unlinked") return;
    const attempt = [module];
    try {
      await module.link((specifier, referencing) => {
        const dependency = moduleFor(resolve(specifier, referencing.identifier));
        attempt.push(dependency);
        return dependency;
      });
      for (const m of attempt) linked.add(m);
    } catch (error) {
      for (const m of attempt) {
        if (!linked.has(m) && modules.get(m.identifier) === m) modules.delete(m.identifier);
      }
      throw error;
    }
  })();
  linking = (async () => {
    try {
      await run;
    } catch {
      // The importer sees the failure; the next link goes ahead.
    }
  })();
  return run;
}

function evaluate(module) {
  let evaluation = evaluations.get(module);
  if (evaluation === undefined) {
    evaluation = module.evaluate();
    evaluations.set(module, evaluation);
  }
  return evaluation;
}

async function importModule(specifier, referrer) {
  const module = moduleFor(resolve(specifier, referrer));
  await link(module);
  await evaluate(module);
  return module;
}

async function importDynamic(specifier, referrer) {
  const module = await importModule(String(specifier), referrer);
  return module.namespace;
}

return { resolve, load, importModule, importDynamic, isLoaderError, mediaType };
