// Sharing printers and presets through the local network service's printer manager.

#include "context/context.h"
#include "database/schema.h"
#include "log/log.h"

namespace zembrit {
namespace {

// Log target for the error set_printer_sharing writes when no printer manager is available.
constexpr std::string_view kTarget = "zembrit::context";

// The preset with that id, or nullopt when no row has it.
Result<std::optional<PrintPreset>> read_preset(const database::Database& db, std::int64_t id) {
  // The database lock is held from prepare to the end of the row mapping. The SELECT lists
  // kPresetColumns, so preset_from_row reads the columns in the order it expects.
  auto lock = db.lock();
  auto statement =
      lock->prepare(fmt::format("SELECT {} FROM presets WHERE id = ?1", database::kPresetColumns));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_int64(1, id); !bound) return std::unexpected(bound.error());
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(has_row.error());
  // A step with no row is an empty optional rather than an error, so callers can tell a missing
  // preset from a failed read.
  if (!*has_row) return std::optional<PrintPreset>();
  auto preset = database::preset_from_row(statement->row());
  if (!preset) return std::unexpected(preset.error());
  return std::optional<PrintPreset>(std::move(*preset));
}

}  // namespace

boost::asio::awaitable<void> AppContext::set_printer_sharing(std::string printer_name,
                                                             bool enabled) {
  auto manager = printer_manager();
  // Without a manager this only logs and returns, and the caller gets nothing back to tell it
  // apart from success.
  if (!manager) {
    log::error(kTarget, "No PrinterManager available");
    co_return;
  }
  co_await manager->set_printer_enabled(std::move(printer_name), enabled);
}

boost::asio::awaitable<Result<>> AppContext::set_preset_sharing(std::int64_t preset_id,
                                                                bool shared) {
  auto found = read_preset(db, preset_id);
  if (!found) co_return std::unexpected(found.error().context("Failed to get preset from database: "));
  // A read that worked but found nothing becomes an error such as "Preset 7 not found".
  if (!*found) co_return failf("Preset {} not found", preset_id);
  PrintPreset preset = std::move(**found);
  preset.shared = shared;
  // The new flag is saved before the manager is asked. If there is no manager or the share fails,
  // an error is returned while the stored preset already carries the new value.
  if (auto saved = database::save_preset(db, preset); !saved)
    co_return std::unexpected(saved.error().context("Failed to update preset in database: "));
  auto manager = printer_manager();
  if (!manager) co_return fail("No PrinterManager available");
  auto result = co_await manager->share_preset(std::move(preset));
  if (!result) co_return std::unexpected(result.error().context("Failed to share preset: "));
  co_return Result<>{};
}

}  // namespace zembrit
