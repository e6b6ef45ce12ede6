#pragma once
// The program's loadable modules: parts that a first answer does not need (the script runtime
// with libnode and V8, the window with Qt) live in shared modules beside the program and are
// opened with dlopen when first needed. A module is <folder of the executable>/../lib/<file>;
// it takes the engine's code (log, catalogue, context, ...) from the executable, which exports
// what the modules use, so both share one copy of every process-wide state.

#include <string_view>

#include "base/error.h"

namespace zembrit::modules {

// Opens the module `file` once per process and returns the address of its function `entry`.
// Error: "Failed to load the module {path}: {cause}". The module is never closed.
Result<void*> open_module(std::string_view file, std::string_view entry);

}  // namespace zembrit::modules
