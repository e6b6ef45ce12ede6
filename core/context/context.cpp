/*
 * Builds the engine-wide context and implements its small helpers. `create` gathers the command
 * line, working directory, folder layout and database, then hands them to the private constructor,
 * which opens every internal channel and splits each into separately locked ends. The token and
 * job-mode cells read and write through a lock that remembers failed writers. `printer_manager`
 * only works once start-up has called both `set_self_ref` and `set_printer_manager_factory`.
 */
#include "context/context.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "async/channel.h"
#include "async/mutex.h"
#include "base/version.h"
#include "context/log_target.h"
#include "context/oauth_channel.h"
#include "database/database.h"
#include "log/log.h"
#include "pdf/pdfium_library.h"
#include "platform/folders.h"
#include "types/blob_store.h"

namespace zembrit {
namespace {

// The agent names the engine's release build: Windows on x86-64, built with toolchain 1.87.0.
// These are fixed texts, so every installation sends the same agent to the cloud service and
// the document hosts whatever machine it was compiled on.
constexpr std::string_view kAgentOs = "windows";
constexpr std::string_view kAgentArch = "x86_64";
constexpr std::string_view kAgentToolchain = "1.87.0";

// Moves the value into a new shared async mutex, so both ends of a channel can be held and locked
// separately by different tasks.
template <class T>
SharedAsyncMutex<T> shared_async(T value) {
  return std::make_shared<async::Mutex<T>>(std::move(value));
}

}  // namespace

// A function-local static is built on the first call only; the returned view stays valid for the
// rest of the process.
std::string_view user_agent_text() {
  static const std::string text =
      fmt::format("Zembrit/{} ({}; {}; {})", program_version(), kAgentOs, kAgentArch, kAgentToolchain);
  return text;
}

// Members are initialised in declaration order, so `db`, `printers` and `shared_printers` exist
// before `printer_sharing` takes them. Its lambda calls `printer_manager()`, which returns null
// until start-up sets the self reference and the factory.
AppContext::AppContext(Cli parsed_cli, const FolderLayout& layout, database::Database database)
    : user_agent(user_agent_text()),
      cli(std::move(parsed_cli)),
      app_dir(layout.app_dir),
      data_dir(layout.data_dir),
      preference_dir(layout.preference_dir),
      logs_dir(layout.logs_dir),
      blobs_dir(layout.blobs_dir),
      scripts_dir(layout.scripts_dir),
      db_path(layout.db_path),
      endpoint(kWebServiceEndpoint),
      db(std::move(database)),
      shared_printers(shared_async(std::map<std::string, AirPrinterService>{})),
      mdns_registrations(shared_async(std::map<std::string, MdnsRegistration>{})),
      printer_sharing(db, printers, shared_printers, [this] { return printer_manager(); }) {
  // Each channel's sender and receiver get their own lock, so a task waiting to receive does not
  // block senders.
  auto [job_tx, job_rx] = async::channel<PrintJob>(kPrintQueueCapacity);
  job_sender = shared_async(std::move(job_tx));
  job_receiver = shared_async(std::move(job_rx));
  auto [req_tx, req_rx] = async::channel<BridgeRequest>(kBridgeCapacity);
  request_sender = shared_async(std::move(req_tx));
  request_receiver = shared_async(std::move(req_rx));
  auto [res_tx, res_rx] = async::channel<BridgeResponse>(kBridgeCapacity);
  response_sender = shared_async(std::move(res_tx));
  response_receiver = shared_async(std::move(res_rx));
  auto [oauth_tx, oauth_rx] = async::channel<OAuthCallbackEvent>(kOAuthCallbackCapacity);
  oauth_callback_sender = shared_async(std::move(oauth_tx));
  oauth_callback_receiver = shared_async(std::move(oauth_rx));
  auto [events_tx, events_rx] = async::broadcast<AppEvent>(kEventRingSlots);
  event_sender = std::move(events_tx);
  event_receiver = std::move(events_rx);
}

// The steps run in a fixed order: command line, working directory, folder layout, PDFium app
// directory, then the database. Only the working directory lookup and the database open can fail
// here.
Result<std::shared_ptr<AppContext>> AppContext::create(ContextOptions options) {
  Cli parsed = options.cli ? std::move(*options.cli) : Cli::parse();

  std::filesystem::path cwd;
  if (options.working_dir) {
    cwd = *options.working_dir;
  } else {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec);
    if (ec) return failf("Failed to get the working directory: {}", ec.message());
  }

