// Print-Job and Send-Document: the document goes into the blob folder, the request's attributes
// become print options, and the job is saved as "pending" (via "ipp") and put on the print queue.

#include <atomic>
#include <charconv>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/blocking.h"
#include "async/channel.h"
#include "async/mutex.h"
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

  // A shared preset's own options stand wherever the request sets none.
  PrintOptions options = printer.preset ? printer.preset->options : PrintOptions::defaults();
  std::string name = fmt::format("job_{}", n);
  for (const auto& group : request.groups)
    for (const auto& attribute : group.attributes) apply_attribute(attribute, options, name);
  log::debug(kIppTarget, "Print options: {}", debug_string(options));
  request.data.clear();

  std::optional<Printer> target = printer.printer;
  if (!target) {
    auto stored = database::get_printer_by_name(deps.db, printer.name);
    if (stored) target = std::move(*stored);
  }
  if (!target) {
    log::error(kIppTarget, "Failed to get printer: Printer not found");
    co_return failed(std::move(response), ipp::status::client_error_not_found);
  }
  log::debug(kIppTarget, "Printer: {}", debug_string(*target));

  PrintJob job;
  job.name = std::move(name);
  job.printer_id = target->id;
  job.printer_name = target->name;
  if (printer.preset) {
    job.preset_id = printer.preset->id;
    job.preset_name = printer.preset->name;
  }
  // Queued at once, whatever the job handling mode: stored as such, so that a job still on the
  // queue when the program stops is taken up at the next start (a "pending" row waits for the
  // user's confirmation and is never printed by itself).
  job.status = std::string(job_status::kQueued);
  job.document = Document{document_url, blob_name, std::nullopt, "application/pdf"};
  job.pages = 0;
  job.via = "ipp";
  job.options = std::move(options);
  job.created_at.clear();
  job.updated_at.clear();
  job.new_record = true;
  log::debug(kIppTarget, "Print job: {}", debug_string(job));

  // The program is quitting: the job would not be printed by this run, and nothing would tell
  // the client later. Refused unsaved, it can be sent again.
  if (deps.quit.is_cancelled()) {
    log::error(kIppTarget, "Refused an IPP print job: the program is quitting");
    co_return failed(std::move(response), ipp::status::server_error_service_unavailable);
  }
  if (auto saved = database::save_print_job(deps.db, job); !saved) {
    log::error(kIppTarget, "Failed to save print job to database: {}", saved.error());
    if (auto refusal = storage_refusal(saved.error())) co_return refusal_response(std::move(response), *refusal);
    co_return failed(std::move(response), ipp::status::server_error_internal_error);
  }
  log::info(kIppTarget, "Print job saved to database with ID: {}", job.id);
  if (on_saved) on_saved();

  // Quit ends the wait for room on the queue: the saved job stays "queued", prints at the next
  // start, and its client hears its job-id now.
  using namespace boost::asio::experimental::awaitable_operators;
  auto sending = put_on_queue(deps, job) || deps.quit.cancelled();
  const auto sent = co_await std::move(sending);
  const Result<>* queued_result = std::get_if<0>(&sent);
  if (!queued_result) {
    log::info(kIppTarget, "Quitting: print job {} stays queued for the next start", job.id);
    response.add_group(ipp::group_tag::job).set("job-id", ipp::Value::integer(static_cast<std::int32_t>(job.id)));
    co_return response;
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

  response.add_group(ipp::group_tag::job).set("job-id", ipp::Value::integer(static_cast<std::int32_t>(job.id)));
  co_return response;
}
#pragma GCC diagnostic pop

}  // namespace zembrit::webapp
