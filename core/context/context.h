#pragma once
// The owner of the engine-wide state: identity texts, the per-user folders, the database, both
// ends of every internal channel, the in-memory registries, the OAuth token, the job handling
// mode and the quit token. Only start-up reads it: each module's deps.cpp fills the module's
// dependency struct from it once (handles made with context_handle keep it alive), and the
// modules and their tests see nothing else of it.
//
//   auto ctx = AppContext::create_or_exit();     // start-up: fatal failures end the program
//   ctx->set_printer_manager_factory(...);      // the local network service's manager
//   ctx->set_self_ref(ctx);                      // from now on the context lives forever
//   webapp::serve(webapp::webapp_deps(ctx), options);
//
// Fields are public; each is immutable after construction or behind the lock its type names.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/broadcast.h"
#include "async/cancellation_token.h"
#include "async/in_flight.h"
#include "async/fwd.h"
#include "base/clock.h"
#include "base/error.h"
#include "cli/cli.h"
#include "context/event_sink.h"
#include "context/document_map.h"
#include "context/folders.h"
#include "context/printer_manager.h"
#include "context/printer_registry.h"
#include "context/printer_sharing.h"
#include "context/settings_cells.h"
#include "context/sign_in.h"
#include "database/handle.h"
#include "types/document.h"
#include "types/fwd.h"
#include "types/job_handling_mode.h"
#include "types/printer.h"

namespace zembrit {

// Channel sizes.
inline constexpr std::size_t kPrintQueueCapacity = 32;
inline constexpr std::size_t kBridgeCapacity = 1;
inline constexpr std::size_t kOAuthCallbackCapacity = 1;
inline constexpr std::size_t kEventRingSlots = 16;

// "Zembrit/<version> (windows; x86_64; 1.87.0)": the User-Agent of the engine's requests.
std::string_view user_agent_text();
// The cloud print service: https, host only, no trailing slash.
inline constexpr std::string_view kWebServiceEndpoint = "https://cloud.zembrit.com";

template <class T>
using SharedAsyncMutex = std::shared_ptr<async::Mutex<T>>;

// What construction may take from outside; tests give all of it.
struct ContextOptions {
  // Parsed from the process's command line when absent (help, version and a malformed command
  // line end the process there).
  std::optional<Cli> cli;
  // The process's working directory when absent. (The known folders come from the platform
  // layer, which tests replace with platform::ScopedKnownFolders.)
  std::optional<std::filesystem::path> working_dir;
  // The clock of the database's timestamps.
  std::shared_ptr<Clock> clock;
  // The rows a catalogue made by this start is made with (database::open).
  database::FirstRows first_rows;
};

class AppContext {
 public:
  // Builds a context: folders, PDFium app directory, database (opened and migrated), channels.
  // Logs nothing of its own. Fails when the working directory cannot be determined or the
  // database cannot be opened.
  static Result<std::shared_ptr<AppContext>> create(ContextOptions options = {});
  // The start-up form: prints "Failed to start: " and the cause to stderr and exits with 1.
  static std::shared_ptr<AppContext> create_or_exit(ContextOptions options = {});

  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // --- identity, command line, folders (immutable) ---
  std::string user_agent;
  Cli cli;
  std::filesystem::path app_dir;
  std::filesystem::path data_dir;
  std::filesystem::path preference_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path blobs_dir;
  std::filesystem::path scripts_dir;
  std::filesystem::path db_path;
  std::string endpoint;

  // --- state behind locks ---
  std::shared_ptr<DocumentMap> documents = std::make_shared<DocumentMap>();
  database::Database db;

  SharedAsyncMutex<async::Sender<PrintJob>> job_sender;
  SharedAsyncMutex<async::Receiver<PrintJob>> job_receiver;
  SharedAsyncMutex<async::Sender<BridgeRequest>> request_sender;
  SharedAsyncMutex<async::Receiver<BridgeRequest>> request_receiver;
  SharedAsyncMutex<async::Sender<BridgeResponse>> response_sender;
  SharedAsyncMutex<async::Receiver<BridgeResponse>> response_receiver;
  async::BroadcastSender<AppEvent> event_sender;
  // Never read: it keeps the broadcast channel open.
  async::BroadcastReceiver<AppEvent> event_receiver;

  // Printer name -> printer.
  PrinterRegistry printers;
  SharedAsyncMutex<std::map<std::string, AirPrinterService>> shared_printers;
  SharedAsyncMutex<std::map<std::string, MdnsRegistration>> mdns_registrations;
  async::CancellationToken quit_token;
  // Print submissions being answered: Quit lets them get their replies out.
  async::InFlight print_replies;
  // The job the job loop is running (one at most): Quit lets it finish.
  async::InFlight jobs_running;
  // The state monitors of the shared printer services: Quit lets them withdraw their announcements.
  async::InFlight sharing_monitors;

  SharedAsyncMutex<async::Sender<OAuthCallbackEvent>> oauth_callback_sender;
  SharedAsyncMutex<async::Receiver<OAuthCallbackEvent>> oauth_callback_receiver;
  OAuthToken oauth_token_lock;
  JobHandling job_handling_mode_lock;
  // Sign-ins begun by the UI; callbacks are checked against it before their token is taken.
  SignInGuard sign_in;
  // The sharing switches of printers and presets, on the managers of printer_manager().
  PrinterSharing printer_sharing;

  // --- what start-up reads once to fill the modules' dependency structs ---

  // A sink on the event broadcast.
  EventSink events() const;

  // A new manager on a clone of self_ref; absent without self_ref or without a factory.
  std::unique_ptr<PrinterManager> printer_manager() const;

  // The program's start-up fills these once, right after first sharing the context and before
  // the engine starts. self_ref keeps the context alive for the rest of the process.
  void set_self_ref(std::shared_ptr<AppContext> self);
  std::shared_ptr<AppContext> self_ref() const;
  void set_printer_manager_factory(PrinterManagerFactory factory);

 private:
  AppContext(Cli cli, const FolderLayout& layout, database::Database db);

  mutable std::mutex self_mutex_;
  std::shared_ptr<AppContext> self_ref_;
  PrinterManagerFactory printer_manager_factory_;
};

// A handle on one member of the context that keeps the whole context alive: what a module's
// dependency struct is given at start-up.
//
//   CloudPrintDeps deps{.printers = context_handle(ctx, &AppContext::printers), ...};
template <class Member>
std::shared_ptr<Member> context_handle(const std::shared_ptr<AppContext>& context, Member AppContext::*member) {
  return std::shared_ptr<Member>(context, &((*context).*member));
}

}  // namespace zembrit
