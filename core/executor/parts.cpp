/*
 * Gathers from the shared application context the pieces the executor works with into one
 * ExecutorParts, so the executor is handed those parts and not the whole context.
 */
#include "executor/parts.h"

#include "context/context.h"

namespace zembrit::executor {

ExecutorParts executor_parts(const std::shared_ptr<AppContext>& context) {
  return ExecutorParts{
      .endpoint = context->endpoint,
      .user_agent = context->user_agent,
      .blobs_dir = context->blobs_dir,
      .clock = context->db.clock(),
      .token = context_part(context, &AppContext::oauth_token_lock),
      .events = context->events(),
  };
}

}  // namespace zembrit::executor
