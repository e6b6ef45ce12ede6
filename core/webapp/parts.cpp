/*
 * Builds the web app's parts from one application context: most fields take the context's members
 * as they stand, while printers and the job-handling lock go through context_part and sign-in
 * through app_state::sign_in_parts.
 */
#include "webapp/parts.h"

#include "context/context.h"

namespace zembrit::webapp {

WebappParts webapp_parts(const std::shared_ptr<AppContext>& context) {
  return WebappParts{
      .db = context->db,
      .blobs_dir = context->blobs_dir,
      .printers = context_part(context, &AppContext::printers),
      .job_handling = context_part(context, &AppContext::job_handling_mode_lock),
      .jobs = context->job_sender,
      .shared_printers = context->shared_printers,
      .sign_in = app_state::sign_in_parts(context),
      .bridge_requests = context->request_sender,
      .bridge_responses = context->response_receiver,
  };
}

}  // namespace zembrit::webapp
