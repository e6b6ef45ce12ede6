#include "printer/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

#include "base/utf8.h"

namespace zembrit::printer {

std::optional<std::string> pick_local_ip(const std::vector<InterfaceAddress>& addresses) {
  const InterfaceAddress* other = nullptr;
  for (const auto& a : addresses) {
    if (a.ipv4.empty() || !a.up || a.loopback) continue;
    if (a.interface.starts_with("en")) return a.ipv4;
    if (!other) other = &a;
  }
  if (other) return other->ipv4;
  return std::nullopt;
}

std::optional<std::string> local_ip_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    addresses.push_back({i->ifa_name ? i->ifa_name : "", text, (i->ifa_flags & IFF_UP) != 0,
                         (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return pick_local_ip(addresses);
}

std::string clean_host_name(std::string name) {
  if (name.empty() || !utf8::valid(name)) return "localhost";
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return clean_host_name(buffer);
}

}  // namespace zembrit::printer
