/*
 * Reports to the cloud service that a cloud print job has printed. It sends a PUT with a compact
 * two-key JSON body: the state and the clock's current time. A job without a cloud job id sends
 * nothing. The outcome is only logged, with one line for a send error, a non-success status or
 * success, and the caller gets nothing back.
 */
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http_status.h"
#include "executor/executor.h"
#include "executor/log_target.h"
#include "log/log.h"

namespace zembrit::executor {

void mark_cloud_job_completed(const ExecutorDeps& deps, const PrintJob& job, const HttpSettings& http) {
  if (!job.cloud_job_id) return;
  // With cloud job id 9001, the path /api/v1/cloud_print_jobs/9001 is appended to the endpoint.
  const std::string url = fmt::format("{}/api/v1/cloud_print_jobs/{}", deps.endpoint, *job.cloud_job_id);
  log::debug(kTarget, "url: {}", url);

  // ordered_json keeps insertion order, so "state" precedes "printed_at". dump() without an indent
  // gives text with no spaces between tokens.
  nlohmann::ordered_json body;
  body["state"] = "completed";
  body["printed_at"] = rfc3339(deps.clock->now());

  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  // The token goes into this header only; it is never logged.
  request.headers.push_back("Authorization: Bearer " + deps.token->get().value_or(""));
  request.headers.push_back("User-Agent: " + deps.user_agent);
  request.headers.push_back("Content-Type: application/json");
  request.body = body.dump();

  // The request's time limits come from `http`, so a stalled server ends the call with an error
  // instead of blocking.
  auto response = send_request(request, http);
  if (!response) {
    log::error(kTarget, "Error sending completion request: {}", response.error().message);
  } else if (is_success(response->status)) {
    log::info(kTarget, "Successfully marked job {} as completed", job.id);
  } else {
    log::error(kTarget, "Failed to mark job as completed: HTTP {}", http_status_text(static_cast<int>(response->status)));
  }
}

}  // namespace zembrit::executor
