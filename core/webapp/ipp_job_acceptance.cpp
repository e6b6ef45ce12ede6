// Print-Job and Send-Document: the document goes into the blob folder, the request's attributes
// become print options, and the job is saved as "pending" (via "ipp") and put on the print queue.

#include <atomic>
#include <chrono>
#include <charconv>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/blocking.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "base/clock.h"
#include "database/database.h"
#include "log/log.h"
#include "types/blob_store.h"
#include "types/digest.h"
#include "types/job_status.h"
#include "types/url.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"
#include "webapp/deps.h"
#include "webapp/storage_refusal.h"
#include "winprint/printer_attributes.h"

namespace zembrit::webapp {
namespace {

constexpr std::string_view kDataUrlPrefix = "data:application/pdf;base64,";

// Names jobs that arrive without a job-name: "job_1", "job_2", ... from the start of the process.
std::atomic<std::uint32_t> next_ipp_job_id{1};

// The document's data URL as log lines show data URLs: media type and the length of the body.
std::string data_url_head(std::string_view payload) {
  return fmt::format("{}<{} bytes>", kDataUrlPrefix, (payload.size() + 2) / 3 * 4);
}

// "com.apple.print.PrintSettings.PMCopies..n.": an unsigned decimal, "+" allowed; 1 otherwise.
std::uint32_t pm_copies(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return value;
}

// "Custom.8.5x11in" from hundredths of millimetres; each side in single precision, shortest form.
std::string custom_media(std::int32_t x, std::int32_t y) {
  return fmt::format("Custom.{}x{}in", static_cast<float>(x) / 2540.0f, static_cast<float>(y) / 2540.0f);
}

std::optional<std::string> media_col_size(const ipp::Value& value) {
  const ipp::Collection* col = value.as_collection();
  if (!col) return std::nullopt;
  const ipp::Attribute* size = col->find("media-size");
  if (!size || size->values.empty()) return std::nullopt;
  const ipp::Collection* dims = size->value().as_collection();
  if (!dims) return std::nullopt;
  const ipp::Attribute* x = dims->find("x-dimension");
  const ipp::Attribute* y = dims->find("y-dimension");
  if (!x || !y || x->values.empty() || y->values.empty()) return std::nullopt;
  if (x->value().tag != ipp::value_tag::integer || y->value().tag != ipp::value_tag::integer) return std::nullopt;
  return custom_media(*x->value().as_int(), *y->value().as_int());
}

// Applies one request attribute to the options or the name; other names and syntaxes do nothing.
void apply_attribute(const ipp::Attribute& attribute, PrintOptions& options, std::string& name) {
  if (attribute.values.empty()) return;
  const ipp::Value& value = attribute.value();
  const std::string_view n = attribute.name;
  const std::string* text = value.as_string();
  if (n == "copies" && value.tag == ipp::value_tag::integer) {
    // A count below 1 is no count of copies (it would wrap to billions); the option stays.
    if (*value.as_int() >= 1) options.copies = static_cast<std::uint32_t>(*value.as_int());
  } else if (n == "com.apple.print.PrintSettings.PMCopies..n." && value.tag == ipp::value_tag::name) {
    options.copies = pm_copies(*text);
  } else if (n == "collate" && value.tag == ipp::value_tag::boolean) {
    options.collate = *value.as_bool();
  } else if (n == "sides" && value.tag == ipp::value_tag::keyword) {
    options.duplex = text->find("two-sided") != std::string::npos;
  } else if (n == "print-color-mode" && value.tag == ipp::value_tag::keyword) {
    options.color = *text == "color";
  } else if (n == "media" && value.tag == ipp::value_tag::keyword) {
    options.media_size = *text;
  } else if (n == "media-col" && value.tag == ipp::value_tag::collection) {
    if (auto size = media_col_size(value)) options.media_size = std::move(*size);
  } else if (n == "print-quality" && value.tag == ipp::value_tag::enumeration) {
    const int quality = *value.as_int();
    options.quality = quality == 3 ? "draft" : quality == 5 ? "high" : "normal";
  } else if (n == "orientation-requested" && value.tag == ipp::value_tag::enumeration) {
    const int orientation = *value.as_int();
    if (orientation == 3) options.orientation = "portrait";
    if (orientation == 4) options.orientation = "landscape";
  } else if (n == "job-name" && value.tag == ipp::value_tag::name) {
    name = *text;
  }
}

// Waits for its turn and for room on the print queue.
boost::asio::awaitable<Result<>> put_on_queue(const WebappDeps& deps, PrintJob job) {
  auto sender = co_await deps.jobs->lock();
  auto send = sender->send(std::move(job));
  co_return co_await std::move(send);
}

ipp::Message failed(ipp::Message response, std::uint16_t status) {
  response.code = status;
  return response;
}

// The job attributes group of an answer that made or took a job: job-id, job-uri, job-state,
// job-state-reasons (RFC 8011 4.2.1.2), and job-state-message when the job has an error.
ipp::Message with_job(ipp::Message response, const AirPrinterService& printer, const PrintJob& job) {
  ipp::Group& group = response.add_group(ipp::group_tag::job);
  group.set("job-id", ipp::Value::integer(static_cast<std::int32_t>(job.id)))
      .set("job-uri", ipp::Value::uri(job_uri(printer, job.id)))
      .set("job-state", ipp::Value::enumeration(job_state_of(job.status)))
      .set("job-state-reasons", ipp::Value::keyword(std::string(job_state_reason(job.status))));
  if (job.error) group.set("job-state-message", ipp::Value::text(*job.error));
  return response;
}

// The printer record behind the service: its own, else the stored one of its name.
std::optional<Printer> target_printer(const WebappDeps& deps, const AirPrinterService& printer) {
  if (printer.printer) return printer.printer;
  if (auto stored = database::get_printer_by_name(deps.db, printer.name)) return std::move(*stored);
  return std::nullopt;
}

// The job goes to `target`, under the shared preset of the service if it has one.
void print_on(PrintJob& job, const AirPrinterService& printer, const Printer& target) {
  job.printer_id = target.id;
  job.printer_name = target.name;
  if (printer.preset) {
    job.preset_id = printer.preset->id;
    job.preset_name = printer.preset->name;
  }
}

// The options and name a request's attributes give, over `options` and `name`.
void apply_attributes(const ipp::Message& request, PrintOptions& options, std::string& name) {
  for (const auto& group : request.groups)
    for (const auto& attribute : group.attributes) apply_attribute(attribute, options, name);
}

std::optional<std::int32_t> integer_attribute(const ipp::Message& request, std::string_view name) {
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* a = operation ? operation->find(name) : nullptr;
  if (!a || a->values.size() != 1 || a->value().tag != ipp::value_tag::integer) return std::nullopt;
  return *a->value().as_int();
}

// Send-Document for a job made by Create-Job: the job it names, if it waits for this document.
// The answer to give instead when it does not (nullopt: go on with `job`).
std::optional<std::uint16_t> document_for_held_job(const WebappDeps& deps, const AirPrinterService& printer,
                                                   const ipp::Message& request, std::int32_t id, PrintJob& job) {
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* last = operation ? operation->find("last-document") : nullptr;
  if (!last || last->values.size() != 1 || last->value().tag != ipp::value_tag::boolean) {
    log::error(kIppTarget, "Send-Document for job {} without last-document", id);
    return ipp::status::client_error_bad_request;
  }
  if (!*last->value().as_bool()) {
    log::error(kIppTarget, "Send-Document for job {}: a job takes one document", id);
    return ipp::status::server_error_multiple_document_jobs_not_supported;
  }
  auto stored = database::get_print_job(deps.db, id);
  if (!stored) {
    log::error(kIppTarget, "Failed to get print job from database: {}", stored.error());
    return ipp::status::server_error_internal_error;
  }
  if (!*stored || (*stored)->printer_name != winprint::queue_name(printer) || (*stored)->via != job_origin::kIpp) {
    log::error(kIppTarget, "Job {} not found", id);
    return ipp::status::client_error_not_found;
  }
  if ((*stored)->status != job_status::kHeld) {
    log::error(kIppTarget, "Job {} is not waiting for a document (it is {})", id, (*stored)->status);
    return ipp::status::client_error_not_possible;
  }
  job = std::move(**stored);
  return std::nullopt;
}

// Stores the held job with its document as "queued", unless a cancel (or the time-out) ended it
// meanwhile: false then.
Result<bool> queue_held_job(const WebappDeps& deps, PrintJob& job) {
  auto lock = deps.db.lock();
  auto stmt = ZEMBRIT_TRY(lock->prepare("SELECT status FROM print_jobs WHERE id = ?1"));
  ZEMBRIT_TRY(stmt.bind_int64(1, job.id));
  if (!ZEMBRIT_TRY(stmt.step()) || ZEMBRIT_TRY(stmt.row().text_or_empty(0)) != job_status::kHeld) return false;
  job.status = std::string(job_status::kQueued);
  ZEMBRIT_TRY(database::save_print_job(lock, job));
  return true;
}

}  // namespace

// g++ 12 takes the frame of this coroutine for a mismatched new/delete pair (a false positive
// about asio's frame allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<ipp::Message> accept_print_job(const WebappDeps& deps, const AirPrinterService& printer,
                                                      ipp::Message request, std::function<void()> on_saved) {
  ipp::Message response = ipp::Message::response(ipp::status::successful_ok, request.request_id);
  const std::uint32_t n = next_ipp_job_id.fetch_add(1);

  log::debug(kIppTarget, "IPP request attributes:");
  for (const auto& group : request.groups)
    for (const auto& attribute : group.attributes) log::debug(kIppTarget, "  {}: {}", attribute.name, attribute.debug());

  // Reject mode refuses every incoming job, these too; nothing is kept.
  if (deps.job_handling->get() == JobHandlingMode::Reject) {
    log::warn(kIppTarget, "Refusing IPP print job: the job handling mode is reject");
    co_return failed(std::move(response), ipp::status::server_error_not_accepting_jobs);
  }

  const std::string_view payload(reinterpret_cast<const char*>(request.data.data()), request.data.size());
  log::debug(kIppTarget, "Data URL: {}", data_url_head(payload));
  // The name the blob store gives the same bytes as a PDF data URL.
  const std::string blob_name = document::content_blob_name(payload, "pdf");
  const std::filesystem::path blob_path = deps.blobs_dir / blob_name;
  log::debug(kIppTarget, "Saving blob to {}", blob_path.string());
  Result<> written = co_await async::run_blocking([&] { return document::write_blob(deps.blobs_dir, blob_name, payload); });
  if (!written) {
    log::error(kIppTarget, "Failed to save file: {}", written.error());
    if (auto refusal = storage_refusal(written.error(), true)) co_return refusal_response(std::move(response), *refusal);
    co_return failed(std::move(response), ipp::status::server_error_internal_error);
  }
  log::info(kIppTarget, "Successfully saved {} bytes to {}", payload.size(), blob_path.string());

  auto file_url = url::from_file_path(blob_path);
  const std::string document_url = file_url ? file_url->as_str() : "file://" + blob_path.string();
  log::debug(kIppTarget, "New URL: {}", document_url);

  // Send-Document for a job of Create-Job's: that job, its options as Create-Job set them.
  PrintJob job;
  const std::optional<std::int32_t> held_id =
      request.code == ipp::op::send_document ? integer_attribute(request, "job-id") : std::nullopt;
  if (held_id) {
    if (auto refusal = document_for_held_job(deps, printer, request, *held_id, job))
      co_return failed(std::move(response), *refusal);
  } else {
    // A shared preset's own options stand wherever the request sets none.
    job.options = printer.preset ? printer.preset->options : PrintOptions::defaults();
    job.name = fmt::format("job_{}", n);
  }
  apply_attributes(request, job.options, job.name);
  log::debug(kIppTarget, "Print options: {}", debug_string(job.options));
  request.data.clear();

  std::optional<Printer> target = target_printer(deps, printer);
  if (!target) {
    log::error(kIppTarget, "Failed to get printer: Printer not found");
    co_return failed(std::move(response), ipp::status::client_error_not_found);
  }
  log::debug(kIppTarget, "Printer: {}", debug_string(*target));

  print_on(job, printer, *target);
  // Queued at once, whatever the job handling mode: stored as such, so that a job still on the
  // queue when the program stops is taken up at the next start (a "pending" row waits for the
  // user's confirmation and is never printed by itself).
  job.status = std::string(job_status::kQueued);
  job.document = Document{document_url, blob_name, std::nullopt, "application/pdf"};
  job.pages = 0;
  job.via = "ipp";
  if (!held_id) {
    job.created_at.clear();
    job.updated_at.clear();
    job.new_record = true;
  }
  log::debug(kIppTarget, "Print job: {}", debug_string(job));

  // The program is quitting: the job would not be printed by this run, and nothing would tell
  // the client later. Refused unsaved, it can be sent again.
  if (deps.quit.is_cancelled()) {
    log::error(kIppTarget, "Refused an IPP print job: the program is quitting");
    co_return failed(std::move(response), ipp::status::server_error_service_unavailable);
  }
  if (held_id) {
    auto queued = queue_held_job(deps, job);
    if (!queued) {
      log::error(kIppTarget, "Failed to save print job to database: {}", queued.error());
      co_return failed(std::move(response), ipp::status::server_error_internal_error);
    }
    if (!*queued) {
      log::error(kIppTarget, "Job {} was canceled before its document arrived", job.id);
      co_return failed(std::move(response), ipp::status::server_error_job_canceled);
    }
  } else if (auto saved = database::save_print_job(deps.db, job); !saved) {
    log::error(kIppTarget, "Failed to save print job to database: {}", saved.error());
    if (auto refusal = storage_refusal(saved.error())) co_return refusal_response(std::move(response), *refusal);
    co_return failed(std::move(response), ipp::status::server_error_internal_error);
  }
  log::info(kIppTarget, "Print job saved to database with ID: {}", job.id);
  if (!held_id) deps.ipp_owners->remember(job.id, requesting_user(request));
  if (on_saved) on_saved();

  // Quit ends the wait for room on the queue: the saved job stays "queued", prints at the next
  // start, and its client hears its job-id now.
  using namespace boost::asio::experimental::awaitable_operators;
  auto sending = put_on_queue(deps, job) || deps.quit.cancelled();
  const auto sent = co_await std::move(sending);
  const Result<>* queued_result = std::get_if<0>(&sent);
  if (!queued_result) {
    log::info(kIppTarget, "Quitting: print job {} stays queued for the next start", job.id);
    co_return with_job(std::move(response), printer, job);
  }
  const Result<>& queued = *queued_result;
  if (!queued) {
    // Nothing will ever take the job: record it as failed rather than leave it pending.
    log::error(kIppTarget, "Failed to queue print job: {}", queued.error());
    job.status = "failed";
    job.error = "Failed to queue print job: " + queued.error().message;
    if (auto marked = database::save_print_job(deps.db, job); !marked)
      log::error(kIppTarget, "Failed to update print job in database: {}", marked.error());
    co_return failed(std::move(response), ipp::status::server_error_internal_error);
  }

  co_return with_job(std::move(response), printer, job);
}
#pragma GCC diagnostic pop

