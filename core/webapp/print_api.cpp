// POST "/api/print": a print job submitted as JSON, saved under the job handling mode and, when
// it is to be printed now, put on the print queue.

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "http/address_rule.h"
#include "log/log.h"
#include "types/blob_store.h"
#include "types/url.h"
#include "webapp/handlers.h"
#include "webapp/log_target.h"
#include "webapp/storage_refusal.h"

namespace zembrit::webapp {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A caller on another machine, or a web page through the user's browser, may only name documents
// fetched from the web or carried inline: a local path or a file: URL would make this machine
// print (and keep) one of its own files.
bool names_no_local_file(const Document& document) {
  if (document.url.empty()) return true;  // nothing named: the blob store refuses it
  auto parsed = url::Url::parse(document.url);
  if (!parsed) return false;
  const auto& scheme = parsed->scheme();
  return scheme == "http" || scheme == "https" || scheme == "data";
}

// The host of an http(s) document URL; nullopt for any other document.
std::optional<std::string> web_host(const Document& document) {
  auto parsed = url::Url::parse(document.url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  return parsed->host().value_or("");
}

// A browser sends Origin with every cross-site POST: the request is some web site's, not the user's.
bool has_origin(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (lower(name) == "origin") return true;
  return false;
}

HttpResponse accepted_reply(const PrintJob& job) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["id"] = job.id;
  body["status"] = job.status;
  body["message"] = "Print job queued successfully.";
  return text_reply(200, "application/json",
                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Waits for its turn and for room on the print queue.
boost::asio::awaitable<Result<>> put_on_queue(const WebappDeps& deps, PrintJob job) {
  auto sender = co_await deps.jobs->lock();
  auto send = sender->send(std::move(job));
  co_return co_await std::move(send);
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(trim(essence.substr(0, slash)));
  std::string subtype = lower(trim(essence.substr(slash + 1)));
  if (type != "application" || subtype.empty()) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<HttpResponse> check_json_content_type(const HttpRequest& head) {
  if (is_json_media_type(head.header("content-type"))) return std::nullopt;
  return text_reply(415, kPlainText, "Expected request with `Content-Type: application/json`");
}

boost::asio::awaitable<HttpResponse> print(const WebappDeps& deps, HttpRequest request) {
  auto parsed = PrintJob::from_json(request.body);
  if (!parsed) {
    if (parsed.error().is_data())
      co_return text_reply(422, kPlainText,
                           "Failed to deserialize the JSON body into the target type: " +
                               parsed.error().message);
    co_return text_reply(400, kPlainText,
                         "Failed to parse the request body as JSON: " + parsed.error().message);
  }
  PrintJob job = std::move(*parsed);
  log::debug(kTarget, "Print job: {}", job);

  // A web page's request (Origin) comes from 127.0.0.1 too, but is served as another machine's
  // (the listener counts it so); only the refusals name it for what it is.
  const bool remote = !request.peer_is_loopback;
  const bool web_page = has_origin(request);
  if (web_page && !names_no_local_file(job.document)) {
    log::error(kTarget, "Refused a document from the web page {} that is not an http, https or data URL",
               request.header("origin"));
    co_return text_reply(403, kPlainText, "Documents sent from a web page must be http, https or data URLs");
  }
  if (remote && !names_no_local_file(job.document)) {
    log::error(kTarget, "Refused a document from {} that is not an http, https or data URL",
               request.peer_address);
    co_return text_reply(403, kPlainText,
                         "Documents sent from another machine must be http, https or data URLs");
  }
  // Another machine, or a web page, may not have this one fetch from its own or link-local
  // addresses (services that listen only here). The download checks again each address it
  // connects to.
  if (remote) {
    if (auto host = web_host(job.document)) {
      auto check = async::run_blocking([&] { return http::check_remote_host(*host); });
      Result<> checked = co_await std::move(check);
      if (!checked) {
        log::error(kTarget, "Refused a document from {}: {}",
                   web_page ? "the web page " + request.header("origin") : request.peer_address, checked.error());
        co_return text_reply(403, kPlainText,
                             fmt::format("Documents sent from {} may not come from this machine or a link-local address",
                                         web_page ? "a web page" : "another machine"));
      }
    }
  }

  if (job.document.path.empty() && !job.document.url.empty()) {
    auto converted = document::from_url_or_path(std::move(job.document.url));
    if (!converted) {
      log::error(kTarget, "Failed to read document: {}", converted.error());
      co_return status_reply(400);
    }
    job.document = std::move(*converted);
  }
  log::debug(kTarget, "doc: {}", job.document);

  // A blob this replaces is let go of once the job's row is saved (or the request refused).
  document::ReplacedBlobs replaced;
  if (auto stored = document::store(job.document, deps.blobs_dir, &replaced); !stored) {
    log::error(kTarget, "Failed to store document: {}", stored.error());
    if (auto refusal = storage_refusal(stored.error(), true)) co_return refusal_reply(*refusal);
    co_return status_reply(500);
  }

  auto printer = database::get_printer_by_name(deps.db, job.printer_name);
  if (!printer) {
    log::error(kTarget, "Failed to read printer from database: {}", printer.error());
    if (auto refusal = storage_refusal(printer.error())) co_return refusal_reply(*refusal);
    co_return status_reply(500);
  }
  if (!*printer) {
    log::error(kTarget, "Printer {} not found in database", job.printer_name);
    co_return status_reply(404);
  }
  job.printer_id = (*printer)->id;
  job.printer_name = (*printer)->name;
  job.via = std::string(job_origin::kApi);

  switch (deps.job_handling->get()) {
    case JobHandlingMode::Reject:
      log::error(kTarget, "Rejected due to reject mode");
      co_return status_reply(503);
    case JobHandlingMode::Confirm:
      // Another machine's job waits for the user whatever status it names.
      if (remote) job.status = std::string(job_status::kPending);
      break;
    default:
      job.status = std::string(job_status::kQueued);
  }

  // The program is quitting: the job would not be printed by this run, and nothing tells the
  // client later. Refused unsaved, it can be sent again.
  if (deps.quit.is_cancelled()) {
    log::error(kTarget, "Refused a print job: the program is quitting");
    co_return status_reply(503);
  }

  // A submission always makes a new job: an id or cloud job id from the body would otherwise
  // overwrite the stored job it names.
  job.id = 0;
  job.cloud_job_id.reset();
  if (auto saved = remote ? database::save_remote_print_job(deps.db, job) : database::save_print_job(deps.db, job);
      !saved) {
    log::error(kTarget, "Failed to save print job to database: {}", saved.error());
    // The client learns why, and whether sending it again can help: a refused job is not kept
    // (the catalogue makes sure a failed commit does not come back at the next start).
    if (auto refusal = storage_refusal(saved.error())) co_return refusal_reply(*refusal);
    co_return status_reply(500);
  }
  log::info(kTarget, "Print job saved to database with ID: {}", job.id);
  replaced.release();

  if (job.status == job_status::kQueued) {
    // Quit ends the wait for room on the queue: the saved job stays "queued", prints at the next
    // start, and its client hears so now.
    using namespace boost::asio::experimental::awaitable_operators;
    auto queued = put_on_queue(deps, job) || deps.quit.cancelled();
    const auto done = co_await std::move(queued);
    if (const auto* sent = std::get_if<0>(&done)) {
      if (!*sent) {
        log::error(kTarget, "Failed to send job to worker: {}", sent->error());
        co_return status_reply(500);
      }
    } else {
      log::info(kTarget, "Quitting: print job {} stays queued for the next start", job.id);
    }
  }
  co_return accepted_reply(job);
}

}  // namespace zembrit::webapp
