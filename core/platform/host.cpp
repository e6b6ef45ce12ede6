/*
 * Reads the host name with gethostname and lists interface addresses with getifaddrs, turning each
 * IPv4 or IPv6 socket address into text with inet_ntop.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembrit::platform {

Result<std::string> host_name() {
  // The buffer is zeroed and one byte is withheld from gethostname, so the text stays terminated
  // even if the name is truncated.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0)
    return failf("Failed to get the host name: {}", std::strerror(errno));
  return std::string(buffer);
}

Result<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return failf("Failed to list the network interfaces: {}", std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address are skipped; families other than IPv4 and IPv6 add nothing.
    if (!a->ifa_addr || !a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const bool up = (a->ifa_flags & IFF_UP) != 0;
    const bool loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.push_back({a->ifa_name, text, false, up, loopback});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.push_back({a->ifa_name, text, true, up, loopback});
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace zembrit::platform
