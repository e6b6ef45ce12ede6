#pragma once
// What the script operations use of the engine: the cloud service's address, the blob folder,
// the catalogue, the printer registry, the OAuth token and its callback channel, the event
// broadcast, the documents handed to the hooks and the print queue. The script worker holds
// them in its state slots.
//
//   ops::fill_state(worker, deps.script);   // the job loop's worker factory, from its JobLoopDeps

#include <filesystem>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "context/document_map.h"
#include "context/event_sink.h"
#include "context/oauth_channel.h"
#include "context/printer_registry.h"
#include "context/settings_cells.h"
#include "database/handle.h"
#include "types/fwd.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::ops {

struct ScriptDeps {
  // The cloud print service: https, host only, no trailing slash.
  std::string endpoint;
  // Documents of the jobs that scripts create are stored here.
  std::filesystem::path blobs_dir;
  database::Database db;
  std::shared_ptr<PrinterRegistry> printers;
  std::shared_ptr<OAuthToken> token;
  // Where a sign-out is handed to the sign-in handling.
  OAuthCallbackSender oauth_callbacks;
  EventSink events;
  std::shared_ptr<DocumentMap> documents;
  std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs;
};

// The deps of `context` as they stand now (texts and folders are copied). Every handle stays
// valid on its own: one on a member of the context keeps the context alive.
ScriptDeps script_deps(const std::shared_ptr<AppContext>& context);

}  // namespace zembrit::ops
