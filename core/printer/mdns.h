#pragma once
// The DNS-SD responder that carries printer announcements. One instance per registration; it
// announces one service and withdraws it again. The real one talks to avahi-daemon through
// Avahi's client library (an entry group per registration, with its own host address record).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zembrit {

// One service to announce. `type` is e.g. "_ipp._tcp.local." or, with a subtype,
// "_universal._sub._ipp._tcp.local.".
struct MdnsServiceInfo {
  std::string type;
  std::string instance;
  std::string host;  // "<name>.local."
  std::string address;  // IPv4, dotted
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;

  // "<instance>.<base type>", e.g. "Office@pc._ipp._tcp.local." (the subtype is not part of it).
  std::string full_name() const;
  // The type without its subtype: "_ipp._tcp.local.".
  std::string base_type() const;
  // The subtype label, e.g. "_universal", when the type has one.
  std::optional<std::string> subtype() const;
};

// Checks the parts: TXT keys printable ASCII without "=", an IPv4 address, non-empty names.
Result<MdnsServiceInfo> make_service_info(std::string type, std::string instance, std::string host,
                                          std::string address, std::uint16_t port,
                                          std::vector<std::pair<std::string, std::string>> txt);

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Announces the service; fails at once when the type does not end in "._tcp.local." or
  // "._udp.local.", the host does not end in ".local.", or the daemon refuses it.
  virtual Result<> register_service(const MdnsServiceInfo& info) = 0;
  // Withdraws the service of that full name (a goodbye); nothing to do when it is not announced.
  virtual Result<> withdraw(const std::string& full_name) = 0;
};

using MdnsResponderFactory = std::function<Result<std::shared_ptr<MdnsResponder>>()>;

// A responder on avahi-daemon (reached over the system D-Bus). Fails with a clear text when the
// daemon is not running.
Result<std::shared_ptr<MdnsResponder>> create_avahi_responder();

}  // namespace zembrit
