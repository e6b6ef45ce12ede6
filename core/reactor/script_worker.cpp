#include "reactor/script_worker.h"

namespace zembrit::reactor {

WorkerFactory default_worker_factory() {
  return [](std::shared_ptr<AppContext>, const std::string&) -> Result<std::shared_ptr<executor::ScriptWorker>> {
    return fail("the script host is not built in");
  };
}

}  // namespace zembrit::reactor
