#pragma once
// Certificates for TLS tests, made by the real `openssl` command in a test's own folder: a CA and
// a server certificate signed by it. Clients trust the CA through SSL_CERT_FILE.
//
//   testing::TempDir dir;
//   auto pki = testing::make_test_pki(dir.path());              // for localhost and 127.0.0.1
//   setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
//   CableServer server({.tls = true, .cert_chain = pki.server_cert, .private_key = pki.server_key});

#include <filesystem>
#include <string>
#include <vector>

namespace zembrit::testing {

struct TestPki {
  std::filesystem::path ca_cert;      // PEM
  std::filesystem::path server_cert;  // PEM, signed by the CA
  std::filesystem::path server_key;   // PEM, unencrypted
};

// Writes the files into `dir` (created when missing), prefixed with `prefix`. `names` become the
// server certificate's subject alternative names: IP addresses as IP entries, the rest as DNS
// names. Throws std::runtime_error when openssl fails.
TestPki make_test_pki(const std::filesystem::path& dir,
                      const std::vector<std::string>& names = {"localhost", "127.0.0.1"},
                      const std::string& prefix = "");

}  // namespace zembrit::testing
