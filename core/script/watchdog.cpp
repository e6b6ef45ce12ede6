// Bounds on scripts: code that keeps the runtime thread from its event loop (spinning or blocked),
// promises that never settle. Both are watched from a thread of their own, so a runtime thread
// that never comes back cannot hold up the calls waiting for it.

#include "script/runtime_impl.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/given_up_threads.h"
#include "log/log.h"

namespace zembrit::script {

void RuntimeImpl::count_stop() {
  if (stops) std::atomic_ref<int32_t>(*static_cast<int32_t*>(stops->Data())).fetch_add(1);
}

void RuntimeImpl::note_stopped_call(uint64_t id) {
  auto* slots = static_cast<int32_t*>(calls->Data());
  std::atomic_ref<int32_t> next(slots[kStoppedCallSlots + 1]);
  const int32_t at = next.load();
  std::atomic_ref<int32_t>(slots[1 + at]).store(static_cast<int32_t>(id));
  next.store((at + 1) % kStoppedCallSlots);
}

bool RuntimeImpl::call_stopped(uint64_t id) const {
  if (id == 0) return false;
  for (int i = 1; i <= kStoppedCallSlots; ++i) {
    if (static_cast<uint64_t>(static_cast<uint32_t>(call_slot(i))) == id) return true;
  }
  return std::find(stopped_calls.begin(), stopped_calls.end(), id) != stopped_calls.end();
}

void RuntimeImpl::charge_error(uint64_t call, const std::string& text) {
  if (call == 0) return;
  {
    std::lock_guard lock(waiters_mutex);
    if (auto it = evaluations.find(call); it != evaluations.end()) {
      if (it->second.catch_uncaught && !it->second.uncaught) it->second.uncaught = text;
      return;
    }
  }
  log::warn(kTarget, "An uncaught error of a script call that has ended is dropped: {}", text);
}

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
  const int blocked = given_up_threads::add();
  log::warn(kTarget,
            "The script runtime's thread is given up with its memory and descriptors until its call returns ({} such "
            "threads now; no new script runtime starts while there are {})",
            blocked, kMaxAbandonedRuntimeThreads);
  abandoned = true;
  {
    // Should the thread come back, it leaves node::Stop's termination in effect.
    std::lock_guard stop_lock(stop_mutex);
    halted = true;
  }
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
    if (options.busy_limit.count() <= 0 || !bootstrapped.load()) continue;
    const int64_t since = active_since.load();
    if (since == 0 || nanoseconds(steady_ns() - since) < options.busy_limit) continue;

    log::warn(kTarget, "{}", busy_error());
    terminated_busy = true;
    // The stop fails the call whose code it stops, whatever that code does while it unwinds (a
    // result it still delivers is dropped); the other calls go on. Code of no call fails every
    // call that was waiting when the stop began. What the stopped call left queued is dropped
    // from now on (bootstrap.js reads the stopped calls from host.calls).
    const auto stopped_call = static_cast<uint64_t>(static_cast<uint32_t>(call_slot(0)));
    std::vector<Waiter> stopped;
    if (stopped_call != 0) {
      note_stopped_call(stopped_call);
      if (auto waiter = take_waiter(stopped_call); waiter.done) stopped.push_back(std::move(waiter));
    } else {
      stopped = take_all_waiters();
    }
    auto back_by = [&](steady_clock::time_point until) {
      while (steady_clock::now() < until) {
        if (watchdog_wake.wait_for(lock, std::min<milliseconds>(tick, milliseconds(10)), stopping)) return true;
        if (active_since.load() != since) return true;
      }
      return false;
    };
    // Node retries some calls (its timers) once the stopped code has unwound, and may then run
    // script code again: stop again every 50 ms until the thread is back in its loop or the stuck
    // limit has passed. The thread itself clears what is left of the request once back.
    const auto give_up = steady_clock::now() + options.stuck_limit;
    bool back = false;
    // A thread that termination has not brought back by then sits in a blocking call: what it
    // waits for is ended.
    const auto interrupt_at = steady_clock::now() + std::min<milliseconds>(options.stuck_limit / 4, seconds(1));
    bool interrupted = false;
    do {
      {
        std::lock_guard stop_lock(stop_mutex);
        if (active_since.load() != since) {
          back = true;
          break;
        }
        isolate->TerminateExecution();
      }
      if (!interrupted && steady_clock::now() >= interrupt_at) {
        interrupt_blocking_call();
        interrupted = true;
      }
      back = back_by(steady_clock::now() + milliseconds(50));
      if (watchdog_stop) {
        for (auto& waiter : stopped) waiter.done(fail(busy_error()));
        return;
      }
    } while (!back && steady_clock::now() < give_up);
    if (!back) {
      const std::string reason =
          fmt::format("The script runtime stopped: a script blocked its thread for {} ms and did not return "
                      "when it was stopped",
                      duration_cast<milliseconds>(options.busy_limit + options.stuck_limit).count());
      abandon(reason);
      for (auto& waiter : stopped) waiter.done(fail(reason));
      return;
    }
    // Back in its loop. The ticks the stopped code queued are dropped from now on: the thread may
    // already run them again (Node keeps its tick queue across a termination, and runs it at the
    // next callback) before it takes its next task.
    count_stop();
    // The stopped code's promises never settle. The runtime is made ready for the next call
    // before the stopped ones learn of their end (their callers go on at once).
    mailbox->post(Task{[this, stopped_call](Scope&) {
                         terminated_busy = false;
                         if (stopped_call != 0) {
                           stopped_calls.push_back(stopped_call);
                           while (stopped_calls.size() > 256) stopped_calls.pop_front();
                         }
                         v8::TryCatch ignored(isolate);
                         (void)call_api("forgetStoppedCode", {v8::Number::New(isolate, static_cast<double>(stopped_call))});
                         // What the stopped code allocated while it spun has grown the heap (its
                         // young generation most): a full collection gives that back.
                         isolate->LowMemoryNotification();
                       },
                       {}});
    for (auto& waiter : stopped) waiter.done(fail(busy_error()));
  }
}

namespace {

// The child processes of the task `tid` of process `pid` ("/proc/PID/task/TID/children").
std::vector<pid_t> children_of(pid_t pid, pid_t tid) {
  std::vector<pid_t> out;
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, tid));
  pid_t child = 0;
  while (out.size() < 4096 && in >> child) out.push_back(child);
  return out;
}

// Every thread of `pid`.
std::vector<pid_t> tasks_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (out.size() >= 4096) break;
    pid_t tid = 0;
    const std::string name = it->path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc{}) out.push_back(tid);
  }
  return out;
}

}  // namespace

void RuntimeImpl::interrupt_blocking_call() {
  // The runtime thread's children and all their descendants, at most kMaxEnded of them.
  constexpr std::size_t kMaxEnded = 1024;
  std::vector<pid_t> tree = children_of(::getpid(), thread_tid);
  for (std::size_t i = 0; i < tree.size() && tree.size() < kMaxEnded; ++i) {
    for (pid_t task : tasks_of(tree[i])) {
      for (pid_t child : children_of(tree[i], task)) {
        if (tree.size() >= kMaxEnded) break;
        if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
      }
    }
  }
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  if (!tree.empty())
    log::warn(kTarget, "Ended {} processes that the stopped script started and waited for", tree.size());
  // A system call that does not restart (a read, a wait) returns on the signal.
  if (thread_tid != 0) (void)pthread_kill(thread_handle, interrupt_signal());
}

}  // namespace zembrit::script
