#pragma once
// Shared printers: the services the IPP endpoint serves and mDNS announces, their state
// monitors, and presets shared as printers of their own.
//
// Start-up:
//   ctx->set_printer_manager_factory(printer::make_printer_manager_factory());
//   auto manager = printer::make_manager(printer::sharing_deps(*ctx));
//   // per shared Windows printer: add it, then switch it on
//   auto service = co_await manager->add_printer(printer::make_service(printer::config_for(p)));
//   service.enabled->store_and_wake(true);    // its monitor announces it
//
// Every monitor ends when the deps' quit token is cancelled (withdrawing an announcement that is
// on); a quit waits for that with wait_for_monitors.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/notify_flag.h"
#include "context/printer_manager.h"
#include "printer/mdns.h"
#include "printer/deps.h"
#include "types/services.h"

namespace zembrit::printer {

inline constexpr std::uint16_t kSharedPrinterPort = 8631;

struct AirPrinterConfig {
  std::string name;
  std::string path;
  std::string make_and_model;
  std::string uuid;
  std::optional<std::string> info;
  std::optional<std::string> location;
  std::optional<Printer> printer;
  std::optional<PrintPreset> preset;
};

// The description of a Windows printer's service: its name, "/printers/" + name, its model,
// uuid, description and location.
AirPrinterConfig config_for(const Printer& printer);

// A new service, its enabled flag off.
AirPrinterService make_service(AirPrinterConfig config);

// The flag behind a service's `enabled` cell, for waiting on it.
async::NotifyFlag enabled_flag(const AirPrinterService& service);

// The 15 TXT pairs of a service's announcement.
std::vector<std::pair<std::string, std::string>> txt_record(const AirPrinterService& service,
                                                            const std::string& instance);

class AirPrinterManager final : public PrinterManager, public std::enable_shared_from_this<AirPrinterManager> {
 public:
  AirPrinterManager(SharingDeps deps, MdnsResponderFactory responders);

  boost::asio::awaitable<std::optional<AirPrinterService>> get_printer(std::string name);
  // Stores a new service and starts its monitor, or returns the one already stored by that name.
  boost::asio::awaitable<AirPrinterService> add_printer(AirPrinterService service);
  // With `in_mdns_span` (a flag switch, a preset's sharing) every line they log is in the span
  // "mDNS".
  boost::asio::awaitable<Result<>> register_printer(std::string name, bool in_mdns_span = false);
  boost::asio::awaitable<Result<>> unregister_printer(std::string name, bool in_mdns_span = false);
  // The preset's service (made and added when new), announced or withdrawn as the preset's
  // shared flag says.
  boost::asio::awaitable<Result<AirPrinterService>> share_preset_service(PrintPreset preset);

  boost::asio::awaitable<void> set_printer_enabled(std::string printer_name, bool enabled) override;
  boost::asio::awaitable<Result<>> share_preset(PrintPreset preset) override;

  const SharingDeps& deps() const { return deps_; }

 private:
  SharingDeps deps_;
  MdnsResponderFactory responders_;
};

// The factory start-up hands to the context: each manager it makes works on the context's
// sharing deps. `responders` defaults to avahi-daemon.
PrinterManagerFactory make_printer_manager_factory(MdnsResponderFactory responders = create_avahi_responder);
std::shared_ptr<AirPrinterManager> make_manager(SharingDeps deps,
                                                MdnsResponderFactory responders = create_avahi_responder);

// Waits at most `limit` until every state monitor on these deps' services has ended (once the
// quit token is cancelled, each withdraws its announcement and ends); true when none runs any more.
bool wait_for_monitors(const SharingDeps& deps, std::chrono::milliseconds limit);

// The state monitor of one service (started by add_printer).
boost::asio::awaitable<void> monitor_state(std::string name, std::shared_ptr<AirPrinterManager> manager,
                                           async::NotifyFlag enabled, bool initial);

// Stable UUID of a preset's service on this machine: a name-based (version 5) UUID over the
// machine id and the service name, lower-case, 36 characters.
std::string preset_service_uuid(const std::string& machine_id, const std::string& service_name);

}  // namespace zembrit::printer
