#include "reactor/script_worker.h"

#include "ops/worker.h"

namespace zembrit::reactor {

namespace {

// Job execution's view of the script worker; every call goes through the worker's async mutex.
class HookWorker final : public executor::ScriptWorker {
 public:
  HookWorker(ops::SharedWorker worker, ops::Worker* state_view)
      : worker_(std::move(worker)), state_view_(state_view), deps_(ops::engine_deps(*state_view)) {}

  boost::asio::awaitable<Result<std::set<std::string>>> load_handler(std::string root_url) override {
    auto op = ops::load_handler(worker_, std::move(root_url));
    co_return co_await std::move(op);
  }

  boost::asio::awaitable<Result<void>> call_hook(const PrintJob& job, std::string event,
                                                 std::optional<std::string> extra) override {
    auto op = ops::call_hook(job, worker_, event, std::move(extra));
    co_return co_await std::move(op);
  }

  // The state slots are shared values with their own locks; no hook runs between jobs' steps.
  void begin_job(const PrintOptions& options) override { ops::set_job_state(worker(), deps_, options); }

  PrintOptions print_options() override { return ops::current_print_options(worker()); }

  std::optional<std::string> stopped() override { return worker().stopped(); }

 private:
  // The worker itself, for its state store only, which is safe from any thread and needs no
  // turn at the worker's mutex.
  ops::Worker& worker() { return *state_view_; }

  ops::SharedWorker worker_;
  ops::Worker* state_view_;
  // What fill_state put into the worker's first slot.
  std::shared_ptr<const ops::ScriptDeps> deps_;
};

}  // namespace

WorkerFactory default_worker_factory(ops::WorkerLimits limits) {
  return [limits](ops::ScriptDeps deps,
                  std::string root_url) -> boost::asio::awaitable<Result<std::shared_ptr<executor::ScriptWorker>>> {
    ZEMBRIT_CO_TRY_ASSIGN(auto worker, create_worker(root_url, limits));
    ops::Worker* state_view = nullptr;
    if (auto guard = worker->try_lock()) state_view = &**guard;
    if (!state_view) co_return fail("The new script worker is in use");
    ops::fill_state(*state_view, deps);
    co_return std::make_shared<HookWorker>(std::move(worker), state_view);
  };
}

}  // namespace zembrit::reactor
