// Start-up of the embedded script runtime. The host compiles this text as the body of a function
// (process, require, host) and calls it once, right after Node's own bootstrap; it returns the
// functions the host calls later. `require` loads Node's built-in modules; `host` holds the
// native functions of the runtime layer (runtime.cpp).
"use strict";

const fs = require("fs");
const util = require("util");
const vm = require("vm");
const EventEmitter = require("events");

// Standard streams: the host's three descriptors on the null device (close-on-exec, closed by
// the host when the runtime ends), so nothing a script prints reaches the host's own output, and
// writing never fails.
const [stdinFd, stdoutFd, stderrFd] = host.stdio;

function nullOutput(fd) {
  const { Writable } = require("stream");
  const stream = new Writable({
    write(chunk, encoding, callback) {
      try {
        fs.writeSync(fd, chunk);
      } catch {
        // The data is discarded either way.
      }
      callback();
    },
  });
  stream.fd = fd;
  stream.isTTY = false;
  stream._isStdio = true;
  return stream;
}

function defineStream(name, make) {
  let stream;
  Object.defineProperty(process, name, {
    configurable: true,
    enumerable: true,
    get() {
      if (stream === undefined) stream = make();
      return stream;
    },
  });
}
// Node's colour helper reads process.stderr.isTTY when it is first loaded, which the first
// console call does: load it now against a stand-in that is no terminal, so that a console call
// does not make process.stderr (and load the stream module) either.
Object.defineProperty(process, "stderr", { configurable: true, value: { isTTY: false } });
require("internal/util/colors");
defineStream("stdout", () => nullOutput(stdoutFd));
defineStream("stderr", () => nullOutput(stderrFd));
defineStream("stdin", () => fs.createReadStream(null, { fd: stdinFd, autoClose: false }));
// The global console may already hold the original streams: give it the same descriptors. It
// writes through a small sink of its own, so that Node's stream module (~10 ms of every start)
// is loaded only when a script asks for process.stdout or process.stderr. The sink never calls
// the console's write callback: the console reads a Writable's state when it gets an error.
function consoleSink(fd) {
  const sink = new EventEmitter();
  sink.write = (chunk) => {
    try {
      fs.writeSync(fd, chunk);
    } catch {
      // The data is discarded either way.
    }
    return true;
  };
  sink.fd = fd;
  sink.isTTY = false;
  return sink;
}
globalThis.console = new console.Console({ stdout: consoleSink(stdoutFd), stderr: consoleSink(stderrFd) });

// process.abort() would end the host: make it stop the runtime like process.exit().
process.abort = () => process.exit(134);

// Node keeps its tick queue when the watchdog terminates busy code, and runs it again at the next
// callback, so code that queues ticks without end would spin on: a tick queued before a stop is
// dropped. The host counts the stops in host.stops[0] the moment the thread is back from one,
// which may be while the ticks already run again: a tick queued by a tick counts from where the
// first of its chain was queued, so the tick that runs while the count moves cannot start the
// chain anew.
const nodeNextTick = process.nextTick;
const stops = host.stops;
let tickQueuedAfter = null;  // while a tick runs: the stop count its chain began at
process.nextTick = function nextTick(callback, ...args) {
  if (typeof callback !== "function") return nodeNextTick(callback, ...args);
  const queuedAfter = tickQueuedAfter ?? Atomics.load(stops, 0);
  return nodeNextTick(() => {
    if (Atomics.load(stops, 0) !== queuedAfter) return;
    const outer = tickQueuedAfter;
    tickQueuedAfter = queuedAfter;
    try {
      callback(...args);
    } finally {
      tickQueuedAfter = outer;
    }
  });
};

// ES modules cannot import Node's built-ins (the loader serves no "node:" URLs); this is how a
// script reaches them: process.getBuiltinModule("fs").
process.getBuiltinModule = (id) => {
  const name = String(id).replace(/^node:/, "");
  if (name.startsWith("internal/")) return undefined;
  try {
    return require(name);
  } catch {
    return undefined;
  }
};

// The standard WebSocket client of browsers and later Nodes (Node 18 has none): the bundled ws
// package, loaded on first use.
let webSocketClass;
Object.defineProperty(globalThis, "WebSocket", {
  configurable: true,
  enumerable: false,
  get() {
    if (webSocketClass === undefined) {
      webSocketClass = vm.compileFunction(host.source("ws.js"), ["nodeRequire"], { filename: "zembrit:ws.js" })(require);
    }
    return webSocketClass;
  },
  set(value) {
    Object.defineProperty(globalThis, "WebSocket", { value, writable: true, configurable: true, enumerable: false });
  },
});

