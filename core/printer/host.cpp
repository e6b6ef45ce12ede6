/*
 * Chooses the IPv4 address a shared printer is announced at from the system's interface list, and
 * cleans the host name, with "localhost" as fallback.
 */
#include "printer/host.h"

#include "base/utf8.h"
#include "platform/host.h"

namespace zembrit::printer {

std::optional<std::string> pick_local_ip(const std::vector<InterfaceAddress>& addresses) {
  const InterfaceAddress* other = nullptr;
  for (const auto& a : addresses) {
    if (a.ipv4.empty() || !a.up || a.loopback) continue;
    // The first qualifying "en" interface wins at once, else the first other qualifying one: [lo,
    // wlan0 up, en1 up] gives en1's address.
    if (a.interface.starts_with("en")) return a.ipv4;
    if (!other) other = &a;
  }
  if (other) return other->ipv4;
  return std::nullopt;
}

std::optional<std::string> local_ip_address() {
  auto listed = platform::interface_addresses();
  if (!listed) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (const auto& a : *listed)
    if (!a.ipv6) addresses.push_back({a.interface_name, a.address, a.up, a.loopback});
  return pick_local_ip(addresses);
}

std::string clean_host_name(std::string name) {
  if (name.empty() || !utf8::valid(name)) return "localhost";
  // Six is the length of ".local": "office.local" becomes "office".
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

std::string host_name() {
  auto name = platform::host_name();
  return name ? clean_host_name(std::move(*name)) : "localhost";
}

}  // namespace zembrit::printer
