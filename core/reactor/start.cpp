#include "reactor/start.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_state/preferences_file.h"
#include "async/sleep.h"
#include "async/spawn.h"
#include "context/context.h"
#include "database/database.h"
#include "database/sqlite.h"
#include "log/log.h"
#include "printer/poll.h"
#include "printer/sharing.h"
#include "printer/windows_printers.h"
#include "reactor/cloud_print_task.h"
#include "reactor/example_script.h"
#include "reactor/job_loop.h"
#include "reactor/kept_outcomes.h"
#include "reactor/log_target.h"
#include "reactor/deps.h"
#include "reactor/quoted.h"
#include "reactor/recovery.h"
#include "reactor/windows_fix.h"
#include "webapp/deps.h"
#include "webapp/service.h"

namespace zembrit::reactor {

namespace {

// How long after the HTTP service listens the job worker starts when no request came first.
constexpr std::chrono::milliseconds kLateStartWait{100};

bool left_out(const Printer& printer) {
  return printer.name.find("Microsoft") != std::string::npos || printer.name.find("WPS") != std::string::npos;
}

// Saves a current printer with the id, shared flag and uuid the catalogue holds for it; the
// registry holds the stored id from then on (the printer poll keeps it), so that a sharing switch
// updates this row instead of inserting it again. False after a failure (logged).
bool save_keeping_catalogue(const database::Database& db, PrinterRegistry& printers, Printer& printer) {
  log::debug(kTarget, "Saving printer: {}", printer.name);
  if (auto stored = database::get_printer_by_name(db, printer.name); stored && *stored) {
    printer.id = (*stored)->id;
    printer.shared = (*stored)->shared;
    printer.uuid = (*stored)->uuid;
  } else if (!stored) {
    log::error(kTarget, "Failed to look up printer {}: {}", printer.name, stored.error().message);
  }
  auto saved = database::save_printer(db, printer);
  if (!saved) {
    log::error(kTarget, "Failed to save printer {}: {}", printer.name, saved.error().message);
    return false;
  }
  printer.id = saved->id;
  printers.upsert(printer);
  return true;
}

// The shared-printer service of a saved printer, from its catalogue row and its current record;
// announced only when the row says it is shared.
boost::asio::awaitable<void> add_printer_service(printer::AirPrinterManager& manager, const Printer& saved,
                                                 const Printer& current) {
  printer::AirPrinterConfig config;
  config.name = saved.name;
  config.path = "/printers/" + saved.name;
  config.make_and_model = saved.model;
  config.uuid = saved.uuid;
  config.info = saved.description;
  config.location = saved.location;
  config.printer = current;
  AirPrinterService service = co_await manager.add_printer(printer::make_service(std::move(config)));
  if (saved.shared) {
    service.enabled->store_and_wake(true);
    log::debug(kTarget, "Enable AirPrint for printer: `{}'", saved.name);
  }
}

}  // namespace

// The current printers are saved, keeping what the catalogue knows of each.
std::vector<Printer> save_current_printers(const database::Database& db, PrinterRegistry& printers) {
  std::vector<Printer> snapshot = printers.snapshot();
  log::debug(kTarget, "Found {} printers", snapshot.size());
  for (Printer& printer : snapshot) {
    if (left_out(printer)) continue;
    save_keeping_catalogue(db, printers, printer);
  }
  return snapshot;
}

boost::asio::awaitable<void> add_new_printers(database::Database db, std::shared_ptr<PrinterRegistry> printers,
                                              std::shared_ptr<printer::AirPrinterManager> printer_manager,
                                              std::vector<Printer> found) {
  for (Printer& printer : found) {
    if (left_out(printer)) continue;
    log::info(kTarget, "New printer found: {}", printer.name);
    if (!save_keeping_catalogue(db, *printers, printer)) continue;
    // As at the start: a service for a usable printer.
    if (printer.state != "idle") continue;
    co_await add_printer_service(*printer_manager, printer, printer);
  }
}

PrintPreset default_preset() {
  PrintPreset preset;
  preset.id = 0;
  preset.name = "Default";
  preset.description = "Default print settings";
  preset.shared = false;
  preset.is_default = true;
  preset.printer = std::nullopt;
  preset.options = PrintOptions{};
  preset.created_at.clear();
  preset.updated_at.clear();
  return preset;
}

boost::asio::awaitable<void> share_preset_task(PrintPreset preset,
                                               std::shared_ptr<printer::AirPrinterManager> printer_manager) {
  auto shared = co_await printer_manager->share_preset(preset);
  if (shared)
    log::debug(kTarget, "Successfully shared preset `{}' as printer", preset.name);
  else
    log::error(kTarget, "Failed to share preset `{}' as printer: {}", preset.name, shared.error().message);
}

boost::asio::awaitable<Result<>> start(std::shared_ptr<AppContext> context,
                                       std::shared_ptr<printer::AirPrinterManager> printer_manager, std::string root_url,
                                       std::filesystem::path scripts_dir, StartOptions options) {
  const auto executor = co_await boost::asio::this_coro::executor;

  // The folders.
  log::info(kTarget, "app_dir: {}", quoted(context->app_dir));
  log::info(kTarget, "db_path: {}", quoted(context->db_path));
  log::debug(kTarget, "data_dir: {}", quoted(context->data_dir));
  log::debug(kTarget, "logs_dir: {}", quoted(context->logs_dir));
  log::debug(kTarget, "preference_dir: {}", quoted(context->preference_dir));

  // The job handling mode of the preferences holds before anything is served (the window, when
  // there is one, reads the same file later).
  if (auto mode = app_state::load_preferences(context->preference_dir).mode())
    (void)context->job_handling_mode_lock.set(*mode);

  // The saved printers.
  log::debug(kTarget, "Loading printers from database...");
  if (auto saved = database::get_printers(context->db)) {
    log::debug(kTarget, "Found {} printers in database", saved->size());
    for (Printer& printer : *saved) {
      log::debug(kTarget, "Adding saved printer to AppContext: {} (ID: {})", printer.name, printer.id);
      context->printers.upsert(std::move(printer));
    }
  } else {
    log::warn(kTarget, "Failed to load printers from database: {}", saved.error().message);
    log::debug(kTarget, "This is expected on first run when database is empty");
  }

  // The jobs the last run left behind, put on the queue ahead of any new work: no producer has
  // started yet. The queue takes them as the job loop drains it.
  // Outcomes the last run could not write come first: a printed job is then not taken for one
  // cut off while printing.
  // What could not be written yet (the file is locked) may say that a job still "queued" was sent
  // to the printer: then, as when the recovery itself cannot write, the jobs are taken up once the
  // file takes writes, by a task that tries again; the jobs saved meanwhile by this run have
  // higher ids and are left to the queue that has them.
  const std::filesystem::path kept_file = kept_outcomes_path(context->db_path);
  std::string not_yet;
  if (const std::size_t left = apply_saved_outcomes(context->db, kept_file); left > 0) {
    not_yet = fmt::format("{} of its records could not be written yet", left);
  } else if (auto recovered = try_recover_jobs(context->db); !recovered) {
    if (database::is_transient_failure(recovered.error()))
      not_yet = recovered.error().message;
    else
      log::error(kTarget, "Failed to recover the print jobs of the last run: {}", recovered.error().message);
  } else if (!recovered->queued.empty()) {
    async::spawn(executor, feed_recovered_jobs(context->job_sender, std::move(recovered->queued)), boost::asio::detached);
  }
  if (!not_yet.empty()) {
    if (auto last = last_job_id(context->db)) {
      log::warn(kTarget, "Print jobs left by the last run are taken up once the database can be written: {}", not_yet);
      LaterTakeUp take_up{.db = context->db,
                          .clock = context->db.clock(),
                          .quit = context->quit_token,
                          .last_id = *last,
                          .kept_file = kept_file,
                          .jobs_out = context->job_sender};
      async::spawn(executor, take_up_when_writable(std::move(take_up)), boost::asio::detached);
    } else {
      log::error(kTarget,
                 "Print jobs left by the last run are taken up at the next start: {}; and the highest job id could not be read: {}",
                 not_yet, last.error().message);
    }
  }

  // The standard streams.
  windows_fix::fix_stdio_handles();

  // The example script, written on the blocking pool.
  async::spawn(executor, write_example_script(scripts_dir), boost::asio::detached);

  // The cloud print client: waits for a sign-in token by itself.
  cloud_print_task(cloudprint::cloud_print_deps(context), executor);

  // The job-worker thread, started once the HTTP service has answered (the last step, below): it
  // first opens the script runtime, whose loading would otherwise hold up the start (the dynamic
  // loader's locks stop the creation of the service's threads meanwhile, and the load takes a core
  // of its own). Jobs queued before then wait in the queue.
  auto start_job_worker = [context, root_url] {
    spawn_job_worker(job_loop_deps(context), root_url);
  };

  // The printer poll: first after 30 s, then every 30 s. A printer it finds for the first
  // time is saved and gets its shared-printer service, so that its sharing switch works at once.
  const std::shared_ptr<PrinterRegistry> registry = context_handle(context, &AppContext::printers);
  async::spawn(executor, [](database::Database db, std::shared_ptr<PrinterRegistry> printers,
                            std::shared_ptr<printer::AirPrinterManager> manager) -> boost::asio::awaitable<void> {
    // A local, not a temporary of the co_await expression (g++ 12 may destroy those twice).
    const std::shared_ptr<Clock> clock = Clock::system();
    co_await async::sleep_for(*clock, printer::kPollInterval);
    printer::PollOptions poll;
    poll.on_new_printers = [db, printers, manager](std::vector<Printer> found) {
      return add_new_printers(db, printers, manager, std::move(found));
    };
    co_await printer::poll_windows_printers(printers, false, std::move(poll));
  }(context->db, registry, printer_manager), boost::asio::detached);

  // The printers now.
  (void)co_await printer::update_windows_printers(registry);

  // Saved with what the catalogue knows of them.
  const std::vector<Printer> snapshot = save_current_printers(context->db, *registry);
  std::map<std::string, std::string> states;
  std::map<std::string, Printer> records;
  for (const Printer& printer : snapshot) {
    states[printer.name] = printer.state;
    records[printer.name] = printer;
  }

  // One shared-printer service per usable saved printer; the shared ones are announced.
  if (auto stored = database::get_printers(context->db)) {
    log::debug(kTarget, "Found {} printers in database", stored->size());
    for (const Printer& saved : *stored) {
      if (auto state = states.find(saved.name); state != states.end() && state->second != "idle") continue;
      auto current = records.find(saved.name);
      if (current == records.end()) continue;
      co_await add_printer_service(*printer_manager, saved, current->second);
    }
  } else {
    log::error(kTarget, "Failed to read printers from database: {}", stored.error().message);
  }

  // The default preset.
  std::vector<PrintPreset> presets;
  if (auto read = database::get_presets(context->db)) {
    presets = std::move(*read);
    const bool has_default = std::any_of(presets.begin(), presets.end(),
                                         [](const PrintPreset& p) { return p.name == "Default"; });
    if (!has_default) {
      if (auto saved = database::save_preset(context->db, default_preset()))
        log::debug(kTarget, "Created default print preset");
      else
        log::error(kTarget, "Failed to create default print preset: {}", saved.error().message);
    } else if (context->db.made_new()) {
      // The catalogue this start made came with it.
      log::debug(kTarget, "Created default print preset");
    }
  } else {
    log::error(kTarget, "Failed to read print presets: {}", read.error().message);
  }

  // The shared presets, each in a task of its own.
  for (const PrintPreset& preset : presets) {
    if (!preset.shared) continue;
    log::debug(kTarget, "Found shared print preset: {}", preset.name);
    async::spawn(executor, share_preset_task(preset, printer_manager), boost::asio::detached);
  }

  // Serve until the service fails.
  webapp::ServeOptions serve_options;
  // Connections are served on two threads with loops of their own, apart from the engine's tasks.
  serve_options.threads = 2;
  // The job worker's script runtime and the window's module are large loads: they begin once the
  // service has written its first reply (a client that waited for the port is answered first), or
  // kLateStartWait after it listens when no request comes.
  auto once = std::make_shared<std::once_flag>();
  auto begin_late_start = [once, start_job_worker, notify = options.on_listening] {
    std::call_once(*once, [&] {
      start_job_worker();
      if (notify) notify();
    });
  };
  serve_options.on_first_reply = begin_late_start;
  serve_options.on_listening = [executor, begin_late_start](std::uint16_t) {
    async::spawn(executor, [](std::function<void()> begin) -> boost::asio::awaitable<void> {
      const std::shared_ptr<Clock> clock = Clock::system();
      co_await async::sleep_for(*clock, kLateStartWait);
      begin();
    }(begin_late_start), boost::asio::detached);
  };
  auto served = co_await webapp::serve(webapp::webapp_deps(context), serve_options);
  if (!served) {
    log::error(kTarget, "Failed to start web server: {}", served.error().message);
    if (options.flush_log) options.flush_log();
    std::_Exit(1);
  }
  co_return Result<>{};
}

}  // namespace zembrit::reactor
