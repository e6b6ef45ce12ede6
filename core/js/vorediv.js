// The built-in cloud print client (importable as "builtin:vorediv.js"); its text comes with the
// script API module.
export {};
