// Cancel-Job, Cancel-My-Jobs and Close-Job: what a client may do to a job of the printer it asks
// before the job starts printing. The cancel itself is the engine's (executor::cancel_job), the
// same as from the window.

#include <algorithm>
#include <charconv>

#include "database/database.h"
#include "executor/job_control.h"
#include "log/log.h"
#include "types/job_status.h"
#include "webapp/deps.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"
#include "winprint/printer_attributes.h"

namespace zembrit::webapp {
namespace {

ipp::Message answer(std::uint16_t status, const ipp::Message& request) {
  return ipp::Message::response(status, request.request_id);
}

// The job a request names: its job-id, or the last segment of a job-uri of this printer.
std::optional<std::int32_t> requested_job_id(const AirPrinterService& printer, const ipp::Message& request) {
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  if (!operation) return std::nullopt;
  if (const ipp::Attribute* id = operation->find("job-id");
      id && id->values.size() == 1 && id->value().tag == ipp::value_tag::integer)
    return *id->value().as_int();
  const ipp::Attribute* uri = operation->find("job-uri");
  if (!uri || uri->values.size() != 1 || uri->value().tag != ipp::value_tag::uri) return std::nullopt;
  const std::string& text = *uri->value().as_string();
  const std::string prefix = winprint::printer_uri(printer) + "/";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::int32_t id = 0;
  const char* begin = text.data() + prefix.size();
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(begin, end, id);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return id;
}

// The stored job of this printer with the id, as far as the peer may act on it: the status to
// answer when it may not (nullopt: `job` is it).
std::optional<std::uint16_t> own_job(const WebappDeps& deps, const AirPrinterService& printer, std::int32_t id,
                                     const std::string& user, bool peer_is_loopback, PrintJob& job) {
  auto stored = database::get_print_job(deps.db, id);
  if (!stored) {
    log::error(kIppTarget, "Failed to get print job from database: {}", stored.error());
    return ipp::status::server_error_internal_error;
  }
  if (!*stored || (*stored)->printer_name != winprint::queue_name(printer)) {
    log::error(kIppTarget, "Job {} not found", id);
    return ipp::status::client_error_not_found;
  }
  // Jobs from the window, the API or the cloud are the user's: another machine cancels none.
  if (!peer_is_loopback && (*stored)->via != job_origin::kIpp) {
    log::warn(kIppTarget, "Refusing to cancel job {}: it did not come over IPP", id);
    return ipp::status::client_error_not_authorized;
  }
  // Nor one another user asked for (or one of an earlier run, whose owner is not known).
  if (!peer_is_loopback && deps.ipp_owners->owner(id) != user) {
    log::warn(kIppTarget, "Refusing to cancel job {}: it is not {}'s", id, user);
    return ipp::status::client_error_not_authorized;
  }
  job = std::move(**stored);
  return std::nullopt;
}

// Cancels one job; the status to answer.
std::uint16_t cancel_one(const WebappDeps& deps, const AirPrinterService& printer, std::int32_t id,
                         const std::string& user, bool peer_is_loopback) {
  PrintJob job;
  if (auto refusal = own_job(deps, printer, id, user, peer_is_loopback, job)) return *refusal;
  auto canceled = executor::cancel_job(deps.db, deps.events, job.id);
  if (!canceled) {
    log::error(kIppTarget, "Failed to cancel print job {}: {}", id, canceled.error());
    return ipp::status::server_error_internal_error;
  }
  switch (*canceled) {
    case executor::CancelOutcome::Canceled: return ipp::status::successful_ok;
    case executor::CancelOutcome::NotFound: return ipp::status::client_error_not_found;
    case executor::CancelOutcome::Printing:
    case executor::CancelOutcome::Ended: break;
  }
  log::warn(kIppTarget, "Job {} cannot be canceled: it is {}", id, job.status);
  return ipp::status::client_error_not_possible;
}

}  // namespace

ipp::Message cancel_job(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request,
                        bool peer_is_loopback) {
  const std::optional<std::int32_t> id = requested_job_id(printer, request);
  if (!id) {
    log::error(kIppTarget, "No job-id provided in request");
    return answer(ipp::status::client_error_bad_request, request);
  }
  return answer(cancel_one(deps, printer, *id, requesting_user(request), peer_is_loopback), request);
}

ipp::Message cancel_my_jobs(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request,
                            bool peer_is_loopback) {
  std::vector<std::int32_t> ids;
  const std::string user = requesting_user(request);
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  if (const ipp::Attribute* named = operation ? operation->find("job-ids") : nullptr) {
    for (const ipp::Value& v : named->values) {
      if (v.tag != ipp::value_tag::integer) return answer(ipp::status::client_error_bad_request, request);
      ids.push_back(*v.as_int());
    }
  } else {
    // The requester's: those its requesting-user-name asked for over IPP in this run.
    const std::string& queue = winprint::queue_name(printer);
    auto listed = database::for_each_job_summary(deps.db, false, std::nullopt, [&](database::JobSummary&& job) {
      const bool waiting = job.status == job_status::kQueued || job.status == job_status::kHeld;
      if (waiting && job.via == job_origin::kIpp && job.printer_name == queue && deps.ipp_owners->owner(job.id) == user)
        ids.push_back(static_cast<std::int32_t>(job.id));
      return ids.size() < 1000;
    });
    if (!listed) {
      log::error(kIppTarget, "Failed to get print jobs from database: {}", listed.error());
      return answer(ipp::status::server_error_internal_error, request);
    }
  }
  // Every job named is canceled that can be; the others are listed as not possible.
  std::vector<ipp::Value> refused;
  for (std::int32_t id : ids)
    if (cancel_one(deps, printer, id, user, peer_is_loopback) != ipp::status::successful_ok)
      refused.push_back(ipp::Value::integer(id));
  if (refused.empty()) return answer(ipp::status::successful_ok, request);
  ipp::Message response = answer(ipp::status::client_error_not_possible, request);
  response.add_group(ipp::group_tag::unsupported).set("job-ids", std::move(refused));
  return response;
}

ipp::Message close_job(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request,
                       bool peer_is_loopback) {
  const std::optional<std::int32_t> id = requested_job_id(printer, request);
  if (!id) {
    log::error(kIppTarget, "No job-id provided in request");
    return answer(ipp::status::client_error_bad_request, request);
  }
  PrintJob job;
  const std::string user = requesting_user(request);
  if (auto refusal = own_job(deps, printer, *id, user, peer_is_loopback, job)) return answer(*refusal, request);
  // A job without its document has nothing to print: closed, it is given up. One that has its
  // document is complete already.
  if (job.status == job_status::kHeld) (void)cancel_one(deps, printer, *id, user, peer_is_loopback);
  return answer(ipp::status::successful_ok, request);
}

}  // namespace zembrit::webapp
