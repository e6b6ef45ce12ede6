#pragma once
// The script runtime's module (libzembrit-script.so): the embedded Node.js runtime, the script
// operations and the job engine's script worker over them. The job loop's default worker
// factory opens it on the job thread when it creates its first worker.

#include "ops/worker.h"
#include "reactor/job_loop.h"

namespace zembrit::modules {

inline constexpr std::string_view kScriptModuleFile = "libzembrit-script.so";
inline constexpr std::string_view kScriptModuleEntry = "zembrit_script_module";

// What the module offers; its entry function returns the one instance.
struct ScriptModule {
  // The real script worker's factory (reactor::default_worker_factory linked directly).
  reactor::WorkerFactory (*worker_factory)(ops::WorkerLimits limits);
};

using ScriptModuleEntry = const ScriptModule* (*)();

}  // namespace zembrit::modules
