/*
 * Shares printers as network IPP services. Each AirPrinterService is kept in deps.services,
 * together with an enabled cell. add_printer starts one monitor_state coroutine per service. The
 * monitor reacts to changes of that flag by calling register_printer or unregister_printer. Those
 * calls announce or withdraw the service through an mDNS responder and record it in
 * deps.registrations under "<name>@<host>". When the quit token fires, each monitor withdraws its
 * service, and deps.monitors counts the running monitors so that wait_for_monitors can wait for
 * them. Presets are shared as extra services, with UUIDs derived from the machine id and the
 * service name.
 */
#include "printer/sharing.h"

#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <chrono>
#include <map>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "async/mutex.h"
#include "async/sleep.h"
#include "async/spawn.h"
#include "async/cancellation_token.h"
#include "database/database.h"
#include "log/log.h"
#include "platform/machine_id.h"
#include "printer/host.h"
#include "printer/log_target.h"
#include "types/debug.h"

namespace zembrit::printer {

namespace {

using namespace std::chrono_literals;

// The enabled cell that make_service attaches. store_and_wake sets the NotifyFlag that the
// service's monitor waits on.
class FlagCell final : public ServiceEnabledCell {
 public:
  bool value() const override { return flag.get(); }
  void store_and_wake(bool enabled) override { flag.set(enabled); }
  async::NotifyFlag flag{false};
};

// For printer "Office" on host "pc" this gives "Office@pc". The same text serves as the
// registration key, the mDNS instance name and the TXT "note".
std::string registration_key(const std::string& name) { return name + "@" + host_name(); }

// This always sleeps on the system clock, whatever clock the rest of the program uses.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await async::sleep_for(*Clock::system(), d); }

// A line of a registration or withdrawal, inside the span "mDNS" when asked. The span is opened
// around the line alone: a thread's span stack must not be held across a co_await.
template <class... Args>
void mdns_line(bool in_span, log::Level level, log::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  std::optional<log::Span> span;
  if (in_span) span.emplace("mDNS");
  log::write<Args...>(level, kTarget, f, std::forward<Args>(args)...);
}

}  // namespace

// Returns what wait_until_none reports for a deadline `limit` from now.
bool wait_for_monitors(const SharingDeps& deps, std::chrono::milliseconds limit) {
  return deps.monitors.wait_until_none(std::chrono::steady_clock::now() + limit);
}

namespace {

// A UUID in its 36-character hyphenated form, bare or after "urn:uuid:".
bool is_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens sit at 8, 13, 18 and 23, which is the 8-4-4-4-12 layout. isxdigit accepts
    // upper-case digits too.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

AirPrinterConfig config_for(const Printer& printer) {
  return AirPrinterConfig{printer.name,        "/printers/" + printer.name, printer.model, printer.uuid,
                          printer.description, printer.location,            printer,       std::nullopt};
}

AirPrinterService make_service(AirPrinterConfig config) {
  AirPrinterService s;
  s.enabled = std::make_shared<FlagCell>();
  // Loopback is used when no local address is found.
  s.local_ip = local_ip_address().value_or("127.0.0.1");
  s.host_name = host_name();
  s.name = std::move(config.name);
  s.path = std::move(config.path);
  s.make_and_model = std::move(config.make_and_model);
  // IPP clients take printer-uuid for a printer's identity and refuse one that is no UUID: a
  // catalogue's "urn:uuid:windows-printer:{name}" becomes a name-based one, the same at every start.
  s.uuid = is_uuid(config.uuid) ? std::move(config.uuid)
                                : "urn:uuid:" + preset_service_uuid(platform::machine_id().value_or(""), s.name);
  s.info = std::move(config.info);
  s.location = std::move(config.location);
  s.printer = std::move(config.printer);
  s.preset = std::move(config.preset);
  return s;
}

// For a FlagCell, this returns the cell's own flag. For any other cell, it returns a new flag set
// to that cell's current value, or false when there is no cell.
async::NotifyFlag enabled_flag(const AirPrinterService& service) {
  if (auto cell = std::dynamic_pointer_cast<FlagCell>(service.enabled)) return cell->flag;
  return async::NotifyFlag(service.enabled && service.enabled->value());
}

std::vector<std::pair<std::string, std::string>> txt_record(const AirPrinterService& service,
                                                            const std::string& instance) {
  // "rp" is the resource path without its leading "/": clients put one in front of it.
  std::string rp = service.path.starts_with('/') ? service.path.substr(1) : service.path;
  // 15 pairs in all. The avahi test counts them through their quotes.
  return {{"pdl", "application/pdf,image/urf"},
          {"kind", "document"},
          {"priority", "1"},
          {"product", "DEZ Uvedire R"},
          {"rp", rp},
          {"URF", "DM3"},
          {"Duplex", "T"},
          {"Color", "T"},
          {"note", instance},
          {"txtvers", "1"},
          {"qtotal", "1"},
          {"printer-type", "0x0480FFFC"},
          {"printer-state", "3"},
          {"air", "none"},
          {"UUID", service.uuid}};
}

AirPrinterManager::AirPrinterManager(SharingDeps deps, MdnsResponderFactory responders)
    : deps_(std::move(deps)), responders_(std::move(responders)) {}

boost::asio::awaitable<std::optional<AirPrinterService>> AirPrinterManager::get_printer(std::string name) {
  auto map = co_await deps_.services->lock();
  auto it = map->find(name);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<AirPrinterService> AirPrinterManager::add_printer(AirPrinterService service) {
  // A service whose name is already stored is returned as stored, and no second monitor is
  // started.
  if (auto existing = co_await get_printer(service.name)) co_return *existing;
  auto flag = enabled_flag(service);
  async::NotifyFlag started{false};
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  // Counted from here, so a quit right after the start waits for this monitor too.
  async::InFlight::Ticket running = deps_.monitors.enter();
  async::spawn(ex,
               [](std::string name, std::shared_ptr<AirPrinterManager> m, async::NotifyFlag flag, bool initial,
                  async::NotifyFlag started,
                  [[maybe_unused]] async::InFlight::Ticket running) -> boost::asio::awaitable<void> {
                 // Set as soon as the monitor coroutine begins. add_printer waits for it at its
                 // end, so the monitor is running when add_printer returns. The monitor's initial
                 // state is the flag's value at spawn time.
                 started.set(true);
                 co_await monitor_state(std::move(name), std::move(m), std::move(flag), initial);
               }(service.name, self, flag, flag.get(), started, std::move(running)),
               boost::asio::detached);
  {
    auto map = co_await deps_.services->lock();
    map->insert_or_assign(service.name, service);
  }
  co_await started.wait_until_changed(false);
  co_return service;
}

// Holds the services lock and then the registrations lock until it returns, including across both
// pauses. An unknown name and an already registered key both return success without announcing
// anything.
boost::asio::awaitable<Result<>> AirPrinterManager::register_printer(std::string name, bool in_span) {
  mdns_line(in_span, log::Level::Debug, "mDNS register printer: {}", name);
  auto printers = co_await deps_.services->lock();
  auto it = printers->find(name);
  if (it == printers->end()) co_return Result<>{};
  const AirPrinterService& service = it->second;
  auto registrations = co_await deps_.registrations->lock();
  const std::string key = registration_key(service.name);
  if (registrations->contains(key)) {
    mdns_line(in_span, log::Level::Debug, "Printer {} is already registered", name);
    co_return Result<>{};
  }
  // Each registration gets its own responder from the factory. A factory failure is returned as
  // this call's error.
  ZEMBRIT_CO_TRY_ASSIGN(const auto responder, responders_());
  const std::string ip = local_ip_address().value_or("127.0.0.1");
  mdns_line(in_span, log::Level::Info, "Using local IP: {}", ip);
  const std::string host = host_name();
  mdns_line(in_span, log::Level::Info, "Using hostname: {}", host);
  auto txt = txt_record(service, key);

  // Both descriptions have the same full name, "<key>._ipp._tcp.local.", because the subtype is
  // not part of it. Each withdraw below therefore targets the same instance, and its result is
  // ignored.
  ZEMBRIT_CO_TRY_ASSIGN(const auto first,
                        make_service_info("_ipp._tcp.local.", key, host + ".local.", ip, kSharedPrinterPort, txt));
  (void)responder->withdraw(first.full_name());
  co_await pause(100ms);
  mdns_line(in_span, log::Level::Info, "Registered printer: {} at {}", key, service.path);
  ZEMBRIT_CO_TRY_ASSIGN(const auto second,
                        make_service_info("_universal._sub._ipp._tcp.local.", key, host + "-8631.local.", ip,
                                          kSharedPrinterPort, std::move(txt)));
  (void)responder->withdraw(second.full_name());
  co_await pause(100ms);
  // Only the description with the "_universal" subtype and the host "<host>-8631.local." is
  // registered. The avahi test still finds it when browsing the plain _ipp._tcp type.
  ZEMBRIT_CO_TRY(responder->register_service(second));
  // The entry is stored only after register_service succeeds. It keeps the responder and the full
  // name that unregister_printer withdraws.
  registrations->insert_or_assign(key, MdnsRegistration{responder, {second.full_name()}});
  co_return Result<>{};
}

boost::asio::awaitable<Result<>> AirPrinterManager::unregister_printer(std::string name, bool in_span) {
  mdns_line(in_span, log::Level::Debug, "unregister_printer: {}", name);
  const std::string key = registration_key(name);
  auto registrations = co_await deps_.registrations->lock();
  // Extracting first forgets the registration even when a withdraw below fails. Failures are only
  // logged, and the call returns success.
  auto node = registrations->extract(key);
  if (node.empty()) co_return Result<>{};
  MdnsRegistration& entry = node.mapped();
  for (const auto& full_name : entry.service_names) {
    if (auto done = entry.responder->withdraw(full_name); !done)
      mdns_line(in_span, log::Level::Error, "Failed to unregister mDNS service {} for printer {}: {}", full_name, name,
                 done.error().message);
  }
  // The one-second pause runs while the registrations lock is held, so no registration can start
  // during it.
  co_await pause(1000ms);
  co_return Result<>{};
}

boost::asio::awaitable<void> AirPrinterManager::set_printer_enabled(std::string printer_name, bool enabled) {
  auto map = co_await deps_.services->lock();
  // The list of names is built only when debug lines for this target will be written.
  if (log::enabled(log::Level::Debug, kTarget)) {
    // The names as a list of quoted texts: ["Office", "Zebra"].
    std::string names = "[";
    for (const auto& [name, service] : *map) {
      if (names.size() > 1) names += ", ";
      debug_quoted(name, names);
    }
    names += "]";
    log::debug(kTarget, "printers available: {}, {}, {}", names, printer_name, enabled);
  }
  auto it = map->find(printer_name);
  if (it == map->end() || !it->second.enabled) co_return;
  // The value is stored only on a real change, so an unchanged value wakes no monitor.
  if (it->second.enabled->value() != enabled) it->second.enabled->store_and_wake(enabled);
}

boost::asio::awaitable<Result<AirPrinterService>> AirPrinterManager::share_preset_service(PrintPreset preset) {
  if (!preset.printer) co_return fail("预设没有关联打印机");
  const std::string printer_name = *preset.printer;
  ZEMBRIT_CO_TRY_ASSIGN(const std::optional<Printer> found, database::get_printer_by_name(deps_.db, printer_name));
  if (!found) co_return fail(fmt::format("打印机 {} 未找到", printer_name));
  const Printer& p = *found;
  // For preset "Draft" on printer "Office" the service is "Draft_via_Office". Its name-based UUID
  // is the same at every start on the same machine.
  const std::string name = preset.name + "_via_" + p.name;
  std::string uuid = preset_service_uuid(platform::machine_id().value_or(""), name);
  AirPrinterConfig config{name,
                          "/printers/" + name,
                          p.model + " (Preset: " + preset.name + ")",
                          std::move(uuid),
                          "Preset " + preset.name + " via printer " + p.name,
                          p.location,
                          p,
                          preset};
  // A preset shared again reuses the service already stored under that name.
  auto service = co_await add_printer(make_service(std::move(config)));
  if (preset.shared) {
    (void)co_await register_printer(service.name, true);
  } else {
    (void)co_await unregister_printer(service.name, true);
  }
  // The flag is aligned with what was just done. The monitor then sees a change, and its own
  // register or unregister call finds the work already done.
  if (service.enabled && service.enabled->value() != preset.shared) service.enabled->store_and_wake(preset.shared);
  log::info(kTarget, "Shared preset `{}' as printer", preset.name);
  co_return service;
}

boost::asio::awaitable<Result<>> AirPrinterManager::share_preset(PrintPreset preset) {
  // Only the outcome is kept; the service itself is discarded.
  ZEMBRIT_CO_TRY(co_await share_preset_service(std::move(preset)));
  co_return Result<>{};
}

std::shared_ptr<AirPrinterManager> make_manager(SharingDeps deps, MdnsResponderFactory responders) {
  return std::make_shared<AirPrinterManager>(std::move(deps), std::move(responders));
}

boost::asio::awaitable<void> monitor_state(std::string name, std::shared_ptr<AirPrinterManager> manager,
                                           async::NotifyFlag enabled, bool initial) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool current = initial;
  log::debug(kTarget, "Starting printer state monitor for {}, initial state: {}", name, current);
  // The first registration happens here, before the loop, when the flag starts set.
  if (current) (void)co_await manager->register_printer(name);
  async::CancellationToken quit = manager->deps().quit;
  for (;;) {
    // A change made while a registration ran woke nobody: look at the flag before waiting.
    if (enabled.get() == current && !quit.is_cancelled()) {
      // Wakes either on quit or when the flag differs from `current`.
      co_await (quit.cancelled() || enabled.wait_until_changed(current));
    }
    if (quit.is_cancelled()) {
      log::info(kTarget, "Received quit signal for printer {}", name);
      // On quit, the service is withdrawn only if the flag is still set.
      if (enabled.get()) {
        if (auto done = co_await manager->unregister_printer(name))
          log::info(kTarget, "Successfully unregistered printer {}", name);
        else
          log::error(kTarget, "Failed to unregister printer {}: {}", name, done.error().message);
      }
      co_return;
    }
    const bool now = enabled.get();
    // A flag that changed and changed back before this check leaves nothing to do.
    if (now == current) continue;
    if (now) {
      log::info(kTarget, "Enabling printer {}", name);
      if (auto done = co_await manager->register_printer(name, true); !done)
        log::error(kTarget, "Failed to register printer {}: {}", name, done.error().message);
    } else {
      log::info(kTarget, "Disabling printer {}", name);
      if (auto done = co_await manager->unregister_printer(name, true); !done)
        log::error(kTarget, "Failed to unregister printer {}: {}", name, done.error().message);
    }
    // `current` advances even after a failed call, so the next attempt waits for the next change.
    current = now;
  }
}

// The SHA-1 input is the namespace bytes, then the machine id, then a NUL, then the name. The NUL
// keeps the pairs ("ab", "c") and ("a", "bc") apart.
std::string preset_service_uuid(const std::string& machine_id, const std::string& service_name) {
  // Version 5 over a namespace of our own: the same machine and name give the same UUID.
  static constexpr std::array<unsigned char, 16> kNamespace = {0x6b, 0x3f, 0x0e, 0x52, 0x8c, 0x4d, 0x4f, 0x1a,
                                                               0x9e, 0x27, 0x51, 0xd3, 0x60, 0xa8, 0x2c, 0x14};
  std::string data(kNamespace.begin(), kNamespace.end());
  data += machine_id;
  data.push_back('\0');
  data += service_name;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The high nibble of byte 6 becomes 5, the version. The top two bits of byte 8 become 10, the
  // variant.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hexadecimal layout, using the first
    // 16 of the 20 digest bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

}  // namespace zembrit::printer
