/*
 * Builds the cloud print module's dependency set from the shared application context. Endpoint,
 * user agent, directories, database, events and job sender are copied straight from the context;
 * printers, token and job handling mode go through context_part.
 */
#include "cloudprint/parts.h"

#include "context/context.h"

namespace zembrit::cloudprint {

// The context must not be null, since every member is read through it.
CloudPrintParts cloud_print_parts(const std::shared_ptr<AppContext>& context) {
  return CloudPrintParts{
      .endpoint = context->endpoint,
      .user_agent = context->user_agent,
      .preference_dir = context->preference_dir,
      .blobs_dir = context->blobs_dir,
      .db = context->db,
      .printers = context_part(context, &AppContext::printers),
      .token = context_part(context, &AppContext::oauth_token_lock),
      .job_handling = context_part(context, &AppContext::job_handling_mode_lock),
      .events = context->events(),
      .jobs = context->job_sender,
  };
}

}  // namespace zembrit::cloudprint
