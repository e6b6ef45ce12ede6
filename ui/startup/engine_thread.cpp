#include "startup/engine_thread.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "app_state/oauth_callbacks.h"
#include "async/spawn.h"
#include "log/log.h"
#include "reactor/start.h"
#include "startup/log_target.h"

namespace zembrit::startup {
namespace {

boost::asio::awaitable<void> run_engine(EngineValues values) {
  reactor::StartOptions options;
  options.flush_log = values.flush_log;
  options.on_listening = values.on_listening;
  // The start-up serves the HTTP service until the process ends; what it returns is not looked at.
  (void)co_await reactor::start(values.engine_context, values.printer_manager, values.root_url,
                                values.scripts_dir, std::move(options));
}

// One worker per processor the program may run on (its CPU affinity, as a process started with
// taskset or in a container with fewer cores sees it), not per processor of the machine.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void engine_thread(EngineValues values) {
  const unsigned workers = processors();
  boost::asio::io_context io(static_cast<int>(workers));
  auto work = boost::asio::make_work_guard(io);
  async::spawn(io, app_state::handle_oauth_callbacks(values.sign_in), boost::asio::detached);
  async::spawn(io, run_engine(std::move(values)), boost::asio::detached);
  // The engine thread is one of the runtime's workers.
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  log::debug(kTarget, "Engine thread finished");
}

}  // namespace

void start_engine_thread(EngineValues values) {
  std::thread([values = std::move(values)]() mutable { engine_thread(std::move(values)); }).detach();
}

}  // namespace zembrit::startup
