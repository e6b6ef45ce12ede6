#pragma once
// Records of the local network service that the engine context holds. Their behaviour belongs
// to that service; the context only stores them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/print_preset.h"
#include "types/printer.h"

namespace zembrit {

// The on/off cell of an advertised service: storing a new value wakes every waiter, which makes
// the service's state monitor register or withdraw its mDNS advertisement. The local network
// service supplies the implementation.
class ServiceEnabledCell {
 public:
  virtual ~ServiceEnabledCell() = default;
  virtual bool value() const = 0;
  // Stores the flag and wakes every waiter.
  virtual void store_and_wake(bool enabled) = 0;
};

// One printer or preset offered on the local network: served over IPP at `path` and advertised
// over DNS-SD. Copies share `enabled` with the original, so a copy switches the same flag (and
// wakes the same state monitor) as the service in the context's map. The record holds nothing of
// the engine: what serves it (the IPP endpoint, the state monitor) gets the engine's parts of its
// own.
struct AirPrinterService {
  std::string name;  // queue name, or "{preset}_via_{printer}" for a shared preset; the map key
  std::string path;  // "/printers/" + name
  std::string make_and_model;
  std::string uuid;  // "urn:uuid:..."
  std::optional<std::string> info;
  std::optional<std::string> location;
  std::optional<Printer> printer;       // the print queue behind the service
  std::optional<PrintPreset> preset;    // present when the service stands for a preset
  std::string local_ip = "127.0.0.1";  // host address found when the service was made
  std::string host_name;  // DNS host name, ".local" removed; "localhost" when not valid UTF-8
  std::shared_ptr<ServiceEnabledCell> enabled;  // false when created
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Element of the request bridge channel (capacity 1).
struct BridgeRequest {
  std::string method;
  std::string url;  // "http://127.0.0.1:8631" + path and query
  HeaderList headers;
  std::vector<std::uint8_t> body;
  bool operator==(const BridgeRequest&) const = default;
};

// Element of the response bridge channel (capacity 1).
struct BridgeResponse {
  std::uint16_t status = 200;  // 100 to 999
  HeaderList headers;
  std::vector<std::uint8_t> body;
  bool operator==(const BridgeResponse&) const = default;
};

// The mDNS responder that carries a printer's advertisements (defined by the local network service).
class MdnsResponder;

// Value of the context's mDNS registrations map (key: printer name).
struct MdnsRegistration {
  std::shared_ptr<MdnsResponder> responder;
  std::vector<std::string> service_names;
};

}  // namespace zembrit
