// The built-in hook module, evaluated ahead of the user's hook script.
console.log("Built-in script loaded");
