/*
 * Puts a python3 child in front of a plain backend: the child ends TLS on a loopback port and
 * relays bytes both ways. The constructor forks with the child's stdout on a pipe, then reads the
 * first number the script prints, which is its listening port. If that read fails, the child is
 * killed and reaped before the constructor throws. The destructor kills and reaps the child, and
 * url builds addresses from the stored port.
 */
#include "tests/support/tls_front.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace zembrit::testing {
namespace {

// Accepts TLS connections and relays each, both ways, to the backend; prints its port first.
constexpr const char* kScript = R"PY(
import socket, ssl, sys, threading
backend, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(raw):
    try:
        tls = ctx.wrap_socket(raw, server_side=True)
        plain = socket.create_connection(("127.0.0.1", backend))
    except (OSError, ssl.SSLError):
        raw.close()
        return
    threading.Thread(target=pump, args=(plain, tls), daemon=True).start()
    pump(tls, plain)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

}  // namespace

TlsFront::TlsFront(std::uint16_t backend_port, const std::filesystem::path& cert_chain,
                   const std::filesystem::path& private_key) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("TlsFront: pipe failed");
  const std::string port_text = std::to_string(backend_port);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("TlsFront: fork failed");
  // The child's stdout becomes the pipe's write end, so the script's port line reaches the parent.
  // If exec fails, _exit(127) closes the pipe and the parent's read sees end of file.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", "-c", kScript, port_text.c_str(), cert_chain.c_str(), private_key.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* from = ::fdopen(out[0], "r");
  unsigned port = 0;
  // This blocks until the script prints its port or the child's stdout closes.
  const bool read = from && std::fscanf(from, "%u", &port) == 1;
  if (from) std::fclose(from);
  // Zero and values above 65535 are rejected, since the cast to uint16_t below would otherwise
  // truncate them.
  if (!read || port == 0 || port > 65535) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("TlsFront: python3 did not start its listener");
  }
  port_ = static_cast<std::uint16_t>(port);
}

TlsFront::~TlsFront() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TlsFront::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace zembrit::testing
