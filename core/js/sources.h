#pragma once
// The script texts compiled into the library: the files of core/js by file name ("bootstrap.js",
// "loader.js", "builtin.ts", ...) and "sucrase.js", the bundled TypeScript/JSX transpiler (a script
// whose value is a function of `exposeLoad`).

#include <optional>
#include <string_view>

namespace zembrit::js {

// The stored text, exactly as in the source file; nothing when no file has that name.
std::optional<std::string_view> source(std::string_view name);

// V8's code cache of the stored script of that name, made at build time ("sucrase.js" has one);
// nothing when there is none.
std::optional<std::string_view> code_cache(std::string_view name);

}  // namespace zembrit::js
