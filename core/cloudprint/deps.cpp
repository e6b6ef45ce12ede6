/*
 * Builds the cloud print client's deps from the engine context. The endpoint, User-Agent and
 * folders are copied as they stand now, and the printers, token and job handling handles come from
 * context_handle, so each one keeps the context alive.
 */
#include "cloudprint/deps.h"

#include "context/context.h"

namespace zembrit::cloudprint {

CloudPrintDeps cloud_print_deps(const std::shared_ptr<AppContext>& context) {
  return CloudPrintDeps{
      .endpoint = context->endpoint,
      .user_agent = context->user_agent,
      .preference_dir = context->preference_dir,
      .blobs_dir = context->blobs_dir,
      .db = context->db,
      .printers = context_handle(context, &AppContext::printers),
      .token = context_handle(context, &AppContext::oauth_token_lock),
      .job_handling = context_handle(context, &AppContext::job_handling_mode_lock),
      .events = context->events(),
      .jobs = context->job_sender,
  };
}

}  // namespace zembrit::cloudprint
