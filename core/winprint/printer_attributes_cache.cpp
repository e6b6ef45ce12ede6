/*
 * Answers lookups from a map keyed by service name, queue name and host name, and calls the stored
 * fill function when a key is absent or its steady-clock expiry has passed. One lock covers the
 * lookup, the fill and the store, so a lookup for any printer waits until a running fill is done.
 */
#include "winprint/printer_attributes_cache.h"

#include "log/log.h"
#include "winprint/log_target.h"
#include "winprint/printer_attributes.h"

namespace zembrit::winprint {

PrinterAttributesCache::PrinterAttributesCache(std::shared_ptr<Clock> clock, Fill fill)
    : clock_(std::move(clock)), fill_(std::move(fill)) {}

Result<ipp::Message> PrinterAttributesCache::get(const AirPrinterService& printer) {
  Key key{printer.name, queue_name(printer), printer.host_name};
  // The logs name an entry by the printer's name directly followed by the host name.
  const std::string shown = printer.name + printer.host_name;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The comparison is strict: a set filled at t is served up to t+899 s and refreshed at t+900
    // s.
    if (clock_->steady_now() < it->second.expiry) {
      log::debug(kTarget, "Using cached printer attributes for {}", shown);
      return it->second.attributes;
    }
    // The expired entry stays until a refresh succeeds.
    log::debug(kTarget, "Cached printer attributes for {} expired, refreshing", shown);
  }
  auto built = fill_(printer);
  if (!built) return built;
  // The expiry is read after the fill returns, so the 900 s start when the build finishes.
  entries_.insert_or_assign(std::move(key), Entry{*built, clock_->steady_now() + kPrinterAttributesTtl});
  return built;
}

std::size_t PrinterAttributesCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PrinterAttributesCache& PrinterAttributesCache::process() {
  static PrinterAttributesCache cache(Clock::system(), [](const AirPrinterService& printer) {
    return get_printer_attributes(printer, AttributeSources::system());
  });
  return cache;
}

Result<ipp::Message> get_cached_printer_attributes(const AirPrinterService& printer) {
  return PrinterAttributesCache::process().get(printer);
}

}  // namespace zembrit::winprint
