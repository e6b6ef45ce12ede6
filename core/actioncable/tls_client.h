#pragma once
// TLS for the engine's clients. Every TLS connection is set up through these two calls, so each
// one checks the server's certificate chain against the trusted CAs and the certificate's name
// against the host it meant to reach (Asio's own contexts verify nothing).
//
//   auto context = tls::client_context();                 // once per connection attempt
//   ssl_stream stream(executor, **context);
//   if (auto ok = tls::expect_server(stream.native_handle(), host); !ok) ...
//   co_await stream.async_handshake(ssl::stream_base::client, ...);

#include <memory>
#include <string_view>

#include "base/error.h"

typedef struct ssl_st SSL;

namespace boost::asio::ssl {
class context;
}

namespace zembrit::tls {

// A client context: TLS 1.2 or later, the peer's chain verified against OpenSSL's default trust
// store (the environment variables SSL_CERT_FILE and SSL_CERT_DIR replace it).
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// Prepares one connection before its handshake: the server name it sends (SNI; not for an IP
// address) and the name or IP address the certificate must carry. `host` may be an IPv6 literal
// in brackets.
Result<> expect_server(SSL* ssl, std::string_view host);

}  // namespace zembrit::tls
