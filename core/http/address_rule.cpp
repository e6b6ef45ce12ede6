#include "http/address_rule.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/host.h"

namespace zembrit::http {
namespace {

bool refused_ipv4(std::uint32_t host_order) {
  const std::uint32_t first = host_order >> 24;
  if (first == 127 || first == 0) return true;     // loopback, "this network" / unspecified
  return (host_order >> 16) == ((169u << 8) | 254u);  // link-local
}

std::string ipv4_text(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = network_order;
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

// Whether one of this machine's interfaces has the address (in the system's text form). The list
// is read at each check (a getifaddrs call, some 40 us here, against a connect that costs more),
// so an address given to an interface a moment ago counts at once. A list that cannot be read
// counts every address as this machine's: nothing is fetched then.
bool is_interface_address(const std::string& text, bool ipv6) {
  auto addresses = platform::interface_addresses();
  if (!addresses) return true;
  for (const auto& a : *addresses)
    if (a.ipv6 == ipv6 && a.address == text) return true;
  return false;
}

}  // namespace

bool is_own_or_link_local(const sockaddr* address) {
  if (address == nullptr) return true;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return refused_ipv4(ntohl(in.sin_addr.s_addr)) || is_interface_address(ipv4_text(in.sin_addr.s_addr), false);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    const in6_addr& a = in6.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::uint32_t v4 = 0;
      std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
      return refused_ipv4(ntohl(v4)) || is_interface_address(ipv4_text(v4), false);
    }
    return is_interface_address(address_text(address), true);
  }
  // Any other family (a Unix socket, ...) is no address on the network.
  return true;
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address && address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return text;
  } else if (address && address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return text;
  }
  return "?";
}

Result<> check_remote_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("the document URL names no host");
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (is_own_or_link_local(a->ai_addr))
      return failf("the host {} resolves to {}, an address of this machine or a link-local one", name,
                   address_text(a->ai_addr));
  }
  return {};
}

}  // namespace zembrit::http