  // Any failure from the platform lookup becomes an absent folder, and `choose_layout` decides
  // what to do without it.
  auto folder = [](platform::KnownFolder which) -> std::optional<std::filesystem::path> {
    auto path = platform::known_folder(which);
    if (!path) return std::nullopt;
    return std::move(*path);
  };
  const FolderLayout layout = choose_layout(cwd, folder(platform::KnownFolder::RoamingAppData),
                                            folder(platform::KnownFolder::LocalAppData));

  // This runs before the database opens, so the PDFium directory is set even when `create` later
  // fails.
  pdf::set_app_dir(layout.app_dir);

  auto clock = options.clock ? options.clock : Clock::system();
  auto database = ZEMBRIT_TRY(database::open(layout.db_path, clock, std::move(options.first_rows)));

  // The constructor is private, so `std::make_shared` cannot reach it and the context is wrapped
  // with `new`.
  return std::shared_ptr<AppContext>(new AppContext(std::move(parsed), layout, std::move(database)));
}

std::shared_ptr<AppContext> AppContext::create_or_exit(ContextOptions options) {
  auto ctx = create(std::move(options));
  if (!ctx) {
    std::fprintf(stderr, "Failed to start: %s\n", ctx.error().message.c_str());
    std::exit(1);
  }
  return std::move(*ctx);
}

EventSink::EventSink(async::BroadcastSender<AppEvent> sender) : sender_(std::move(sender)) {}
EventSink::EventSink(const EventSink&) = default;
EventSink::EventSink(EventSink&&) noexcept = default;
EventSink& EventSink::operator=(const EventSink&) = default;
EventSink& EventSink::operator=(EventSink&&) noexcept = default;
EventSink::~EventSink() = default;

// A failed send is logged and not returned, so callers never see event delivery errors.
void EventSink::send(AppEvent event) const {
  auto sent = sender_.send(event);
  if (!sent) log::error(kContextTarget, "Failed to send app event: {}", sent.error().message);
}

EventSink AppContext::events() const { return EventSink(event_sender); }

// The read guard is held while the poison flag is checked. A poisoned cell reads as having no
// token.
std::optional<std::string> OAuthToken::get() const {
  auto guard = read();
  if (poisoned()) return std::nullopt;
  return *guard;
}

// `write()` counts a generation even when the value is then left unchanged because the lock is
// poisoned.
void OAuthToken::set(std::optional<std::string> token) {
  auto guard = write();
  if (poisoned()) return;
  *guard = std::move(token);
}

JobHandlingMode JobHandling::get() const {
  // A poisoned lock still holds a whole byte: it is read as it stands.
  return *read();
}

// Unlike `OAuthToken::set`, a poisoned lock here is reported to the caller as a failure.
Result<> JobHandling::set(JobHandlingMode mode) {
  auto guard = write();
  if (poisoned()) return failf("Failed to acquire write lock: {}", kPoisonedLock);
  *guard = mode;
  return {};
}

// The sender stays locked for both steps. The token takes the code before the event is sent, so it
// keeps the code even when the send fails.
boost::asio::awaitable<Result<>> send_oauth_callback(OAuthToken& token, const OAuthCallbackSender& sender,
                                                     std::string code, std::optional<std::string> state) {
  auto locked = co_await sender->lock();
  token.set(code);
  OAuthCallbackEvent event{std::move(code), std::move(state)};
  auto sent = co_await locked->send(std::move(event));
  if (!sent) co_return failf("Failed to send OAuth callback event: {}", sent.error().message);
  co_return Result<>{};
}

boost::asio::awaitable<std::optional<OAuthCallbackEvent>> receive_oauth_callback(
    const OAuthCallbackReceiver& receiver) {
  // The receiver stays locked while waiting, so only one caller waits for a callback at a time.
  auto locked = co_await receiver->lock();
  auto event = co_await locked->receive();
  co_return event;
}

void AppContext::set_self_ref(std::shared_ptr<AppContext> self) {
  std::lock_guard lock(self_mutex_);
  self_ref_ = std::move(self);
}

std::shared_ptr<AppContext> AppContext::self_ref() const {
  std::lock_guard lock(self_mutex_);
  return self_ref_;
}

void AppContext::set_printer_manager_factory(PrinterManagerFactory factory) {
  std::lock_guard lock(self_mutex_);
  printer_manager_factory_ = std::move(factory);
}

// Both values are copied under the lock and the factory runs after it is released. A factory that
// calls back into `self_ref()` or the other setters therefore cannot deadlock on the non-recursive
// mutex.
std::unique_ptr<PrinterManager> AppContext::printer_manager() const {
  std::shared_ptr<AppContext> self;
  PrinterManagerFactory factory;
  {
    std::lock_guard lock(self_mutex_);
    self = self_ref_;
    factory = printer_manager_factory_;
  }
  if (!self || !factory) return nullptr;
  return factory(std::move(self));
}

}  // namespace zembrit
