#pragma once
// The IPP client of a shared printer: sends one IPP request to the printer's own ipp:// address
// (an HTTP POST of the encoded request, "application/ipp", port 631 when the address names none)
// and returns the parsed answer.
//
//   auto client = printer::IppClient::create(printer.uri);          // or an error value
//   auto answer = co_await (*client)->send(request, {.timeout = 10s, .own_port = 8631});
//
// The exchange runs on a thread of its own, so the caller's executor is never blocked, and the
// whole exchange (name lookup, connection, request and answer) is bounded by the timeout.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "ipp/message.h"

namespace zembrit::printer {

struct IppSendOptions {
  std::chrono::milliseconds timeout{10'000};
  // The port of this program's own IPP service: an address naming this machine on that port is
  // refused instead of sending the request back to ourselves. 0 checks nothing.
  std::uint16_t own_port = 0;
};

class IppClient {
 public:
  // Fails unless `uri` is an ipp:// address with a host.
  static Result<std::shared_ptr<IppClient>> create(const std::string& uri);

  const std::string& uri() const { return uri_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& resource() const { return resource_; }

  // Fails when the address names this service, or the connection, the HTTP exchange (a status
  // other than 200) or the parsing of the answer fails, or the timeout passes first.
  boost::asio::awaitable<Result<ipp::Message>> send(ipp::Message request, IppSendOptions options) const;

 private:
  IppClient(std::string uri, std::string host, int port, std::string resource);

  std::string uri_;
  std::string host_;
  int port_;
  std::string resource_;
};

// Whether `host` resolves to an address of this machine (loopback or one of its interfaces).
bool is_local_host(const std::string& host, int port);

}  // namespace zembrit::printer
