#include "reactor/job_loop.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "async/sleep.h"
#include "async/spawn.h"
#include "base/duration.h"
#include "database/database.h"
#include "executor/job_control.h"
#include "log/log.h"
#include "reactor/kept_outcomes.h"
#include "reactor/log_target.h"
#include "reactor/recovery.h"
#include "reactor/script_worker.h"
#include "reactor/worker_keeper.h"
#include "types/events.h"
#include "types/job_status.h"

namespace zembrit::reactor {
namespace {

// An outcome that cannot be written is tried five times, 2, 4, 8 and 16 s apart (30 s in all).
constexpr int kOutcomeWriteTries = 5;
constexpr std::chrono::seconds kFirstOutcomeRetryPause{2};
// A job's stored error text is cut beyond this many bytes (at a character's start), with a mark.
constexpr std::size_t kStoredErrorLimit = 8192;

std::string bounded_error(std::string text) {
  if (text.size() <= kStoredErrorLimit) return text;
  std::size_t end = kStoredErrorLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const std::size_t cut = text.size() - end;
  text.resize(end);
  text += fmt::format("… [{} more bytes cut]", cut);
  return text;
}

boost::asio::awaitable<void> loop_hook(executor::JobExecutor& exec, std::string_view event, const PrintJob& job) {
  log::Span span{fmt::format("on_{}", event), {{"id", std::to_string(job.id)}}};
  // A failing hook has been logged by run_hook and does not affect the job.
  auto hook = executor::run_hook(exec, event, job);
  (void)co_await std::move(hook);
}

// How long a job whose start cannot be recorded anywhere (a full disk, a catalogue held by
// another program and no room beside it) waits for that before it fails unsent; the tries are
// kFirstTakeUpPause, doubled up to kLongestTakeUpPause, apart.
constexpr std::chrono::minutes kSpoolMarkWaitLimit{5};
// The code of the failure that ends that wait at Quit: nothing was sent, the row stays "queued".
constexpr long kUnsentAtQuit = -0x5155;

// One try at recording the job as printing: in its row, else beside the catalogue. nullopt when
// it is recorded; else the failure and whether waiting may mend it.
struct MarkFailure {
  Error error;
  bool transient = false;
};
std::optional<MarkFailure> try_mark_processing(const database::Database& catalogue,
                                               const std::filesystem::path& kept_file, std::int64_t id,
                                               bool first) {
  Result<int> marked;
  {
    auto db = catalogue.lock();
    marked = db->execute("UPDATE print_jobs SET status = ?, updated_at = ? WHERE id = ? AND status <> ?",
                         job_status::kProcessing, db.now_text(), id, job_status::kCanceled);
  }
  // Canceled by the user while its hooks ran: it is not sent.
  if (marked && *marked == 0 && executor::skips_job(catalogue, id))
    return MarkFailure{Error(std::string(executor::kCanceledError)), false};
  if (marked) return std::nullopt;
  if (first) log::warn(kTarget, "Failed to record print job {} as processing: {}", id, marked.error().message);
  if (!database::is_transient_failure(marked.error()))
    return MarkFailure{Error(fmt::format("Failed to record print job {} as processing: {}", id, marked.error().message)),
                       false};
  if (auto kept = keep_sent_mark(catalogue, kept_file, id); !kept)
    return MarkFailure{Error(fmt::format("Failed to record print job {} as processing: {}; nor could it be kept beside "
                                         "the database: {}",
                                         id, marked.error().message, kept.error().message)),
                       true};
  log::warn(kTarget, "Print job {} is recorded as processing in {} until its outcome is written", id,
            kept_file.string());
  return std::nullopt;
}

// The row says the job is printing, from the moment its document goes to the spooler: a job cut
// off by the program's end after that is marked failed at the next start instead of being
// printed a second time; one cut off before (in its hooks) stays queued and runs again. A row
// that cannot say it (the file is locked) has the mark kept beside the catalogue instead, where
// the next start finds it after any end of the program. When neither can be written (the disk is
// full), the job waits for room, up to kSpoolMarkWaitLimit: a job accepted before the disk filled
// prints once space returns instead of failing; past the limit it fails unsent, and at Quit it
// stays queued for the next start.
boost::asio::awaitable<Result<void>> mark_processing(database::Database catalogue, std::filesystem::path kept_file,
                                                     std::shared_ptr<Clock> clock, async::CancellationToken quit,
                                                     std::int64_t id) {
  if (id < 1) co_return Result<void>{};
  const Clock::time_point since = clock->now();
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstTakeUpPause);
  for (bool first = true;; first = false) {
    std::optional<MarkFailure> failure = try_mark_processing(catalogue, kept_file, id, first);
    if (!failure) {
      if (!first) log::info(kTarget, "Print job {} is recorded as processing after waiting {}", id,
                            duration_text(clock->now() - since));
      co_return Result<void>{};
    }
    if (failure->transient && quit.is_cancelled())
      co_return std::unexpected(Error(failure->error.message, kUnsentAtQuit));
    if (!failure->transient || clock->now() - since >= kSpoolMarkWaitLimit)
      co_return std::unexpected(std::move(failure->error));
    if (first)
      log::warn(kTarget, "Print job {} waits until it can be recorded as printing (at most {}): {}", id,
                duration_text(kSpoolMarkWaitLimit), failure->error.message);
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiting = async::sleep_for(*clock, pause) || quit.cancelled();
    (void)co_await std::move(waiting);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestTakeUpPause);
  }
}

