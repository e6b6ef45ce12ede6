#pragma once
// The window's deps over a test engine's pieces, for the UI tests, benchmarks and the window
// host: what init_app and AppState take. Each handle keeps its piece alive.
//
//   zembrit::testing::TestEngine engine{dir.path()};
//   auto state = AppState::create(ui::window_deps(engine), clock);
//
// The sharing switches work on the engine's catalogue, registry and services with no printer
// manager ("No PrinterManager available") unless a test gives its own.

#include <memory>
#include <string>

#include "context/context.h"
#include "tests/support/test_engine.h"
#include "ui/state/window_deps.h"

namespace zembrit::ui {

// The sign-in handling's deps: the engine's pending sign-ins, token and callback channel.
inline app_state::SignInDeps sign_in_deps(const zembrit::testing::TestEngine& engine) {
  app_state::SignInDeps deps;
  deps.preference_dir = engine.folders.preference_dir;
  deps.pending = engine.sign_in;
  deps.token = engine.token;
  deps.callbacks_out = engine.oauth_callbacks.sender;
  deps.callbacks_in = engine.oauth_callbacks.receiver;
  return deps;
}

// `managers` gives each sharing switch its printer manager.
inline WindowDeps window_deps(const zembrit::testing::TestEngine& engine, PrinterSharing::ManagerSource managers = {}) {
  return WindowDeps{
      .endpoint = std::string(kWebServiceEndpoint),
      .preference_dir = engine.folders.preference_dir,
      .blobs_dir = engine.folders.blobs_dir,
      .db = engine.db,
      .printers = engine.printers,
      .job_handling = engine.job_handling,
      .events = engine.events(),
      .event_source = std::make_shared<const async::BroadcastSender<AppEvent>>(engine.event_sender),
      .jobs = engine.jobs.sender,
      .sign_in = sign_in_deps(engine),
      .quit = engine.quit,
      .sharing = sharing_calls(engine.printer_sharing(std::move(managers))),
  };
}

}  // namespace zembrit::ui
