#pragma once
// The two host facts every shared printer carries: the address it is announced at and the host
// name.

#include <optional>
#include <string>
#include <vector>

namespace zembrit::printer {

// The first IPv4 address, in dotted form, of a network interface that is up and not loopback,
// preferring interfaces whose name begins with "en"; none when there is no such address.
std::optional<std::string> local_ip_address();

// The machine's host name without a trailing ".local"; "localhost" when it is not valid UTF-8
// or cannot be read.
std::string host_name();

// The choice local_ip_address makes, over a list of interfaces in the system's order.
struct InterfaceAddress {
  std::string interface;
  std::string ipv4;  // dotted form; empty for other families
  bool up = false;
  bool loopback = false;
};
std::optional<std::string> pick_local_ip(const std::vector<InterfaceAddress>& addresses);
// The ".local" removal and UTF-8 check of host_name.
std::string clean_host_name(std::string name);

}  // namespace zembrit::printer
