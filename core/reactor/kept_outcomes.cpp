/*
 * Keeps print job outcomes and sent-job marks that could not reach the database in a file named
 * after the catalogue, one JSON line each, so a later run can write them. The keep and save
 * functions rewrite that file under the catalogue's lock whenever the in-memory marks or deferred
 * writes change. write_kept_outcomes runs as a coroutine that retries deferred writes with growing
 * pauses and then saves the file. settle_catalogue makes a last bounded retry at quit, and
 * apply_saved_outcomes replays the file at start, deferring lines that fail for a transient
 * reason.
 */
#include "reactor/kept_outcomes.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "async/sleep.h"
#include "base/file_writes.h"
#include "database/database.h"
#include "log/log.h"
#include "reactor/log_target.h"
#include "types/job_status.h"

namespace zembrit::reactor {
namespace {

// Retry pauses double from the first to the longest: 2, 4, 8, 16, then 30 seconds for every later
// retry.
constexpr std::chrono::seconds kFirstKeptRetryPause{2};
constexpr std::chrono::seconds kLongestKeptRetryPause{30};
// At quit, the lock is released for this long between retries so the job thread can take it.
constexpr std::chrono::milliseconds kQuitRetryPause{100};
// A saved file is read at start: one far larger than any number of kept outcomes is not.
constexpr std::uintmax_t kMaxSavedFileBytes = 64u << 20;

// For id 7 this gives {"sent":7}.
std::string sent_mark_form(std::int64_t id) { return nlohmann::json{{"sent", id}}.dump(); }

// Parsing without exceptions turns a malformed line into a discarded value, so it is never taken
// for a mark.
bool is_sent_mark(std::string_view form) {
  const auto parsed = nlohmann::json::parse(form, nullptr, false);
  return parsed.is_object() && parsed.contains("sent");
}

// The file holds the marks, then the forms (a write kept twice once); it goes when there is
// neither. The catalogue's lock held: the job thread and Quit both save.
Result<void> write_kept_file(const std::filesystem::path& file, const std::vector<std::int64_t>& marks,
                             const std::vector<std::string>& forms) {
  // Marks go first so the mark lines come out in the order the lock keeps them; empty forms and
  // repeats of a form already written are skipped.
  std::string text;
  for (const std::int64_t id : marks) text += sent_mark_form(id) + '\n';
  // The views point into forms, which outlives this set.
  std::set<std::string_view> written;
  for (const std::string& form : forms) {
    if (form.empty() || !written.insert(form).second) continue;
    text += form;
    text += '\n';
  }
  if (!text.empty()) return files::replace_file(file, text);
  std::error_code ec;
  // Removing a file that is already gone reports no error, so an empty save succeeds either way.
  std::filesystem::remove(file, ec);
  if (ec) return failf("Failed to remove {}: {}", file.string(), ec.message());
  return {};
}

Result<void> save_kept_under(database::Database::Lock& lock, const std::filesystem::path& file) {
  // An empty path means there is no file to keep in; nothing is written and the save counts as
  // done.
  if (file.empty()) return {};
  return write_kept_file(file, lock.kept_marks(), lock.deferred_forms());
}

Result<void> write_sent_mark(database::Database::Lock& db, std::int64_t id) {
  // A mark only moves the job to processing; a job already completed or failed keeps that outcome.
  ZEMBRIT_TRY(db->execute("UPDATE print_jobs SET status = ?, updated_at = ? WHERE id = ? AND status NOT IN (?, ?)",
                          job_status::kProcessing, db.now_text(), id, job_status::kCompleted, job_status::kFailed));
  return {};
}

}  // namespace

std::filesystem::path kept_outcomes_path(const std::filesystem::path& db_path) {
  // For a catalogue at jobs.db this gives jobs.db-outcomes.
  return db_path.string() + "-outcomes";
}

Result<void> keep_sent_mark(const database::Database& db, const std::filesystem::path& file, std::int64_t id) {
  if (file.empty()) return fail("there is no file to keep it in");
  auto lock = db.lock();
  // added is false when the id was already kept; the rollback then leaves that earlier mark in
  // place.
  const bool added = lock.keep_mark(id);
  auto saved = save_kept_under(lock, file);
  // Without this, a mark that never reached the file would still be saved by a later save.
  if (!saved && added) lock.drop_mark(id);
  return saved;
}

// Returns whether the id was kept.
bool drop_sent_mark(const database::Database& db, std::int64_t id) { return db.lock().drop_mark(id); }

Result<void> save_kept(const database::Database& db, const std::filesystem::path& file) {
  if (file.empty()) return {};
  auto lock = db.lock();
  return save_kept_under(lock, file);
}

Result<void> write_job_outcome(database::Database::Lock& db, PrintJob& job, const std::optional<std::string>& error) {
  if (error) {
    // A job the user canceled keeps saying so.
    ZEMBRIT_TRY(db->execute("UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE id = ? AND status <> ?",
                            job_status::kFailed, *error, db.now_text(), job.id, job_status::kCanceled));
    return {};
  }
  // With no error the whole job, as it stands, is saved.
  return database::save_print_job(db, job);
}

std::string kept_outcome_form(const PrintJob& job, const std::optional<std::string>& error) {
  PrintJob saved = job;
  // The document's data is dropped so the kept line stays small.
  saved.document.data.reset();
  nlohmann::json form = {{"job", nlohmann::json::parse(saved.to_json_text())},
                         {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
  // Replace rather than throw on bytes that are not valid UTF-8, so any job can still be kept.
  return form.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_kept_outcome(database::Database::Lock& db, std::string_view form) {
  // A line is either a mark {"sent": id} with an integer id of at least 1, or {"job": object,
  // "error": string or null}; anything else fails without being written.
  const auto parsed = nlohmann::json::parse(form, nullptr, false);
  if (parsed.is_object() && parsed.contains("sent")) {
    if (!parsed["sent"].is_number_integer() || parsed["sent"].get<std::int64_t>() < 1)
      return fail("not a kept mark of a sent job");
    return write_sent_mark(db, parsed["sent"].get<std::int64_t>());
  }
  if (!parsed.is_object() || !parsed.contains("job") || !parsed["job"].is_object() || !parsed.contains("error") ||
      !(parsed["error"].is_null() || parsed["error"].is_string()))
    return fail("not a kept outcome");
  auto job = PrintJob::from_json(parsed["job"].dump());
  if (!job) return failf("not a kept outcome: {}", job.error().message);
  if (job->id < 1) return fail("not a kept outcome: the job has no id");
  std::optional<std::string> error;
  if (parsed["error"].is_string()) error = parsed["error"].get<std::string>();
  return write_job_outcome(db, *job, error);
}

boost::asio::awaitable<void> write_kept_outcomes(database::Database db, std::shared_ptr<Clock> clock,
                                                 async::NotifyFlag kept, std::filesystem::path file,
                                                 async::CancellationToken ended) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!ended.is_cancelled()) {
    // Idle until a write is kept or the loop is ended, whichever comes first.
    if (!kept.get() && db.deferred_count() == 0) {
      auto changed = kept.wait_until_changed(false) || ended.cancelled();
      (void)co_await std::move(changed);
      if (ended.is_cancelled()) co_return;
    }
    // Each round starts again from the shortest pause.
    std::chrono::seconds pause = kFirstKeptRetryPause;
    while (db.deferred_count() > 0) {
      auto paused = async::sleep_for(*clock, pause) || ended.cancelled();
      (void)co_await std::move(paused);
      if (ended.is_cancelled()) co_return;
      // A retry that returns zero ends the round early.
      if (db.retry_deferred() == 0) break;
      pause = std::min(pause * 2, kLongestKeptRetryPause);
    }
    // Written: the file beside the catalogue lets them go.
    if (auto saved = save_kept(db, file); !saved) log::error(kTarget, "{}", saved.error().message);
    kept.set(false);
    // A write kept after the last look sets the flag again, or is seen here.
    if (db.deferred_count() > 0) kept.set(true);
  }
}

void settle_catalogue(const database::Database& db, const std::filesystem::path& file,
                      std::chrono::steady_clock::time_point deadline) {
  std::optional<database::Database::Lock> lock;
  for (;;) {
    auto attempt = db.lock_until(deadline);
    if (!attempt) break;
    lock.emplace(std::move(*attempt));
    // The lock is kept when nothing is left to retry or the deadline has passed; otherwise it is
    // given up before the pause.
    if (lock->retry_deferred() == 0 || std::chrono::steady_clock::now() >= deadline) break;
    lock.reset();
    std::this_thread::sleep_for(kQuitRetryPause);
  }
  if (!lock) {
    // The job loop holds it: what it keeps, it saves beside the catalogue itself.
    log::warn(kTarget, "The database was still in use when the time to quit was up");
  } else {
    std::size_t outcomes = 0;
    std::size_t marks = 0;
    for (const std::string& form : lock->deferred_forms()) {
      if (form.empty()) continue;
      ++(is_sent_mark(form) ? marks : outcomes);
    }
    // Marks are saved only when there is a file, so they count toward what is kept only then.
    if (!file.empty()) marks += lock->kept_marks().size();
    if (auto saved = save_kept_under(*lock, file); !saved) {
      if (outcomes + marks > 0)
        log::error(kTarget, "{} print job outcomes could not be written to the database and are lost: {}",
                   outcomes + marks, saved.error().message);
    } else {
      if (outcomes > 0)
        log::warn(kTarget, "{} print job outcomes could not be written to the database; kept in {} for the next start",
                  outcomes, file.string());
      if (marks > 0)
        log::warn(kTarget, "{} print jobs sent to the printer could not be recorded as printing; kept in {} for the next start",
                  marks, file.string());
    }
    lock.reset();
  }
  // The checkpoint runs whether or not the lock was gained, bounded by the same deadline.
  if (auto done = database::checkpoint(db, deadline); !done)
    log::warn(kTarget, "Failed to move the database's write-ahead log into its file: {}", done.error().message);
}

std::size_t apply_saved_outcomes(const database::Database& db, const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A missing file gives an error here and means nothing was kept.
  if (ec) return 0;  // none saved
  if (size > kMaxSavedFileBytes) {
    log::error(kTarget, "The kept print job outcomes in {} are too large to read ({} bytes); left as they are",
               file.string(), size);
    return 0;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> left;
  int written = 0;
  int marked = 0;
  std::string line;
  {
    // One lock spans the whole file so no other write interleaves with the replay.
    auto lock = db.lock();
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto done = write_kept_outcome(lock, line);
      // A mark counts only when its update changed a row.
      if (done && is_sent_mark(line)) {
        // A mark that finds the job's outcome written changes nothing.
        if (lock->changes() > 0) ++marked;
      } else if (done) {
        ++written;
      } else if (database::is_transient_failure(done.error())) {
        log::error(kTarget, "Failed to write a kept print job outcome: {}", done.error().message);
        left.push_back(line);
      } else {
        log::error(kTarget, "Dropped a kept print job outcome that cannot be written: {}", done.error().message);
      }
    }
  }
  // The file is closed before save_kept rewrites or removes it.
  in.close();
  // The lines left are written with the next change that reaches the file, or by the kept
  // outcomes' writer; the file keeps them meanwhile.
  for (const std::string& kept : left)
    db.defer([kept](database::Database::Lock& lock) { return write_kept_outcome(lock, kept); }, kept);
  // Rewrites the file to hold only the left lines and any kept marks, or removes it when there are
  // none.
  if (auto saved = save_kept(db, file); !saved) log::error(kTarget, "{}", saved.error().message);
  if (marked > 0)
    log::info(kTarget, "Print jobs the last run sent to the printer without recording it: {} recorded as printing",
              marked);
  log::info(kTarget, "Print job outcomes kept by the last run: {} written, {} still kept", written, left.size());
  // Returns how many lines are still kept.
  return left.size();
}

}  // namespace zembrit::reactor
