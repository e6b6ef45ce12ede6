#include "reactor/kept_outcomes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/sleep.h"
#include "database/database.h"
#include "log/log.h"
#include "reactor/log_target.h"
#include "types/job_status.h"

namespace zembrit::reactor {
namespace {

constexpr std::chrono::seconds kFirstKeptRetryPause{2};
constexpr std::chrono::seconds kLongestKeptRetryPause{30};
constexpr std::chrono::milliseconds kQuitRetryPause{100};
// A saved file is read at start: one far larger than any number of kept outcomes is not.
constexpr std::uintmax_t kMaxSavedFileBytes = 64u << 20;

// Writes `text` to `file` through a temporary file beside it: the file is whole or absent.
Result<void> replace_file(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temporary = file.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failf("Failed to create {}: {}", temporary.string(), std::strerror(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failf("Failed to write {}: {}", temporary.string(), std::strerror(error));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return failf("Failed to write {}: {}", temporary.string(), std::strerror(errno));
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  if (ec) return failf("Failed to rename {}: {}", temporary.string(), ec.message());
  return {};
}

}  // namespace

std::filesystem::path kept_outcomes_path(const std::filesystem::path& db_path) {
  return db_path.string() + "-outcomes";
}

Result<void> write_job_outcome(database::Database::Lock& db, PrintJob& job, const std::optional<std::string>& error) {
  if (error) {
    ZEMBRIT_TRY(db->execute("UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE id = ?",
                            job_status::kFailed, *error, db.now_text(), job.id));
    return {};
  }
  return database::save_print_job(db, job);
}

std::string kept_outcome_form(const PrintJob& job, const std::optional<std::string>& error) {
  PrintJob saved = job;
  saved.document.data.reset();
  nlohmann::json form = {{"job", nlohmann::json::parse(saved.to_json_text())},
                         {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
  return form.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_kept_outcome(database::Database::Lock& db, std::string_view form) {
  const auto parsed = nlohmann::json::parse(form, nullptr, false);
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
                                                 async::NotifyFlag kept) {
  for (;;) {
    if (!kept.get()) {
      auto changed = kept.wait_until_changed(false);
      (void)co_await std::move(changed);
    }
    std::chrono::seconds pause = kFirstKeptRetryPause;
    while (db.deferred_count() > 0) {
      auto paused = async::sleep_for(*clock, pause);
      co_await std::move(paused);
      if (db.retry_deferred() == 0) break;
      pause = std::min(pause * 2, kLongestKeptRetryPause);
    }
    kept.set(false);
    // A write kept after the last look sets the flag again, or is seen here.
    if (db.deferred_count() > 0) kept.set(true);
  }
}

void settle_catalogue(const database::Database& db, const std::filesystem::path& file,
                      std::chrono::steady_clock::time_point deadline) {
  while (db.deferred_count() > 0) {
    if (db.retry_deferred() == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kQuitRetryPause);
  }
  if (const auto forms = db.deferred_forms(); !forms.empty()) {
    std::string text;
    for (const std::string& form : forms) {
      if (form.empty()) continue;
      text += form;
      text += '\n';
    }
    if (auto saved = replace_file(file, text))
      log::warn(kTarget, "{} print job outcomes could not be written to the database; kept in {} for the next start",
                forms.size(), file.string());
    else
      log::error(kTarget, "{} print job outcomes could not be written to the database and are lost: {}",
                 forms.size(), saved.error().message);
  }
  if (auto done = database::checkpoint(db); !done)
    log::warn(kTarget, "Failed to move the database's write-ahead log into its file: {}", done.error().message);
}

void apply_saved_outcomes(const database::Database& db, const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return;  // none saved
  if (size > kMaxSavedFileBytes) {
    log::error(kTarget, "The kept print job outcomes in {} are too large to read ({} bytes); left as they are",
               file.string(), size);
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> left;
  int written = 0;
  std::string line;
  {
    auto lock = db.lock();
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto done = write_kept_outcome(lock, line);
      if (done) {
        ++written;
      } else if (database::is_transient_failure(done.error())) {
        log::error(kTarget, "Failed to write a kept print job outcome: {}", done.error().message);
        left.push_back(line);
      } else {
        log::error(kTarget, "Dropped a kept print job outcome that cannot be written: {}", done.error().message);
      }
    }
  }
  in.close();
  if (left.empty()) {
    std::filesystem::remove(file, ec);
  } else {
    std::string text;
    for (const auto& kept : left) text += kept + '\n';
    if (auto saved = replace_file(file, text); !saved) log::error(kTarget, "{}", saved.error().message);
  }
  log::info(kTarget, "Print job outcomes kept by the last run: {} written, {} still kept", written, left.size());
}

}  // namespace zembrit::reactor