// Uncaught errors: the text names the thrown value with its stack, as in
// "Uncaught (in promise) Error: boom\n    at ...". Formatting never throws, whatever the value
// does (a throwing `stack` getter or Error.prepareStackTrace, a revoked proxy).
function describe(value) {
  try {
    if (value !== null && (typeof value === "object" || typeof value === "function")) {
      let stack = value.stack;
      // Node puts the offending source line in front of a syntax error's stack: drop it.
      if (value instanceof SyntaxError && typeof stack === "string" && !stack.startsWith("SyntaxError")) {
        const at = stack.indexOf("\n\nSyntaxError");
        if (at >= 0) stack = stack.slice(at + 2);
      }
      if (typeof stack === "string" && stack !== "") return stack;
      if (value instanceof Error) return String(value);
    }
    return util.inspect(value);
  } catch {
    try {
      return String(value);
    } catch {
      return "a value that cannot be shown";
    }
  }
}

function formatUncaught(value, inPromise) {
  return (inPromise ? "Uncaught (in promise) " : "Uncaught ") + describe(value);
}

function report(value, inPromise) {
  try {
    host.reportError(formatUncaught(value, inPromise));
  } catch {
    // Only a terminating runtime gets here.
  }
}

// Uncaught exceptions go to a capture callback that scripts can neither remove nor replace (the
// two process functions that manage it are sealed off); Node then never treats one as fatal.
// Rejections nobody handles reach the listener below; should a script remove it, Node turns them
// into uncaught exceptions, which the capture still reports.
process.setUncaughtExceptionCaptureCallback((error) => report(error, false));
for (const name of ["setUncaughtExceptionCaptureCallback", "hasUncaughtExceptionCaptureCallback"]) {
  Object.defineProperty(process, name, {
    value: name.startsWith("has") ? () => true : () => {},
    writable: false,
    configurable: false,
  });
}
process.on("unhandledRejection", (reason) => report(reason, true));

const loaderFactory = vm.compileFunction(host.source("loader.js"), ["host", "require", "process"], {
  filename: "zembrit:loader.js",
});
const loader = loaderFactory(host, require, process);

const describeFailureOf = (error) => (loader.isLoaderError(error) ? error.message : formatUncaught(error, false));

// Kept before any script can replace the global.
const { setImmediate: nextTurn } = require("timers");

// Reports the outcome of `value` to host.settled(id, ok, text). `await` rather than .then(), so
// that scripts replacing Promise methods cannot keep the host waiting. With `nextTurn`, success
// is reported one turn of the loop later, after Node has reported the rejections that the
// settled code left unhandled.
async function settleWith(id, value, describeError, afterTurn) {
  try {
    await value;
  } catch (error) {
    host.settled(id, false, describeError(error));
    return;
  }
  if (afterTurn) await new Promise((resolve) => nextTurn(resolve));
  host.settled(id, true, "");
}

// A classic script under `name`; its completion value. import() goes through the loader.
function runScript(name, source) {
  const script = new vm.Script(source, {
    filename: name,
    importModuleDynamically: (specifier) => loader.importDynamic(specifier, name),
  });
  return script.runInThisContext({ displayErrors: false });
}

return {
  runScript,

  // A script of an extension: a classic script that sees the registered operations as `ops`.
  runExtensionScript(specifier, source) {
    const body = vm.compileFunction(source, ["ops"], { filename: specifier });
    body.call(globalThis, host.ops);
  },

  // A classic script's value, for awaitValue().
  awaitScript: (name, source) => runScript(name, source),

  // The evaluation of the module graph of `specifier` (a promise), for awaitValue().
  evaluateModule: (specifier) => loader.importModule(specifier, host.mainModule),

  // Reports to host.settled(id, ok, text) once `value` (a promise, or any other value at once)
  // has settled. A rejection counts as handled; its text is a loader error's message with
  // `loaderStyle`, else "Uncaught (in promise) " and the value. `afterTurn`: see settleWith.
  awaitValue(value, id, loaderStyle, afterTurn) {
    settleWith(id, value, loaderStyle ? describeFailureOf : (error) => formatUncaught(error, true), afterTurn);
  },

  // The loader's two steps, for the host: a module URL, and { kind, text }.
  resolveModule: (specifier, referrer) => loader.resolve(specifier, referrer),
  loadModule: (moduleUrl) => loader.load(moduleUrl),

  // The text of a failure: a loader error's message, or "Uncaught " and the thrown value.
  describeFailure: describeFailureOf,

  formatUncaught,

  // After the watchdog has stopped busy code: the async contexts it left behind go, and so does
  // the chain of the tick it stopped (its ticks are dropped through host.stops).
  forgetStoppedCode: () => {
    tickQueuedAfter = null;
    require("internal/async_hooks").clearAsyncIdStack();
  },
};
