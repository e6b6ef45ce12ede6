// The built-in hook module, evaluated ahead of the user's hook script.
console.log("Built-in script loaded");

// Routing the console to the program's log, one level per console method, stays disabled: the
// worker's console writes to the null device.
//
// const levels = { log: zembrit.debug, debug: zembrit.debug, info: zembrit.info, warn: zembrit.warn, error: zembrit.error };
// for (const [name, write] of Object.entries(levels)) {
//   console[name] = (...args) => write(args.map((arg) => (typeof arg === "string" ? arg : JSON.stringify(arg))).join(" "));
// }
