/*
 * Builds a throwaway certificate authority and one server certificate by running the openssl
 * command-line tool, leaving keys, a signing request and an extension file beside the PEM outputs
 * in the given folder. The three openssl steps must run in order: a self-signed CA, then a server
 * key with its request, then the signing of that request with the CA key, each step reading files
 * the earlier one wrote. Every file name carries the same prefix, so several sets can share one
 * folder.
 */
#include "tests/support/test_pki.h"

#include <arpa/inet.h>

#include <random>
#include <stdexcept>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace zembrit::testing {

namespace {

void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto result = run_program(args);
  // args[1] is the subcommand, because "openssl" now sits at index 0; the thrown text carries the
  // tool's stderr.
  if (result.exit_code != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + result.err);
}

bool is_ip(const std::string& name) {
  unsigned char buf[16];
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& names,
                      const std::string& prefix) {
  std::filesystem::create_directories(dir);
  const auto file = [&](const std::string& name) { return (dir / (prefix + name)).string(); };
  TestPki pki{file("ca.pem"), file("server.pem"), file("server.key")};

  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", file("ca.key"), "-out", pki.ca_cert.string(), "-days", "3", "-subj",
               "/CN=Zembrit Test CA " + prefix, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
  // With no names the subject is CN=server and the certificate gets no subjectAltName line, since
  // san stays empty.
  const std::string common_name = names.empty() ? "server" : names.front();
  run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", pki.server_key.string(), "-out", file("server.csr"), "-subj", "/CN=" + common_name});
  std::string san;
  for (const auto& name : names) san += (san.empty() ? "" : ",") + std::string(is_ip(name) ? "IP:" : "DNS:") + name;
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  if (!san.empty()) ext += "subjectAltName=" + san + "\n";
  write_file(file("server.ext"), ext);
  std::mt19937_64 random{std::random_device{}()};
  // Shifting right by two keeps the serial below 2^62, so it is always a positive decimal number.
  run_openssl({"x509", "-req", "-in", file("server.csr"), "-CA", pki.ca_cert.string(), "-CAkey", file("ca.key"),
               "-set_serial", std::to_string(random() >> 2), "-days", "3", "-extfile", file("server.ext"),
               "-out", pki.server_cert.string()});
  return pki;
}

}  // namespace zembrit::testing
