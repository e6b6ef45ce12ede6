#pragma once
// What the cloud print client uses of the engine: the service's address and the User-Agent, the
// folders of the stored token and of kept documents, the catalogue, the printer registry, the
// OAuth token, the job handling mode, the event broadcast and the print queue.
//
//   reactor::cloud_print_task(cloud_print_deps(ctx), executor);   // at start-up, from the context
//   CloudPrintHandler handler(test_deps(engine), connected);      // a test (deps_test_util.h)

#include <filesystem>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "context/event_sink.h"
#include "context/printer_registry.h"
#include "context/settings_cells.h"
#include "database/handle.h"
#include "types/fwd.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::cloudprint {

struct CloudPrintDeps {
  // The cloud print service: https, host only, no trailing slash.
  std::string endpoint;
  std::string user_agent;
  // Holds the stored token file that an "unauthorized" disconnect removes.
  std::filesystem::path preference_dir;
  // Cloud documents are kept here under their content's name.
  std::filesystem::path blobs_dir;
  database::Database db;
  std::shared_ptr<PrinterRegistry> printers;
  std::shared_ptr<OAuthToken> token;
  std::shared_ptr<JobHandling> job_handling;
  EventSink events;
  std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs;
};

// The deps of `context` as they stand now (texts and folders are copied); each handle keeps the
// context alive.
CloudPrintDeps cloud_print_deps(const std::shared_ptr<AppContext>& context);

}  // namespace zembrit::cloudprint
