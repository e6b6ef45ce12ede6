#include "tests/support/test_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <random>
#include <stdexcept>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace zembrit::testing {

namespace {

void run_openssl(std::vector<std::string> args, const std::filesystem::path& log) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start openssl");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl " + args[1] + " failed: " + read_file(log));
}

bool is_ip(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& names,
                      const std::string& prefix) {
  std::filesystem::create_directories(dir);
  const auto file = [&](const std::string& name) { return (dir / (prefix + name)).string(); };
  const auto log = dir / (prefix + "openssl.log");
  TestPki pki{file("ca.pem"), file("server.pem"), file("server.key")};

  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", file("ca.key"), "-out", pki.ca_cert.string(), "-days", "3", "-subj",
               "/CN=Zembrit Test CA " + prefix, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"},
              log);
  const std::string common_name = names.empty() ? "server" : names.front();
  run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", pki.server_key.string(), "-out", file("server.csr"), "-subj", "/CN=" + common_name},
              log);
  std::string san;
  for (const auto& name : names) san += (san.empty() ? "" : ",") + std::string(is_ip(name) ? "IP:" : "DNS:") + name;
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  if (!san.empty()) ext += "subjectAltName=" + san + "\n";
  write_file(file("server.ext"), ext);
  std::mt19937_64 random{std::random_device{}()};
  run_openssl({"x509", "-req", "-in", file("server.csr"), "-CA", pki.ca_cert.string(), "-CAkey", file("ca.key"),
               "-set_serial", std::to_string(random() >> 2), "-days", "3", "-extfile", file("server.ext"),
               "-out", pki.server_cert.string()},
              log);
  return pki;
}

}  // namespace zembrit::testing
