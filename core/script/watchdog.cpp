// Bounds on scripts: busy code that never returns to the event loop, promises that never settle.

#include "script/runtime_impl.h"

#include <algorithm>
#include <chrono>

#include <time.h>

#include "log/log.h"

namespace zembrit::script {

void RuntimeImpl::fail_waiters(const std::string& reason) {
  auto failed = std::move(evaluations);
  evaluations.clear();
  waiter_count = 0;
  for (auto& [id, waiter] : failed) waiter.done(fail(reason));
}

void RuntimeImpl::check_deadlines() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::function<void(Result<void>)>> expired;
  for (auto it = evaluations.begin(); it != evaluations.end();) {
    if (it->second.deadline <= now) {
      expired.push_back(std::move(it->second.done));
      it = evaluations.erase(it);
    } else {
      ++it;
    }
  }
  waiter_count = evaluations.size();
  for (auto& done : expired) {
    done(failf("The script's promise did not settle within {} s", options.settle_limit.count() / 1000.0));
  }
}

// Runs beside the runtime thread. Script code counts as busy when the loop has not come round
// for the whole limit while the thread kept using the processor (a thread waiting for I/O or
// timers uses none).
void RuntimeImpl::watchdog_main() {
  using namespace std::chrono;
  auto tick = std::clamp<milliseconds>(options.busy_limit.count() > 0 ? options.busy_limit / 10 : seconds(1),
                                       milliseconds(5), seconds(1));
  if (options.settle_limit.count() > 0) tick = std::min<milliseconds>(tick, std::max<milliseconds>(options.settle_limit / 4, milliseconds(5)));
  clockid_t cpu_clock;
  bool have_cpu_clock = pthread_getcpuclockid(thread_handle, &cpu_clock) == 0;
  auto cpu_now = [&]() -> nanoseconds {
    timespec ts{};
    if (!have_cpu_clock || clock_gettime(cpu_clock, &ts) != 0) return nanoseconds(0);
    return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  };
  uint64_t turns = loop_turns.load();
  auto since = steady_clock::now();
  auto cpu_since = cpu_now();
  std::unique_lock lock(watchdog_mutex);
  while (!watchdog_wake.wait_for(lock, tick, [this] { return watchdog_stop; })) {
    if (waiter_count.load() > 0 && options.settle_limit.count() > 0) {
      mailbox->post(Task{[this](Scope&) { check_deadlines(); }, {}});
    }
    if (options.busy_limit.count() <= 0 || !have_cpu_clock) continue;
    auto now = steady_clock::now();
    auto current = loop_turns.load();
    if (current != turns) {
      turns = current;
      since = now;
      cpu_since = cpu_now();
      continue;
    }
    auto wall = now - since;
    if (wall < options.busy_limit) continue;
    auto cpu = cpu_now() - cpu_since;
    if (cpu * 2 < wall) {
      // Waiting, not computing: start a new window.
      since = now;
      cpu_since = cpu_now();
      continue;
    }
    log::warn(kTarget, "{}", busy_error());
    terminated_busy = true;
    isolate->TerminateExecution();
    // Give the stopped code time to unwind, then let scripts run again.
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(50));
    lock.lock();
    if (!halted) isolate->CancelTerminateExecution();
    std::string reason = busy_error();
    mailbox->post(Task{[this, reason](Scope&) {
                         terminated_busy = false;
                         v8::TryCatch ignored(isolate);
                         (void)call_api("clearAsyncContexts", {});
                         fail_waiters(reason);
                       },
                       {}});
    turns = loop_turns.load();
    since = steady_clock::now();
    cpu_since = cpu_now();
  }
}

}  // namespace zembrit::script
