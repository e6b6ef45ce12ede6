// Sharing printers and presets through the local network service's printer manager.

#include "context/printer_sharing.h"

#include <random>

#include <fmt/format.h>

#include "async/mutex.h"
#include "context/log_target.h"
#include "context/printer_registry.h"
#include "database/database.h"
#include "database/schema.h"
#include "log/log.h"
#include "types/services.h"

namespace zembrit {
namespace {

// The preset with that id, or nullopt when no row has it.
Result<std::optional<PrintPreset>> read_preset(const database::Database& db, std::int64_t id) {
  // The database lock stays held while the statement is prepared, bound and stepped. A step with
  // no row gives an empty optional rather than an error.
  auto lock = db.lock();
  auto statement = ZEMBRIT_TRY(
      lock->prepare(fmt::format("SELECT {} FROM presets WHERE id = ?1", database::kPresetColumns)));
  ZEMBRIT_TRY(statement.bind_int64(1, id));
  if (!ZEMBRIT_TRY(statement.step())) return std::optional<PrintPreset>();
  return std::optional<PrintPreset>(ZEMBRIT_TRY(database::preset_from_row(statement.row())));
}

// 36 lowercase hexadecimal characters with hyphens, version 4, variant 10.
std::string random_uuid_v4() {
  // Each thread has its own engine, seeded once, so drawing numbers needs no locking.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t hi = engine(), lo = engine();
  // Clears bits 12 to 15 of hi and sets them to 4, so the third group printed below always starts
  // with '4'.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;
  // Forces the top two bits of lo to 10, so the fourth group starts with 8, 9, a or b.
  lo = (lo & ~(0xC000000000000000ULL)) | 0x8000000000000000ULL;
  // Prints the groups as 8-4-4-4-12 hex digits: hi's top 32 bits, then its two 16-bit halves, then
  // lo's top 16 bits and its low 48 bits.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

}  // namespace

PrinterSharing::PrinterSharing(database::Database db, PrinterRegistry& printers, std::shared_ptr<Services> services,
                               ManagerSource managers)
    : db_(std::move(db)), printers_(printers), services_(std::move(services)), managers_(std::move(managers)) {}

boost::asio::awaitable<Result<>> PrinterSharing::set_printer_sharing(std::int64_t printer_id,
                                                                     std::string printer_name, bool enabled) {
  // The gate for a name is made on first use and stays in locks_. The copy in `gate` keeps it
  // alive once locks_mutex_ is released, so the std::mutex is never held across the co_await.
  std::shared_ptr<async::Mutex<>> gate;
  {
    std::lock_guard lock(locks_mutex_);
    auto& slot = locks_[printer_name];
    if (!slot) slot = std::make_shared<async::Mutex<>>();
    gate = slot;
  }
  // The guard lives until the coroutine returns, so switches of one printer name run one after
  // another.
  auto held = co_await gate->lock();

  // Never-saved records all carry id 0: those are told apart by name.
  std::optional<Printer> found;
  // The search runs on a copy, so the registry lock is not held during the database writes below.
  for (Printer& p : printers_.snapshot()) {
    // A nonzero id alone decides the match. For example, id 7 asked for as "Lab" still finds
    // record 7 named "Office". Id 0 also needs the name to match.
    if (p.id == printer_id && (printer_id != 0 || p.name == printer_name)) {
      found = std::move(p);
      break;
    }
  }
  if (!found) co_return failf("Printer {} not found", printer_id);
  Printer printer = std::move(*found);
  printer.shared = enabled;

  // The database first, so that the advertisement never runs ahead of the stored flag.
  if (printer.id != 0) {
    if (auto saved = database::save_printer(db_, printer); !saved)
      co_return std::unexpected(saved.error().context("Failed to update printer in database: "));
  } else {
    // A new record gets its path and a fresh uuid before it is inserted.
    printer.path = "/printers/" + printer.name;
    printer.uuid = random_uuid_v4();
    auto saved = database::save_printer(db_, printer);
    if (!saved)
      co_return std::unexpected(saved.error().context("Failed to create printer in database: "));
    printer = std::move(*saved);  // carries the new row's id
  }
  // The record now has a nonzero id from the database, so upsert takes its shared flag into the
  // registry entry.
  printers_.upsert(printer);

  // Without a manager the switch still counts as done: the database and the registry already hold
  // the new flag.
  auto manager = managers_ ? managers_() : nullptr;
  if (!manager) {
    log::error(kContextTarget, "No PrinterManager available");
    co_return Result<>{};
  }
  {
    // The services lock is released at the end of this block, before the manager is called. A
    // printer that is not served is reported even though the flag is already saved.
    auto services = co_await services_->lock();
    if (!services->contains(printer.name)) co_return failf("Printer {} not found", printer.name);
  }
  co_await manager->set_printer_enabled(printer.name, enabled);
  co_return Result<>{};
}

// Goes straight to the manager, with no database write, no registry update and no per-name gate.
boost::asio::awaitable<void> PrinterSharing::set_printer_sharing(std::string printer_name, bool enabled) {
  auto manager = managers_ ? managers_() : nullptr;
  if (!manager) {
    log::error(kContextTarget, "No PrinterManager available");
    co_return;
  }
  co_await manager->set_printer_enabled(std::move(printer_name), enabled);
}

boost::asio::awaitable<Result<>> PrinterSharing::set_preset_sharing(std::int64_t preset_id, bool shared) {
  auto found = read_preset(db_, preset_id);
  if (!found) co_return std::unexpected(found.error().context("Failed to get preset from database: "));
  if (!*found) co_return failf("Preset {} not found", preset_id);
  PrintPreset preset = std::move(**found);
  preset.shared = shared;
  // The flag is saved before a manager is looked for, so "No PrinterManager available" comes back
  // with the new flag already stored.
  if (auto saved = database::save_preset(db_, preset); !saved)
    co_return std::unexpected(saved.error().context("Failed to update preset in database: "));
  auto manager = managers_ ? managers_() : nullptr;
  if (!manager) co_return fail("No PrinterManager available");
  auto result = co_await manager->share_preset(preset);
  if (!result) {
    // A share that failed leaves the preset as it was, so that the switch shows what holds.
    if (shared) {
      preset.shared = false;
      if (auto restored = database::save_preset(db_, preset); !restored)
        log::error(kContextTarget, "Failed to restore preset {} as unshared: {}", preset.name,
                   restored.error().message);
    }
    co_return std::unexpected(result.error().context("Failed to share preset: "));
  }
  co_return Result<>{};
}

}  // namespace zembrit
