// Cloud job intake: the entries of a "jobs" message become local print jobs.

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "cloudprint/handler.h"
#include "cloudprint/log_target.h"
#include "database/database.h"
#include "log/log.h"
#include "log/redact.h"
#include "types/blob_store.h"

namespace zembrit::cloudprint {

namespace asio = boost::asio;
using actioncable::Json;

namespace {

// An integer member that fits a signed 64-bit value (a number with a fraction is no integer).
std::optional<std::int64_t> int64_member(const Json& entry, const char* name) {
  // Unsigned JSON numbers are checked against the int64 maximum first, so 9223372036854775808
  // yields nullopt rather than a negative value. Signed integers are returned as they are. Floats,
  // strings, null or a missing member yield nullopt.
  auto it = entry.find(name);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// A member that is absent or not a string (a number, null) reads as nullopt, so callers apply
// their own default.
std::optional<std::string> string_member(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

// One validated payload entry. Copies stays 1 unless the entry gives a valid integer count; the
// "Untitled" and "A4" defaults come from the reader in handle_jobs.
struct CloudPrintHandler::CloudJob {
  std::int64_t id = 0;
  std::string title;
  std::string printer_name;
  std::string document_url;
  std::uint32_t copies = 1;
  std::string paper_size;
};

namespace {

// Reads one payload entry. The error says why it cannot be taken; `silent` errors (a missing
// required member) are dropped without a log line.
struct EntryError {
  std::string text;
  // Because this defaults to true, every error built from its text alone is dropped without a log
  // line. Only the copies error sets false and carries the job title.
  bool silent = true;
  std::string title{};
};

}  // namespace

// Entries are handled one by one and in order. A bad entry or a failed job is logged, or silently
// dropped, and then skipped. Only a non-object message or a missing or non-array payload fails the
// whole call.
asio::awaitable<Result<>> CloudPrintHandler::handle_jobs(const Json& message) {
  if (!message.is_object()) co_return fail("Invalid jobs payload");
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_array()) co_return fail("Invalid jobs payload");

  // Counts only Created outcomes; skipped duplicates and failures add nothing.
  std::int32_t created = 0;
  for (const auto& entry : *payload) {
    auto read = [&]() -> std::expected<CloudJob, EntryError> {
      // A non-object entry is reported like a missing id, so it is dropped silently.
      if (!entry.is_object()) return std::unexpected(EntryError{"Missing job ID"});
      CloudJob job;
      auto id = int64_member(entry, "id");
      if (!id) return std::unexpected(EntryError{"Missing job ID"});
      job.id = *id;
      job.title = string_member(entry, "title").value_or("Untitled");
      auto printer = string_member(entry, "printer_name");
      if (!printer) return std::unexpected(EntryError{"Missing printer name"});
      job.printer_name = std::move(*printer);
      auto url = string_member(entry, "document_url");
      if (!url) return std::unexpected(EntryError{"Missing document URL"});
      job.document_url = std::move(*url);
      // Only integer values get past this check; a float, string or null copies member leaves
      // copies at 1.
      if (auto copies = entry.find("copies"); copies != entry.end() && (copies->is_number_integer())) {
        // An integer beyond the signed 64-bit range reads as no integer (1 copy); one that is no
        // count of copies fails the entry instead of wrapping around.
        auto count = int64_member(entry, "copies");
        if (count) {
          // Example: -1 or 4294967296 fail the entry, while 0 and 4294967295 are accepted as they
          // are.
          if (*count < 0 || *count > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(
                EntryError{fmt::format("Invalid number of copies: {}", *count), false, job.title});
          job.copies = static_cast<std::uint32_t>(*count);
        }
      }
      job.paper_size = string_member(entry, "paper_size").value_or("A4");
      return job;
    }();
    if (!read) {
      if (!read.error().silent)
        log::error(kTarget, "Failed to create print job {}: {}", read.error().title, read.error().text);
      continue;
    }
    // Each job is fully created (saved and, if silent, queued) before the next entry is read.
    auto outcome = co_await create_print_job(*read);
    if (!outcome) {
      log::error(kTarget, "Failed to create print job {}: {}", read->title, outcome.error().message);
      continue;
    }
    // Skipped means a row for this cloud id already existed.
    if (*outcome == Outcome::Created) {
      ++created;
      log::debug(kTarget, "Created print job: {}", read->title);
    }
  }
  // The summary is logged only when at least one job was created.
  if (created >= 1) log::debug(kTarget, "Successfully created {} print jobs", created);
  co_return Result<>{};
}

// Returns Skipped for an already known cloud id and Created once the local job is saved. In silent
// mode it must also be queued. Every failure goes through failed, which marks the placeholder row
// when one was created.
asio::awaitable<Result<CloudPrintHandler::Outcome>> CloudPrintHandler::create_print_job(const CloudJob& cloud) {
  const auto& db = deps_.db;

  // Duplicate check: the placeholder row marks this cloud job as known for good.
  PrintJob placeholder;
  placeholder.via = std::string();
  placeholder.new_record = true;
  std::optional<PrintJob> stored;
  // If this lookup yields nothing, stored stays empty, so later failures return their error
  // without marking any row.
  if (auto found = database::find_or_create_by_cloud_job_id(db, cloud.id, placeholder)) {
    // When new_record is false, the row was found rather than created by this call.
    if (!found->new_record) {
      log::debug(kTarget, "Job {} already exists, skipping", cloud.id);
      co_return Outcome::Skipped;
    }
    stored = std::move(*found);
  }

  // A failure after the placeholder was written records itself on that row, so the job does not
  // stay "pending" for ever.
  auto failed = [&](Error error) -> std::unexpected<Error> {
    if (stored) {
      // Works on a copy, so stored itself is left unchanged.
      PrintJob row = *stored;
      row.name = cloud.title;
      row.printer_name = cloud.printer_name;
      row.status = "failed";
      row.error = error.message;
      if (auto saved = database::save_print_job(db, row); !saved)
        log::error(kTarget, "Failed to mark print job {} as failed: {}", row.id, saved.error().message);
    }
    return std::unexpected(std::move(error));
  };

  // An empty document_url keeps this default document, with a PDF content type. Only a non-empty
  // URL is checked and loaded, but both cases reach store below.
  Document document{cloud.document_url, "", std::nullopt, "application/pdf"};
  if (!cloud.document_url.empty()) {
    // Only web addresses: a file: URL or a bare path would print whatever local file it names.
    if (!is_web_address(cloud.document_url))
      co_return failed(Error(fmt::format("Unsupported document URL: only http and https addresses are accepted ({})",
                                         log::redacted_url(cloud.document_url))));
    auto made = document::from_url_or_path(cloud.document_url);
    if (!made)
      co_return failed(Error("Failed to create document from URL: " + log::redacted_url(cloud.document_url)));
    document = std::move(*made);
  }
  if (auto kept = document::store(document, deps_.blobs_dir); !kept) {
    auto text = "Failed to store document: " + kept.error().message;
    log::error(kTarget, "{}", text);
    co_return failed(Error(text));
  }

  PrintOptions options;
  options.copies = cloud.copies;
  options.media_size = cloud.paper_size;

  // There are two failure levels here. A database error is passed on as it is, while a lookup that
  // succeeds but finds no printer becomes "Printer not found".
  auto printer = database::get_printer_by_name(db, cloud.printer_name);
  if (!printer) co_return failed(printer.error());
  if (!*printer) co_return failed(Error("Printer not found: " + cloud.printer_name));

  PrintJob job;
  job.name = cloud.title;
  job.printer_id = (*printer)->id;
  job.printer_name = cloud.printer_name;
  job.status = "pending";
  job.document = std::move(document);
  job.via = "cloud";
  job.options = std::move(options);
  job.cloud_job_id = cloud.id;
  // Each timestamp reads the clock separately, so the two stamps can differ slightly.
  job.created_at = rfc3339(db.clock()->now());
  job.updated_at = rfc3339(db.clock()->now());
  job.new_record = true;

  // Silent mode queues the job at once and Confirm leaves it "pending". Any other mode rejects it
  // and marks the placeholder failed before the job is saved.
  switch (deps_.job_handling->get()) {
    case JobHandlingMode::Silent:
      job.status = "queued";
      break;
    case JobHandlingMode::Confirm:
      log::debug(kTarget, "Job {} requires confirmation", cloud.id);
      break;
    default:
      log::error(kTarget, "Job {} rejected due to reject mode", cloud.id);
      co_return failed(Error("Print job rejected due to reject mode"));
  }

  if (auto saved = database::save_print_job(db, job); !saved) co_return failed(saved.error());
  log::debug(kTarget, "Created local print job with ID: {}", job.id);

  if (job.status == "queued") {
    Result<> sent;
    {
      // The sender lock is held across the send and its completion. It is released at the block's
      // end, before any logging or failure handling.
      auto sender = co_await deps_.jobs->lock();
      auto op = sender->send(job);
      sent = co_await std::move(op);
    }
    if (!sent) {
      auto text = "Failed to send job to print queue: " + sent.error().message;
      log::error(kTarget, "{}", text);
      // stored now points at the saved job, so the "failed" status is written to that row.
      stored = job;
      co_return failed(Error(text));
    }
    log::debug(kTarget, "Print job {} added to queue", job.id);
  } else {
    log::debug(kTarget, "Print job {} saved but not queued (status: {})", job.id, job.status);
  }
  // Confirm-mode jobs that were saved but not queued also count as Created.
  co_return Outcome::Created;
}

}  // namespace zembrit::cloudprint
