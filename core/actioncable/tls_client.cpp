/*
 * Sets up OpenSSL through Asio for client connections. client_context builds a shared context with
 * a TLS 1.2 floor and peer verification against the default trust store. expect_server then sets,
 * for one connection, the SNI name and the name or address the certificate must match. The context
 * comes first, since the SSL object belongs to a stream built on it, and both calls come before
 * the handshake.
 */
#include "actioncable/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace zembrit::tls {

namespace ssl = boost::asio::ssl;

namespace {

std::string openssl_error_text() {
  // Only the earliest queued error is reported. The rest of the queue is cleared so it cannot turn
  // up in a later message.
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> client_context() {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    return context;
  } catch (const std::exception& e) {
    return failf("Failed to set up TLS: {}", e.what());
  }
}

Result<> expect_server(SSL* ssl, std::string_view host) {
  std::string name(host);
  // Brackets are stripped so that "[::1]" parses as the address "::1" and is not taken for a host
  // name.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  const bool is_ip = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must be a whole label: "*.example.com" may match, but "w*.example.com" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1)
      return failf("Failed to set the expected server address: {}", openssl_error_text());
  } else {
    // SNI is sent only for names, so a bare address goes out with no server name.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
      return failf("Failed to set the server name: {}", openssl_error_text());
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
      return failf("Failed to set the expected server name: {}", openssl_error_text());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace zembrit::tls