// One job from its announcement to its recorded end; false when Quit came before it started
// (its row stays "queued" for the next start).
boost::asio::awaitable<bool> handle_job(executor::JobExecutor& exec, const JobLoopDeps& deps, PrintJob job,
                                        std::optional<std::string> no_worker, const Clock& clock,
                                        const async::NotifyFlag& kept) {
  const auto start = std::chrono::steady_clock::now();
  // Canceled by the user while it waited on the queue: passed over.
  if (executor::skips_job(deps.db, job.id)) {
    log::info(kTarget, "Print job {} was canceled before it started; not printed", job.id);
    co_return true;
  }
  const async::InFlight::Ticket running = deps.jobs_running.enter();
  deps.events.send(PrintJobEvent::Created{job});
  if (no_worker) {
    // Without a working script runtime no hook can run: the job fails rather than printing
    // unseen by the user's script.
    const Result<void> failed = fail(*no_worker);
    auto recording = record_outcome(deps.db, deps.events, job, failed, clock, deps.quit, kept, deps.kept_outcomes);
    co_await std::move(recording);
    co_return true;
  }
  co_await loop_hook(exec, hook_event::kCreated, job);
  deps.events.send(PrintJobEvent::StatusChanged{job.id, std::string(job_status::kQueued)});
  co_await loop_hook(exec, hook_event::kQueue, job);
  if (deps.quit.is_cancelled()) co_return false;

  // A job another machine sent fetches its document from public addresses only; when that cannot
  // be read, it is taken for one.
  bool remote = true;
  if (auto found = database::is_remote_print_job(deps.db, job.id)) {
    remote = *found;
  } else {
    log::warn(kTarget, "Failed to read where print job {} came from: {}", job.id, found.error().message);
  }

  Result<void> outcome;
  try {
    auto execution = executor::execute_job(exec, job, remote);
    outcome = co_await std::move(execution);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  } catch (...) {
    outcome = fail("unknown failure");
  }
  if (!outcome && outcome.error().code == kUnsentAtQuit) {
    log::info(kTarget, "Quitting: print job {} was not sent ({}) and stays queued for the next start", job.id,
              outcome.error().message);
    co_return false;
  }
  // The finished job's document stays readable by scripts, but its bytes are let go: the map
  // would otherwise keep every document ever printed in memory.
  {
    std::lock_guard lock(deps.documents->mutex);
    if (auto it = deps.documents->map.find(job.id); it != deps.documents->map.end()) it->second.data.reset();
  }
  if (!outcome && outcome.error().message.find(executor::kCanceledError) != std::string::npos) {
    // Canceled during its hooks: never sent, and its row keeps saying so.
    log::info(kTarget, "Print job {} was canceled before it was sent; not printed", job.id);
    deps.events.send(PrintJobEvent::Canceled{job.id});
    co_return true;
  }
  auto recording = record_outcome(deps.db, deps.events, job, outcome, clock, deps.quit, kept, deps.kept_outcomes);
  co_await std::move(recording);
  log::debug(kTarget, "Total elapsed: {}", elapsed_text(start));
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> record_outcome(const database::Database& catalogue, const EventSink& events, PrintJob& job,
                                            const Result<void>& outcome, const Clock& clock,
                                            const async::CancellationToken& quit, const async::NotifyFlag& kept,
                                            const std::filesystem::path& kept_file) {
  std::optional<std::string> error;
  if (!outcome) {
    error = bounded_error(outcome.error().message);
    log::error(kTarget, "Failed to execute print job: {}", *error);
  } else {
    job.status = std::string(job_status::kCompleted);
    job.error.reset();
  }
  const std::string_view word = error ? job_status::kFailed : job_status::kCompleted;

  // A locked or unwritable file is tried again after growing pauses; the database lock is let go
  // in between.
  Result<void> written;
  bool kept_now = false;
  std::chrono::seconds pause = kFirstOutcomeRetryPause;
  for (int attempt = 1;; ++attempt) {
    {
      auto db = catalogue.lock();
      written = write_job_outcome(db, job, error);
    }
    if (written || !database::is_transient_failure(written.error()) || attempt == kOutcomeWriteTries) break;
    // At Quit the outcome is kept at once: Quit's own wait writes it or saves it for the next start.
    if (quit.is_cancelled()) break;
    using namespace boost::asio::experimental::awaitable_operators;
    log::warn(kTarget, "Failed to record print job {} as {}: {}; trying again in {}s", job.id, word,
              written.error().message, pause.count());
    auto paused = async::sleep_for(clock, pause) || quit.cancelled();
    (void)co_await std::move(paused);
    pause *= 2;
  }
  if (!written) {
    if (error)
      log::error(kTarget, "Failed to record print job {} as failed (error: {}): {}", job.id, *error,
                 written.error().message);
    else
      log::error(kTarget, "Failed to record print job {} as completed: {}", job.id, written.error().message);
    if (database::is_transient_failure(written.error())) {
      // Kept in memory and written with the next change that reaches the file, or by the kept
      // outcomes' writer once the file takes writes again.
      std::string form = kept_outcome_form(job, error);
      PrintJob kept_job = job;
      kept_job.document.data.reset();
      catalogue.defer(
          [job = std::move(kept_job), error, id = job.id, word](database::Database::Lock& db) mutable -> Result<void> {
            auto later = write_job_outcome(db, job, error);
            if (later) log::info(kTarget, "Recorded print job {} as {}", id, word);
            return later;
          },
          std::move(form));
      kept.set(true);
      kept_now = true;
      log::warn(kTarget, "Print job {} is recorded as {} with the next change of the database", job.id, word);
    }
  }
  // Written or kept: a mark that the job was sent is no longer needed. What is kept is kept
  // beside the catalogue as well, for a start after a crash.
  const bool mark_dropped = (written || kept_now) && drop_sent_mark(catalogue, job.id);
  if (mark_dropped || kept_now) {
    if (auto saved = save_kept(catalogue, kept_file); !saved) log::error(kTarget, "{}", saved.error().message);
  }
  if (error)
    events.send(PrintJobEvent::Failed{job.id, *error});
  else
    events.send(PrintJobEvent::Completed{job.id});
}

boost::asio::awaitable<void> run_job_loop(std::string root_url, JobLoopDeps deps, JobLoopOptions options) {
  const std::shared_ptr<Clock> clock = options.clock ? options.clock : Clock::system();
  WorkerFactory factory = options.create_worker ? options.create_worker : default_worker_factory();
  std::shared_ptr<executor::ScriptWorker> worker;
  // Without a worker every job fails (its hooks cannot run) until the keeper has made one.
  std::optional<std::string> no_worker;
  auto creation = factory(deps.script, root_url);
  if (auto created = co_await std::move(creation)) {
    worker = std::move(*created);
  } else {
    log::error(kTarget, "Failed to create the script worker: {}", created.error().message);
    no_worker = created.error().message;
  }

  executor::JobExecutor exec{deps.execution, worker, deps.documents, {}, options.print, options.http,
                             [db = deps.db, file = deps.kept_outcomes, clock, quit = deps.quit](const PrintJob& job) {
                               return mark_processing(db, file, clock, quit, job.id);
                             }};
  // Outcomes the catalogue could not take are written by a task of their own once it can; it
  // ends with the loop (a loop whose queue has closed).
  const async::NotifyFlag kept;
  struct EndsWithLoop {
    async::CancellationToken ended;
    ~EndsWithLoop() { ended.cancel(); }
  } writer;
  async::spawn(co_await boost::asio::this_coro::executor,
               write_kept_outcomes(deps.db, clock, kept, deps.kept_outcomes, writer.ended), boost::asio::detached);
  WorkerKeeper keeper(factory, deps.script, root_url, options.clock, std::move(no_worker));
  if (worker) {
    auto load = worker->load_handler(root_url);
    // Whatever loading achieved stays in force; its own failures are logged where they happen.
    if (auto capabilities = co_await std::move(load)) exec.capabilities = std::move(*capabilities);
  }

  for (;;) {
    auto receiver = co_await deps.jobs->lock();
    // Waits for the next job without polling: a queued job starts at once.
    auto received = co_await receiver->receive();
    if (!received) {
      log::error(kTarget, "No job received, channel might be closed");
      co_return;
    }
    const std::int64_t id = received->id;
    // After Quit no job starts: the ones not started stay "queued" for the next start.
    bool started = false;
    if (!deps.quit.is_cancelled()) {
      auto readiness = keeper.ready(exec);
      auto no_worker = co_await std::move(readiness);
      auto handling = handle_job(exec, deps, std::move(*received), std::move(no_worker), *clock, kept);
      started = co_await std::move(handling);
    }
    if (!started) {
      log::info(kTarget, "Quitting: print job {} and the jobs after it stay queued for the next start", id);
      // Parked while the queue is open, not returned: the process ends soon, and the script
      // worker is not torn down meanwhile on this thread. Jobs that still come stay "queued" in
      // the catalogue for the next start; taken off the queue, they keep no sender waiting.
      for (;;) {
        auto next = receiver->receive();
        if (!co_await std::move(next)) break;
      }
      co_return;
    }
  }
}

void spawn_job_worker(JobLoopDeps deps, std::string root_url, JobLoopOptions options) {
  std::thread([deps = std::move(deps), root_url = std::move(root_url), options = std::move(options)]() mutable {
    boost::asio::io_context io(1);
    async::spawn(io, run_job_loop(std::move(root_url), std::move(deps), std::move(options)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::error(kTarget, "The job loop ended: {}", ex.what());
                   } catch (...) {
                     log::error(kTarget, "The job loop ended");
                   }
                 });
    io.run();
  }).detach();
}

}  // namespace zembrit::reactor
