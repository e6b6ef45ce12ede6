#pragma once
// What the catalogue could not take when the job loop wrote it (a file locked by another program,
// a full disk): the outcomes of jobs, and the marks of jobs sent to the printer whose row could
// not say "processing". The loop keeps outcomes with Database::defer and writes them as soon as
// the file takes writes; a file beside the catalogue holds both, kept and marks, from the moment
// they are kept, so that the next start writes them before its recovery even after a crash: a
// job known to have been sent is then taken for one cut off while printing, never printed again.
// Quit waits for the kept writes within its wait and saves what is still kept.
//
//   reactor::apply_saved_outcomes(ctx->db, reactor::kept_outcomes_path(ctx->db_path));  // at start
//   reactor::keep_sent_mark(db, file, job.id);   // before the document goes to the spooler
//   reactor::settle_catalogue(ctx->db, reactor::kept_outcomes_path(ctx->db_path), deadline);  // at Quit

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/notify_flag.h"
#include "base/clock.h"
#include "base/error.h"
#include "database/handle.h"
#include "types/print_job.h"

namespace zembrit::reactor {

// "<catalogue>-outcomes": what a run could not write, one JSON object a line.
std::filesystem::path kept_outcomes_path(const std::filesystem::path& db_path);

// Job `id` goes to the spooler, and its row could not be marked "processing": the mark is kept
// in `file`, on disk, when this returns. Fails when it cannot be kept (the job must then not be
// sent). Until the job's outcome is written or kept (drop_sent_mark), every save of the file
// holds the mark.
Result<void> keep_sent_mark(const database::Database& db, const std::filesystem::path& file, std::int64_t id);
// The outcome of job `id` is written or kept: its mark is let go. True when there was one (the
// file is then to be saved). The marks are the catalogue's (Database::Lock::keep_mark).
bool drop_sent_mark(const database::Database& db, std::int64_t id);
// Writes `file` anew from the kept marks and the kept writes (Database::deferred_forms); removes
// it when nothing is kept.
Result<void> save_kept(const database::Database& db, const std::filesystem::path& file);

// Writes one outcome: "failed" with `error` (the other columns as the producer stored them), or
// the whole job as execution left it.
Result<void> write_job_outcome(database::Database::Lock& db, PrintJob& job, const std::optional<std::string>& error);

// The outcome as one line of JSON (the job without its document's bytes), and back. A mark's
// line is written back too: the row says "processing" unless it holds an outcome already.
std::string kept_outcome_form(const PrintJob& job, const std::optional<std::string>& error);
Result<void> write_kept_outcome(database::Database::Lock& db, std::string_view form);

// While `kept` is set or writes are kept, makes the kept writes again after growing pauses (2 s,
// 4 s, ... at most 30 s) until none is left, saves `file` without them, then clears the flag;
// returns once `ended` is cancelled (the job loop that keeps the writes has ended).
boost::asio::awaitable<void> write_kept_outcomes(database::Database db, std::shared_ptr<Clock> clock,
                                                 async::NotifyFlag kept, std::filesystem::path file,
                                                 async::CancellationToken ended);

// At Quit: makes the kept writes again until none is left or `deadline` has passed (each try
// at least once), saves what is still kept in `file`, and moves the write-ahead log into the
// catalogue file. Every wait for the database ends by `deadline`. What fails is logged.
void settle_catalogue(const database::Database& db, const std::filesystem::path& file,
                      std::chrono::steady_clock::time_point deadline);

// At start, before the recovery of unfinished jobs: writes what `file` holds and removes it; the
// lines that cannot be written (the file is locked) are kept (Database::defer) and stay in the
// file. Returns how many are left: the recovery must then wait for the next start, since a job
// these lines say was sent could otherwise be printed again.
std::size_t apply_saved_outcomes(const database::Database& db, const std::filesystem::path& file);

}  // namespace zembrit::reactor
