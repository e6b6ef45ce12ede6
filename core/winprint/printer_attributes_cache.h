#pragma once
// The process-wide cache of printer attribute sets in front of get_printer_attributes: a set is
// reused for 900 s after it was built. One mutex is held across a lookup and a whole fill, so
// while one set is being built every other lookup waits. A failed fill stores nothing.
//
//   auto set = winprint::get_cached_printer_attributes(service);

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "ipp/message.h"
#include "types/services.h"

namespace zembrit::winprint {

inline constexpr std::chrono::seconds kPrinterAttributesTtl{900};

class PrinterAttributesCache {
 public:
  using Fill = std::function<Result<ipp::Message>(const AirPrinterService&)>;

  PrinterAttributesCache(std::shared_ptr<Clock> clock, Fill fill);

  // A copy of the stored set while it is valid (now before its expiry); otherwise the set is
  // built anew and stored until now + 900 s. A failed refresh leaves an expired entry in place
  // (it is never served) and the next lookup tries again.
  Result<ipp::Message> get(const AirPrinterService& printer);

  std::size_t size() const;

  // The process's cache: system clock, the spooler and GDI of the process. Created on first use.
  static PrinterAttributesCache& process();

 private:
  struct Entry {
    ipp::Message attributes;
    std::chrono::steady_clock::time_point expiry;
  };
  // The service's name, the queue behind it and the host name, kept apart: two names that join
  // to the same text stay apart, and a set names the service it was built for, so a preset's
  // service and its printer's have an entry each.
  using Key = std::tuple<std::string, std::string, std::string>;

  std::shared_ptr<Clock> clock_;
  Fill fill_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

Result<ipp::Message> get_cached_printer_attributes(const AirPrinterService& printer);

}  // namespace zembrit::winprint
