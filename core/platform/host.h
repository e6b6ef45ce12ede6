#pragma once
// The machine's host name and its network addresses (GetComputerNameExW and
// GetAdaptersAddresses on Windows; gethostname and getifaddrs here).

#include <string>
#include <vector>

#include "base/error.h"

namespace zembrit::platform {

// The host name as the system reports it (bytes, not checked for UTF-8).
Result<std::string> host_name();

struct InterfaceAddress {
  std::string interface_name;  // "lo", "enp3s0", "wlan0", ...
  std::string address;         // "192.168.1.20", "fe80::1"
  bool ipv6 = false;
  bool up = false;
  bool loopback = false;
};

// Every IPv4 and IPv6 address of every interface, in the order the system lists them.
Result<std::vector<InterfaceAddress>> interface_addresses();

}  // namespace zembrit::platform