namespace {

// Create-Job's jobs that got no document within this time are given up (multiple-operation-
// time-out, multiple-operation-time-out-action "abort-job").
constexpr std::chrono::seconds kHeldJobTimeout{winprint::kMultipleOperationTimeOut};

// Records the held jobs whose document is overdue as failed; the count of those still waiting.
Result<int> give_up_overdue_jobs(const database::Database& db) {
  auto lock = db.lock();
  std::vector<std::int64_t> overdue;
  int waiting = 0;
  {
    auto stmt = ZEMBRIT_TRY(lock->prepare("SELECT id, updated_at FROM print_jobs WHERE status = ?1"));
    ZEMBRIT_TRY(stmt.bind_text(1, job_status::kHeld));
    const auto now = std::chrono::system_clock::now();
    while (ZEMBRIT_TRY(stmt.step())) {
      const auto since = read_rfc3339(ZEMBRIT_TRY(stmt.row().text_or_empty(1)));
      if (!since || now - *since > kHeldJobTimeout)
        overdue.push_back(ZEMBRIT_TRY(stmt.row().int64(0)));
      else
        ++waiting;
    }
  }
  for (std::int64_t id : overdue) {
    log::warn(kIppTarget, "Print job {} got no document within {} s: recorded as failed", id, kHeldJobTimeout.count());
    ZEMBRIT_TRY(lock->execute("UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE id = ? AND status = ?",
                              job_status::kFailed,
                              fmt::format("No document arrived within {} s", kHeldJobTimeout.count()),
                              lock.now_text(), id, job_status::kHeld));
  }
  return waiting;
}

}  // namespace

