/*
 * Serves HTTP/1.1 for tests. A thread accepts connections and starts one thread per connection.
 * Each connection thread reads a single request, records it under the mutex, then lets the handler
 * write the reply through an HttpReplyWriter. The destructor stops the acceptor first, then wakes
 * and joins every connection thread.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace zembrit::testing {
namespace {

// Header names compare without regard to case, byte by byte; names of different lengths never
// match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only the status line and the given headers. Each caller appends its own framing headers and the
// blank line that ends the head.
std::string head_text(int status, std::string_view reason,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  return out;
}

}  // namespace

std::string HttpRequestSeen::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// send may take fewer bytes than offered, so the loop resends the rest. MSG_NOSIGNAL turns a
// closed peer into a failed send (false) rather than SIGPIPE.
bool HttpReplyWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpReplyWriter::reply(int status, std::string_view reason,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body) {
  std::string out = head_text(status, reason, headers);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return write(out);
}

bool HttpReplyWriter::begin_chunked(int status, std::string_view reason,
                                    const std::vector<std::pair<std::string, std::string>>& headers) {
  return write(head_text(status, reason, headers) + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

// An empty chunk would read as the last chunk and end the body, so empty data sends nothing. The
// size is hex: 26 bytes go out as "1a\r\n".
bool HttpReplyWriter::chunk(std::string_view data) {
  if (data.empty()) return true;
  return write(fmt::format("{:x}\r\n", data.size())) && write(data) && write("\r\n");
}

bool HttpReplyWriter::end_chunked() { return write("0\r\n\r\n"); }

HttpServer::HttpServer(Handler handler, std::string_view ipv4_address) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves port 0, so bind takes any free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const std::string address(ipv4_address);
  if (listen_fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test HTTP server: cannot listen on " + address);
  // getsockname reads back the port the kernel chose.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Setting stopping_ and shutting the listening socket lets the acceptor leave
// its loop. Only after it is joined can connections_ be read without racing its pushes. Shutting
// each open connection then wakes any serve blocked in recv, so the joins end.
HttpServer::~HttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<HttpRequestSeen> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms poll timeout bounds how long the loop takes to see stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Reads until the blank line "\r\n\r\n" ends the head. A peer that closes first gets no request
// recorded and no handler call.
void HttpServer::serve(int fd) {
  std::string data;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  if (head_end != std::string::npos) {
    HttpRequestSeen req;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // The method runs up to the first space and the target lies between the first and last spaces.
    // "GET /a b HTTP/1.1" gives "GET" and "/a b".
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // Only leading spaces are dropped from a value; the name keeps its text and case as sent.
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = end + 2;
    }
    std::size_t length = 0;
    if (const std::string cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    // The body starts with whatever came in after the head. More is read until Content-Length
    // bytes arrive (0 when absent) or the peer stops.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler runs, so a test sees the request even while the handler is
      // still writing or stalling.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    ++count_;
    HttpReplyWriter writer(fd);
    handler_(req, writer);
  }
  ::shutdown(fd, SHUT_WR);
  // The fd is removed and closed while the lock is held, so the destructor never shuts down a
  // number the system has already reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace zembrit::testing
