#pragma once
// The cloud print client's deps for a test, over the engine's pieces of a testing::TestEngine:
// the real service address and User-Agent (a test that runs a server of its own sets endpoint).
//
//   zembrit::testing::TestEngine engine(dir.path());
//   CloudPrintDeps deps = cloudprint::test_deps(engine);

#include <string>

#include "cloudprint/deps.h"
#include "context/context.h"
#include "tests/support/test_engine.h"

namespace zembrit::cloudprint {

inline CloudPrintDeps test_deps(const zembrit::testing::TestEngine& engine) {
  return CloudPrintDeps{
      .endpoint = std::string(kWebServiceEndpoint),
      .user_agent = std::string(user_agent_text()),
      .preference_dir = engine.folders.preference_dir,
      .blobs_dir = engine.folders.blobs_dir,
      .db = engine.db,
      .printers = engine.printers,
      .token = engine.token,
      .job_handling = engine.job_handling,
      .events = engine.events(),
      .jobs = engine.jobs.sender,
  };
}

}  // namespace zembrit::cloudprint
