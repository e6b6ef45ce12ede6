#pragma once
// A TLS listener on 127.0.0.1 (a free port) in front of a plain TCP server of the test, for
// clients that must speak https: each connection's TLS is ended here and its bytes are relayed
// to the backend port. A python3 process of its own, stopped by the destructor.
//
//   testing::HttpServer plain(handler);
//   auto pki = testing::make_test_pki(dir.path());
//   testing::TlsFront front(plain.port(), pki.server_cert, pki.server_key);
//   get(front.url("/app.dmg"), {.ca_file = pki.ca_cert});

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zembrit::testing {

class TlsFront {
 public:
  // Throws std::runtime_error when the listener cannot be started.
  TlsFront(std::uint16_t backend_port, const std::filesystem::path& cert_chain,
           const std::filesystem::path& private_key);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "/") const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zembrit::testing
