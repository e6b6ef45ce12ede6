/*
 * Builds a ScriptParts from an AppContext, copying its plain members and passing the printers and
 * the OAuth token lock through context_part with the context and a member pointer.
 */
#include "ops/parts.h"

#include "context/context.h"

namespace zembrit::ops {

ScriptParts script_parts(const std::shared_ptr<AppContext>& context) {
  return ScriptParts{
      .endpoint = context->endpoint,
      .blobs_dir = context->blobs_dir,
      .db = context->db,
      .printers = context_part(context, &AppContext::printers),
      .token = context_part(context, &AppContext::oauth_token_lock),
      .oauth_callbacks = context->oauth_callback_sender,
      .events = context->events(),
      .documents = context->documents,
      .jobs = context->job_sender,
  };
}

}  // namespace zembrit::ops
