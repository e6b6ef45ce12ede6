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

// Every call of the host (a hook call, a module evaluation, a script it awaits) is known by the
// id of its waiter. The timers, immediates and ticks a call's code schedules are its own, and so
// is the code that runs when one of its operations ends: an uncaught error is reported with the
// call it comes from, and what a call stopped by the watchdog left queued never runs.
// host.calls (shared with the host): [0] the call whose code runs now (0: none; the host sets it
// for its own tasks and operations), [1..4] the calls stopped last, written by the watchdog
// before it stops one. (Node's async hooks would follow every promise too, but a stop leaves
// their context stack in a state that Node then takes as fatal.)
const calls = host.calls;
const kStoppedSlots = 4;
// The records of recent calls by id; the oldest go beyond this many.
const kKeptCalls = 256;
const recentCalls = new Map();

function isStopped(call) {
  if (call.stopped) return true;
  for (let i = 1; i <= kStoppedSlots; ++i) {
    if (Atomics.load(calls, i) === call.id) {
      call.stopped = true;
      return true;
    }
  }
  return false;
}

function currentCall() {
  const id = Atomics.load(calls, 0);
  return id === 0 ? undefined : recentCalls.get(id);
}
// The code that runs from here on is `call`'s (until the host's next task or operation).
function resumeCall(call) {
  if (!recentCalls.has(call.id)) keepCall(call);
  Atomics.store(calls, 0, call.id);
}

function keepCall(call) {
  recentCalls.set(call.id, call);
  if (recentCalls.size > kKeptCalls) recentCalls.delete(recentCalls.keys().next().value);
}

function enterCall(id) {
  const call = { id, stopped: false, pending: new Set() };
  keepCall(call);
  Atomics.store(calls, 0, id);
}

// Timers and immediates of a call are wrapped: each knows its call, does nothing once that call
// is stopped, and goes when the stopped call is forgotten.
const timers = require("timers");
// The host's own next turn of the loop belongs to no call.
const nextTurn = timers.setImmediate;
const kCall = Symbol("zembrit.call");
const kClear = Symbol("zembrit.clear");
function tracked(schedule, clear, repeating) {
  const wrapper = function (callback, ...rest) {
    const call = currentCall();
    if (call === undefined || typeof callback !== "function") return schedule(callback, ...rest);
    let handle;
    const run = function (...args) {
      if (isStopped(call)) {
        clear(handle);
        call.pending.delete(handle);
        return undefined;
      }
      if (!repeating) call.pending.delete(handle);
      resumeCall(call);
      return callback.apply(this, args);
    };
    handle = schedule(run, ...rest);
    if (handle !== null && typeof handle === "object") {
      handle[kCall] = call;
      handle[kClear] = clear;
      call.pending.add(handle);
    }
    if (isStopped(call)) clear(handle);
    return handle;
  };
  if (schedule[util.promisify.custom]) wrapper[util.promisify.custom] = schedule[util.promisify.custom];
  Object.defineProperty(wrapper, "name", { value: schedule.name });
  return wrapper;
}
function untracked(clear) {
  const wrapper = function (handle) {
    if (handle !== null && typeof handle === "object" && handle[kCall] !== undefined) handle[kCall].pending.delete(handle);
    return clear(handle);
  };
  Object.defineProperty(wrapper, "name", { value: clear.name });
  return wrapper;
}
for (const [set, clearName, repeating] of [
  ["setTimeout", "clearTimeout", false],
  ["setInterval", "clearInterval", true],
  ["setImmediate", "clearImmediate", false],
]) {
  const schedule = timers[set];
  const clear = timers[clearName];
  const wrappedSet = tracked(schedule, clear, repeating);
  const wrappedClear = untracked(clear);
  timers[set] = wrappedSet;
  timers[clearName] = wrappedClear;
  globalThis[set] = wrappedSet;
  globalThis[clearName] = wrappedClear;
}

// Node keeps its tick queue when the watchdog terminates busy code, and runs it again at the next
// callback, so code that queues ticks without end would spin on: a tick of a stopped call is
// dropped. A tick outside any call is dropped when a stop came after it was queued: the host
// counts the stops in host.stops[0] the moment the thread is back from one, which may be while
// the ticks already run again, so a tick queued by a tick counts from where the first of its
// chain was queued, and the tick that runs while the count moves cannot start the chain anew.
const nodeNextTick = process.nextTick;
const stops = host.stops;
let tickQueuedAfter = null;  // while a tick runs: the stop count its chain began at
process.nextTick = function nextTick(callback, ...args) {
  if (typeof callback !== "function") return nodeNextTick(callback, ...args);
  const call = currentCall();
  if (call !== undefined) {
    return nodeNextTick(() => {
      if (isStopped(call)) return;
      resumeCall(call);
      callback(...args);
    });
  }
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

// A script shares the program's process: it may not signal the program itself or change the
// process's working directory, identity or file mode mask, as in Node's worker threads.
// (process.exit and process.abort stop the runtime only.)
function unsupported(what) {
  const error = new Error(`${what} is not supported in scripts: it would change the whole program`);
  error.code = "ERR_WORKER_UNSUPPORTED_OPERATION";
  return error;
}
for (const name of ["kill", "_kill"]) {
  const kill = process[name];
  if (typeof kill !== "function") continue;
  process[name] = function (pid, signal) {
    const target = Number(pid);
    // 0 reaches the program's own process group, -1 every process, -pid the group the program
    // leads.
    if (target === process.pid || target === 0 || target === -1 || target === -process.pid) {
      if (signal === 0 || signal === "0") return true;
      throw unsupported(`process.kill(${pid})`);
    }
    return kill.apply(this, arguments);
  };
}
process.chdir = function chdir() {
  throw unsupported("process.chdir()");
};
const nodeUmask = process.umask;
process.umask = function umask(mask) {
  if (mask !== undefined) throw unsupported("process.umask(mask)");
  return nodeUmask.call(process);
};
for (const name of ["setuid", "setgid", "seteuid", "setegid", "setgroups", "initgroups"]) {
  if (typeof process[name] === "function") {
    process[name] = function () {
      throw unsupported(`process.${name}()`);
    };
  }
}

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

// An error's text is cut at this many UTF-16 units, with a mark saying how much went: it is
// logged and stored with the job.
const kErrorTextLimit = 4096;
function bounded(text) {
  if (text.length <= kErrorTextLimit) return text;
  let end = kErrorTextLimit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) --end;
  return `${text.slice(0, end)}… [${text.length - end} more characters cut]`;
}

function formatUncaught(value, inPromise) {
  return bounded((inPromise ? "Uncaught (in promise) " : "Uncaught ") + describe(value));
}

// The error goes with the call whose code threw it (0: none).
function report(value, inPromise) {
  try {
    host.reportError(formatUncaught(value, inPromise), Atomics.load(calls, 0));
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

const describeFailureOf = (error) => (loader.isLoaderError(error) ? bounded(error.message) : formatUncaught(error, false));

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

  // Code from here on belongs to the host's call `id` (see host.calls).
  enterCall,

  // After the watchdog has stopped busy code: the async contexts it left behind go, and so does
  // the chain of the tick it stopped (its ticks are dropped through host.stops). When the code
  // was a call's (`id`), what that call left queued goes too.
  forgetStoppedCode: (id) => {
    tickQueuedAfter = null;
    require("internal/async_hooks").clearAsyncIdStack();
    const call = recentCalls.get(id);
    if (call === undefined) return;
    call.stopped = true;
    recentCalls.delete(id);
    for (const handle of call.pending) handle[kClear](handle);
    call.pending.clear();
  },
};
