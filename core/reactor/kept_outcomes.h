#pragma once
// Outcomes of jobs that the catalogue could not take when the job loop recorded them (a file
// locked by another program, a full disk). The loop keeps them with Database::defer and writes
// them as soon as the file takes writes; Quit waits for them within its wait, and saves the ones
// still kept beside the catalogue, where the next start writes them before its recovery.
//
//   reactor::apply_saved_outcomes(ctx->db, reactor::kept_outcomes_path(ctx->db_path));  // at start
//   reactor::settle_catalogue(ctx->db, reactor::kept_outcomes_path(ctx->db_path), deadline);  // at Quit

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/notify_flag.h"
#include "base/clock.h"
#include "base/error.h"
#include "database/handle.h"
#include "types/print_job.h"

namespace zembrit::reactor {

// "<catalogue>-outcomes": the outcomes a run could not write, one JSON object a line.
std::filesystem::path kept_outcomes_path(const std::filesystem::path& db_path);

// Writes one outcome: "failed" with `error` (the other columns as the producer stored them), or
// the whole job as execution left it.
Result<void> write_job_outcome(database::Database::Lock& db, PrintJob& job, const std::optional<std::string>& error);

// The outcome as one line of JSON (the job without its document's bytes), and back.
std::string kept_outcome_form(const PrintJob& job, const std::optional<std::string>& error);
Result<void> write_kept_outcome(database::Database::Lock& db, std::string_view form);

// While `kept` is set, makes the kept writes again after growing pauses (2 s, 4 s, ... at most
// 30 s) until none is left, then clears it; never returns.
boost::asio::awaitable<void> write_kept_outcomes(database::Database db, std::shared_ptr<Clock> clock,
                                                 async::NotifyFlag kept);

// At Quit: makes the kept writes again until none is left or `deadline` has passed (each try
// at least once), saves the ones left in `file`, and moves the write-ahead log into the
// catalogue file. What fails is logged.
void settle_catalogue(const database::Database& db, const std::filesystem::path& file,
                      std::chrono::steady_clock::time_point deadline);

// At start, before the recovery of unfinished jobs: writes the outcomes saved in `file` and
// removes it; the lines that cannot be written (the file is locked) stay for the next start.
void apply_saved_outcomes(const database::Database& db, const std::filesystem::path& file);

}  // namespace zembrit::reactor