ipp::Message create_job(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request) {
  ipp::Message response = ipp::Message::response(ipp::status::successful_ok, request.request_id);
  const std::uint32_t n = next_ipp_job_id.fetch_add(1);
  if (deps.job_handling->get() == JobHandlingMode::Reject) {
    log::warn(kIppTarget, "Refusing IPP print job: the job handling mode is reject");
    return failed(std::move(response), ipp::status::server_error_not_accepting_jobs);
  }
  if (deps.quit.is_cancelled()) {
    log::error(kIppTarget, "Refused an IPP print job: the program is quitting");
    return failed(std::move(response), ipp::status::server_error_service_unavailable);
  }
  auto waiting = give_up_overdue_jobs(deps.db);
  if (!waiting) {
    log::error(kIppTarget, "Failed to get print jobs from database: {}", waiting.error());
    return failed(std::move(response), ipp::status::server_error_internal_error);
  }
  if (*waiting >= kMaxHeldJobs) {
    log::warn(kIppTarget, "Refusing Create-Job: {} jobs wait for their documents", *waiting);
    return failed(std::move(response), ipp::status::server_error_busy);
  }
  std::optional<Printer> target = target_printer(deps, printer);
  if (!target) {
    log::error(kIppTarget, "Failed to get printer: Printer not found");
    return failed(std::move(response), ipp::status::client_error_not_found);
  }
  PrintJob job;
  job.options = printer.preset ? printer.preset->options : PrintOptions::defaults();
  job.name = fmt::format("job_{}", n);
  apply_attributes(request, job.options, job.name);
  print_on(job, printer, *target);
  job.status = std::string(job_status::kHeld);
  job.document = Document{"", "", std::nullopt, "application/pdf"};
  job.via = "ipp";
  job.new_record = true;
  if (auto saved = database::save_print_job(deps.db, job); !saved) {
    log::error(kIppTarget, "Failed to save print job to database: {}", saved.error());
    return failed(std::move(response), ipp::status::server_error_internal_error);
  }
  log::info(kIppTarget, "Print job saved to database with ID: {}, waiting for its document", job.id);
  deps.ipp_owners->remember(job.id, requesting_user(request));
  return with_job(std::move(response), printer, job);
}

}  // namespace zembrit::webapp
