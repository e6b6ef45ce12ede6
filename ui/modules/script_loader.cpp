// The program's script worker factory: the script runtime lives in a module of its own, so that
// libnode and V8 are mapped only when the job thread creates its first worker, not at exec.
// Compiled into the program itself, this definition takes the place of the library's direct
// factory (reactor/script_worker.cpp, which the tests link) when the program is linked.

#include "modules/module_file.h"
#include "modules/script_module.h"
#include "reactor/script_worker.h"

namespace zembrit::reactor {

WorkerFactory default_worker_factory(ops::WorkerLimits limits) {
  return [limits](ops::ScriptDeps deps,
                  std::string root_url) -> boost::asio::awaitable<Result<std::shared_ptr<executor::ScriptWorker>>> {
    // Opened once; a module that cannot be opened fails every creation with the same text.
    static const Result<void*> entry = modules::open_module(modules::kScriptModuleFile, modules::kScriptModuleEntry);
    if (!entry) co_return std::unexpected(entry.error());
    const modules::ScriptModule* module = reinterpret_cast<modules::ScriptModuleEntry>(*entry)();
    // Kept here until the creation has finished: the coroutine refers to the factory.
    const WorkerFactory factory = module->worker_factory(limits);
    auto creation = factory(std::move(deps), std::move(root_url));
    co_return co_await std::move(creation);
  };
}

}  // namespace zembrit::reactor
