#include <chrono>
#include <mutex>

#include "base/duration.h"
#include "executor/executor.h"
#include "executor/fetch.h"
#include "executor/format.h"
#include "executor/log_target.h"
#include "executor/print_request.h"
#include "log/log.h"
#include "types/blob_store.h"
#include "types/events.h"
#include "types/job_status.h"
#include "types/url.h"
#include "winprint/print_job.h"
#include "winprint/raw_print.h"

namespace zembrit::executor {
namespace {

std::vector<log::Field> id_field(const PrintJob& job) { return {{"id", std::to_string(job.id)}}; }

std::string debug_text(const PrintOptions& options) {
  std::string out;
  fmt_debug(options, out);
  return out;
}

void store_document(DocumentMap& documents, std::int64_t id, const Document& document) {
  std::lock_guard lock(documents.mutex);
  documents.map.insert_or_assign(id, document);
}

// Takes the documents map's entry back into the job (a hook may have replaced it). An entry
// that is still the job's own document (the usual case) is not copied: its bytes may be large.
void take_back_document(JobExecutor& executor, PrintJob& job) {
  std::lock_guard lock(executor.documents->mutex);
  auto it = executor.documents->map.find(job.id);
  if (it == executor.documents->map.end() || it->second == job.document) return;
  job.document = it->second;
}

// Takes the document "prepare" left in the documents map: one stored with data is what gets
// printed; one stored without data keeps the fetched bytes. Nothing is copied when the hook left
// the entry as it was. True when the map's entry holds the same bytes as the job afterwards.
bool take_back_prepared_document(JobExecutor& executor, PrintJob& job) {
  std::lock_guard lock(executor.documents->mutex);
  auto it = executor.documents->map.find(job.id);
  if (it == executor.documents->map.end()) return false;
  if (it->second == job.document) return true;
  if (it->second.data) {
    if (it->second.data != job.document.data)
      log::debug(kTarget, "Printing the document data set by the prepare handler: {} bytes", it->second.data->size());
    job.document = it->second;
    return true;
  }
  log::debug(kTarget, "The prepare handler stored a document without data: printing the fetched data");
  auto fetched = std::move(job.document.data);
  job.document = it->second;
  job.document.data = std::move(fetched);
  return false;
}

// The job's bytes again from the documents map after they went to the printer.
void restore_data(JobExecutor& executor, PrintJob& job) {
  std::lock_guard lock(executor.documents->mutex);
  auto it = executor.documents->map.find(job.id);
  if (it != executor.documents->map.end()) job.document.data = it->second.data;
}

Result<ipp::Message> print(JobExecutor& executor, ipp::Message request) {
  if (executor.print) return executor.print(std::move(request));
  return winprint::print_job(std::move(request));
}

// The failure text of a print outcome, or nothing when the document printed. A job of several
// copies some of which went out says how many, from the printing code's status message.
std::optional<std::string> print_failure(const Result<ipp::Message>& response) {
  if (!response) return "Error in Windows print job: " + response.error().message;
  if (response->code == ipp::status::successful_ok) return std::nullopt;
  std::string text = "IPP status code: " + status_code_name(response->code);
  for (const ipp::Group& group : response->groups) {
    if (group.tag != ipp::group_tag::operation) continue;
    const ipp::Attribute* message = group.find("status-message");
    const std::string* said = message ? message->value().as_string() : nullptr;
    if (said && said->ends_with(winprint::kCopiesSentSuffix)) text += ": " + *said;
    // The spooler's own words, where it gave any ("The printer or class is not accepting jobs.").
    const ipp::Attribute* detail = group.find("detailed-status-message");
    const std::string* spooler = detail ? detail->value().as_string() : nullptr;
    if (spooler && !spooler->empty()) text += ": " + *spooler;
  }
  return text;
}

void log_response(const ipp::Message& response) {
  std::string groups = "[";
  for (std::size_t g = 0; g < response.groups.size(); ++g) {
    if (g) groups += ", ";
    groups += fmt::format("Group {{ tag: {:#04x}, attributes: {{", response.groups[g].tag);
    const auto& attributes = response.groups[g].attributes;
    for (std::size_t a = 0; a < attributes.size(); ++a) {
      groups += fmt::format("{}\"{}\": {}", a ? ", " : " ", attributes[a].name, attributes[a].debug());
    }
    groups += " } }";
  }
  groups += "]";
  log::debug(kTarget, "IPP response: {}", groups);
  for (const auto& group : response.groups) {
    for (const auto& attribute : group.attributes) log::trace(kTarget, "{}: {}", attribute.name, attribute.debug());
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> execute_job(JobExecutor& executor, PrintJob& job, bool public_addresses_only) {
  const ExecutorDeps& deps = executor.deps;
  log::trace(kTarget, "Starting print job execution, blobs_dir: {}", deps.blobs_dir.string());
  log::debug(kTarget, "{}", debug_text(job.options));
  log::debug(kTarget, "{}", document::fmt_display(job.document));

  deps.events.send(PrintJobEvent::StatusChanged{job.id, std::string(job_status::kProcessing)});
  if (executor.worker) executor.worker->begin_job(job.options);
  const auto job_start = std::chrono::steady_clock::now();
  store_document(*executor.documents, job.id, job.document);

  {
    log::Span span{"on_started", id_field(job)};
    auto hook = run_hook(executor, hook_event::kStarted, job);
    ZEMBRIT_CO_TRY(co_await std::move(hook));
  }
  {
    log::Span span{"on_fetch", id_field(job)};
    auto hook = run_hook(executor, hook_event::kFetch, job);
    ZEMBRIT_CO_TRY(co_await std::move(hook));
  }

  if (executor.worker) job.options = executor.worker->print_options();
  take_back_document(executor, job);
  // The options are final here, whoever set them: a count of copies no spooler takes fails the
  // job before its document is fetched.
  ZEMBRIT_CO_TRY(check_copies(job.options.copies));

  ZEMBRIT_CO_TRY_ASSIGN(const url::Url address, document::to_url(job.document));
  job.document.url = address.as_str();

  log::trace(kTarget, "Executing main print handler");
  const auto main_start = std::chrono::steady_clock::now();
  log::debug(kTarget, "{}", debug_text(job.options));

  {
    log::Span span{"on_fetch", id_field(job)};
    const auto fetch_start = std::chrono::steady_clock::now();
    auto fetched = fetch_step(job.document, FetchPlace{deps.blobs_dir, deps.user_agent, executor.http, public_addresses_only});
    log::debug(kTarget, "elapsed: {}", elapsed_text(fetch_start));
    if (!fetched) co_return std::unexpected(fetched.error());
    job.document.data = std::move(*fetched);
  }
  // The job and the documents map hold the bytes while "prepare" runs (the map is what scripts
  // read and replace); no third copy is kept.
  store_document(*executor.documents, job.id, job.document);

  {
    log::Span span{"on_prepare", id_field(job)};
    auto hook = run_hook(executor, hook_event::kPrepare, job);
    ZEMBRIT_CO_TRY(co_await std::move(hook));
  }
  const bool map_holds_bytes = take_back_prepared_document(executor, job);
  const std::vector<std::uint8_t>& bytes = *job.document.data;

  job.document.mime_type = detect_format(bytes, job.document.path, job.document.mime_type);
  log::debug(kTarget, "Mime type: {}", job.document.mime_type);
  log::debug(kTarget, "{}", document::fmt_display(job.document));

  std::optional<std::int64_t> pages;
  if (job.document.mime_type == "application/pdf") pages = pdf_page_count(bytes);
  if (pages) {
    log::debug(kTarget, "PDF page count: {}", *pages);
    job.pages = *pages;
  } else {
    log::error(kTarget, "Failed to load PDF document or determine page count");
    log::debug(kTarget, "Unable to determine PDF page count");
    job.pages = 1;
  }

  const std::string uri = printer_uri(job.printer_name);
  ZEMBRIT_CO_TRY(url::Url::parse(uri));
  log::debug(kTarget, "Printer URI: {}", uri);
  if (executor.spooling) {
    auto marking = executor.spooling(job);
    ZEMBRIT_CO_TRY(co_await std::move(marking));
  }

  // The job's own bytes go to the printer without a copy when the documents map holds the same
  // ones: the hooks after printing get them back from there.
  std::vector<std::uint8_t> printed;
  if (map_holds_bytes) {
    printed = std::move(*job.document.data);
    job.document.data.reset();
  } else {
    printed = bytes;
  }
  auto request = build_print_request(uri, job.options, job.document.mime_type, std::move(printed));
  const auto response = print(executor, std::move(request));
  if (map_holds_bytes) restore_data(executor, job);

  if (auto failure = print_failure(response)) {
    job.error = *failure;
    deps.events.send(PrintJobEvent::Failed{job.id, *failure});
    {
      log::Span span{"on_error", id_field(job)};
      log::trace(kTarget, "Executing on_error handler");
      const auto error_start = std::chrono::steady_clock::now();
      if (executor.worker) {
        auto call = executor.worker->call_hook(job, std::string(hook_event::kError), *failure);
        auto called = co_await std::move(call);
        if (!called) log::error(kTarget, "Error in on_error handler: {}", called.error().message);
      }
      log::info(kTarget, "elapsed: {}", elapsed_text(error_start));
    }
    co_return fail(*failure);
  }
  log_response(*response);
  log::debug(kTarget, "Main print handler completed, elapsed: {}", elapsed_text(main_start));

  {
    log::Span span{"on_completed", id_field(job)};
    auto hook = run_hook(executor, hook_event::kCompleted, job);
    // The document has printed: a failing "completed" hook is logged (by run_hook) and the job
    // stays completed, so that a cloud job is reported and not sent again.
    (void)co_await std::move(hook);
  }

  deps.events.send(PrintJobEvent::Completed{job.id});
  log::info(kTarget, "Job was executed in {}", elapsed_text(job_start));
  if (job.cloud_job_id) mark_cloud_job_completed(deps, job, executor.http);
  co_return Result<void>{};
}

}  // namespace zembrit::executor
