#pragma once
// The HTTP service's deps for a test, over the engine's pieces of a testing::TestEngine.
//
//   zembrit::testing::TestEngine engine(dir.path());
//   WebappDeps deps = webapp::testing::engine_deps(engine);

#include "tests/support/test_engine.h"
#include "webapp/deps.h"

namespace zembrit::webapp::testing {

// The service's deps over the engine's pieces: every field from `engine`.
inline WebappDeps engine_deps(const zembrit::testing::TestEngine& engine) {
  return WebappDeps{
      .db = engine.db,
      .blobs_dir = engine.folders.blobs_dir,
      .printers = engine.printers,
      .job_handling = engine.job_handling,
      .jobs = engine.jobs.sender,
      .shared_printers = engine.shared_printers,
      .sign_in =
          app_state::SignInDeps{
              .preference_dir = engine.folders.preference_dir,
              .pending = engine.sign_in,
              .token = engine.token,
              .callbacks_out = engine.oauth_callbacks.sender,
              .callbacks_in = engine.oauth_callbacks.receiver,
          },
      .bridge_requests = engine.bridge_requests.sender,
      .bridge_responses = engine.bridge_responses.receiver,
      .quit = engine.quit,
      .events = engine.events(),
  };
}

}  // namespace zembrit::webapp::testing
