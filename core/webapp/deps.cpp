/*
 * Builds the HTTP service's deps from the application context, plus the slot count for network
 * peers' catalogue reads.
 */
#include "webapp/deps.h"

#include <algorithm>

#include "async/blocking.h"
#include "async/mutex.h"
#include "context/context.h"

namespace zembrit::webapp {

std::shared_ptr<async::Slots> make_lan_reads() {
  // Half the blocking pool, at least one: 8 threads give 4 slots, 1 thread gives 0 raised to 1.
  return std::make_shared<async::Slots>(std::max(1u, async::blocking_pool_size() / 2));
}

// Fields not listed here, such as lan_reads, ipp_turns and ipp_owners, get fresh default objects
// on each call.
WebappDeps webapp_deps(const std::shared_ptr<AppContext>& context) {
  return WebappDeps{
      .db = context->db,
      .blobs_dir = context->blobs_dir,
      .printers = context_handle(context, &AppContext::printers),
      .job_handling = context_handle(context, &AppContext::job_handling_mode_lock),
      .jobs = context->job_sender,
      .shared_printers = context->shared_printers,
      .sign_in = app_state::sign_in_deps(context),
      .bridge_requests = context->request_sender,
      .bridge_responses = context->response_receiver,
      .quit = context->quit_token,
      .print_replies = context->print_replies,
      .events = context->events(),
  };
}

}  // namespace zembrit::webapp
