/*
 * Builds the executor's deps from a context: it copies the texts and blob folder, takes the
 * catalogue's clock and the events, and wraps the OAuth token in a handle tied to the context.
 */
#include "executor/deps.h"

#include "context/context.h"

namespace zembrit::executor {

ExecutorDeps executor_deps(const std::shared_ptr<AppContext>& context) {
  return ExecutorDeps{
      .endpoint = context->endpoint,
      .user_agent = context->user_agent,
      .blobs_dir = context->blobs_dir,
      .clock = context->db.clock(),
      .token = context_handle(context, &AppContext::oauth_token_lock),
      .events = context->events(),
  };
}

}  // namespace zembrit::executor
