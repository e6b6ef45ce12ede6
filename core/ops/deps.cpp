#include "ops/deps.h"

#include "context/context.h"

namespace zembrit::ops {

ScriptDeps script_deps(const std::shared_ptr<AppContext>& context) {
  return ScriptDeps{
      .endpoint = context->endpoint,
      .blobs_dir = context->blobs_dir,
      .db = context->db,
      .printers = context_handle(context, &AppContext::printers),
      .token = context_handle(context, &AppContext::oauth_token_lock),
      .oauth_callbacks = context->oauth_callback_sender,
      .events = context->events(),
      .documents = context->documents,
      .jobs = context->job_sender,
  };
}

}  // namespace zembrit::ops
