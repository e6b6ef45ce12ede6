// Bounds on scripts: code that keeps the runtime thread from its event loop (spinning or blocked),
// promises that never settle. Both are watched from a thread of their own, so a runtime thread
// that never comes back cannot hold up the calls waiting for it.

#include "script/runtime_impl.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"

namespace zembrit::script {

RuntimeImpl::Waiter RuntimeImpl::take_waiter(uint64_t id) {
  std::lock_guard lock(waiters_mutex);
  auto it = evaluations.find(id);
  if (it == evaluations.end()) return {};
  Waiter waiter = std::move(it->second);
  evaluations.erase(it);
  return waiter;
}

std::vector<RuntimeImpl::Waiter> RuntimeImpl::take_all_waiters() {
  std::vector<Waiter> out;
  std::lock_guard lock(waiters_mutex);
  for (auto& [id, waiter] : evaluations) out.push_back(std::move(waiter));
  evaluations.clear();
  return out;
}

void RuntimeImpl::fail_waiters(const std::string& reason) {
  for (auto& waiter : take_all_waiters()) waiter.done(fail(reason));
}

void RuntimeImpl::expire_waiters() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::function<void(Result<void>)>> expired;
  {
    std::lock_guard lock(waiters_mutex);
    for (auto it = evaluations.begin(); it != evaluations.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.done));
        it = evaluations.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& done : expired) {
    done(failf("The script's promise did not settle within {} s", options.settle_limit.count() / 1000.0));
  }
}

void RuntimeImpl::abandon(const std::string& reason) {
  log::error(kTarget, "{}", reason);
  abandoned = true;
  halted = true;
  std::deque<Task> left;
  {
    std::lock_guard lock(mailbox->mutex);
    if (!mailbox->halted) mailbox->halted = reason;
    mailbox->open = false;
    left.swap(mailbox->tasks);
    // Should the thread ever come back, it ends at once.
    if (mailbox->wakeup) uv_async_send(mailbox->wakeup);
    mailbox->changed.notify_all();
  }
  Error error(reason);
  for (auto& task : left) {
    if (task.cancel) task.cancel(error);
  }
  fail_waiters(reason);
  std::lock_guard lock(env_mutex);
  if (env_alive) node::Stop(env);
}

// Runs beside the runtime thread. The thread counts as busy from the moment it leaves its loop's
// wait (for I/O, timers or tasks) until it is back there, whether the script computes or sits
// in a blocking call (Atomics.wait, child_process.execSync).
void RuntimeImpl::watchdog_main() {
  using namespace std::chrono;
  auto tick = std::clamp<milliseconds>(options.busy_limit.count() > 0 ? options.busy_limit / 10 : seconds(1),
                                       milliseconds(5), seconds(1));
  if (options.settle_limit.count() > 0) tick = std::min<milliseconds>(tick, std::max<milliseconds>(options.settle_limit / 4, milliseconds(5)));
  auto stopping = [this] { return watchdog_stop; };
  std::unique_lock lock(watchdog_mutex);
  while (!watchdog_wake.wait_for(lock, tick, stopping)) {
    if (options.settle_limit.count() > 0) expire_waiters();
    if (options.busy_limit.count() <= 0) continue;
    const int64_t since = active_since.load();
    if (since == 0 || nanoseconds(steady_ns() - since) < options.busy_limit) continue;

    log::warn(kTarget, "{}", busy_error());
    terminated_busy = true;
    auto back_by = [&](steady_clock::time_point until) {
      while (steady_clock::now() < until) {
        if (watchdog_wake.wait_for(lock, std::min<milliseconds>(tick, milliseconds(10)), stopping)) return true;
        if (active_since.load() != since) return true;
      }
      return false;
    };
    // Node retries some calls (its timers) for as long as termination stays requested, and may
    // then run script code again: stop, give the code a moment to unwind, let scripts run again,
    // and repeat until the thread is back in its loop or the stuck limit has passed.
    const auto give_up = steady_clock::now() + options.stuck_limit;
    bool back = false;
    do {
      isolate->TerminateExecution();
      back = back_by(steady_clock::now() + milliseconds(50));
      if (watchdog_stop) return;
      if (!halted) isolate->CancelTerminateExecution();
    } while (!back && steady_clock::now() < give_up);
    if (!back) {
      abandon(fmt::format("The script runtime stopped: a script blocked its thread for {} ms and did not return "
                          "when it was stopped",
                          duration_cast<milliseconds>(options.busy_limit + options.stuck_limit).count()));
      return;
    }
    // Back in its loop. The stopped code's promises never settle.
    fail_waiters(busy_error());
    mailbox->post(Task{[this](Scope&) {
                         terminated_busy = false;
                         v8::TryCatch ignored(isolate);
                         (void)call_api("clearAsyncContexts", {});
                       },
                       {}});
  }
}

}  // namespace zembrit::script
