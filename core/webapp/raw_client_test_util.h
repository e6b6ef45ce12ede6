#pragma once
// A plain TCP client for the listener's tests: raw bytes out, replies (head and Content-Length
// body) in, with waits bounded by a deadline.
//
//   webapp::testing::RawClient client(server.port());          // from 127.0.0.1
//   client.send(webapp::testing::kGet);
//   EXPECT_TRUE(webapp::testing::ok(client.read_reply()));

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zembrit::webapp::testing {

using SteadyClock = std::chrono::steady_clock;

inline int remaining_ms(SteadyClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

inline sockaddr_in ipv4_address(const char* address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

inline constexpr std::string_view kGet = "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

inline bool ok(const std::string& reply) { return reply.starts_with("HTTP/1.1 200"); }

class RawClient {
 public:
  // From `from` (any port) to `to`:`port`; 127.0.0.0/8 is all local. `receive_buffer`: the
  // socket's receive buffer in bytes (0: the system's), set before connecting.
  explicit RawClient(std::uint16_t port, const char* from = "127.0.0.1", const char* to = "127.0.0.1",
                     int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    auto local = ipv4_address(from, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    auto server = ipv4_address(to, port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Bytes waiting in this socket's queues: received and not read, written and not yet acked.
  std::pair<int, int> queued() const {
    int in = 0, out = 0;
    ::ioctl(fd_, SIOCINQ, &in);
    ::ioctl(fd_, SIOCOUTQ, &out);
    return {in, out};
  }

  // Ends the connection both ways; a send blocked in another thread returns.
  void shut_down() { ::shutdown(fd_, SHUT_RDWR); }

  bool send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // One reply (head and Content-Length body; a chunked body as its chunks' data, the head as
  // sent); empty when none came within `limit`.
  std::string read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = SteadyClock::now() + limit;
    while (true) {
      auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos && pending_.substr(0, head_end).find("\r\nTransfer-Encoding: chunked") != std::string::npos) {
        if (auto reply = dechunked(head_end + 4)) return *reply;
      } else if (head_end != std::string::npos) {
        std::size_t length = 0;
        auto at = pending_.find("\r\ncontent-length: ");
        if (at == std::string::npos) at = pending_.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(pending_.substr(at + 18));
        if (pending_.size() >= head_end + 4 + length) {
          std::string reply = pending_.substr(0, head_end + 4 + length);
          pending_.erase(0, reply.size());
          return reply;
        }
      }
      if (!read_some(deadline)) return {};
    }
  }

  // True when something to read (or the end) comes within `limit`; nothing is read.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return !pending_.empty() || ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // True when the server has shut its end of the connection down within `limit`; nothing is read
  // (safe to call from another thread while this one waits).
  bool shut_down_by_server_within(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  // True when the server closes the connection within `limit` (what it still sends is dropped).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

 private:
  // The reply whose chunked body starts at `at`, once it is whole (its data after the head).
  std::optional<std::string> dechunked(std::size_t at) {
    std::string body;
    while (true) {
      const auto line_end = pending_.find("\r\n", at);
      if (line_end == std::string::npos) return std::nullopt;
      const std::size_t size = std::stoul(pending_.substr(at, line_end - at), nullptr, 16);
      if (size == 0) {
        if (pending_.size() < line_end + 4) return std::nullopt;
        std::string reply = pending_.substr(0, pending_.find("\r\n\r\n") + 4) + body;
        pending_.erase(0, line_end + 4);
        return reply;
      }
      if (pending_.size() < line_end + 2 + size + 2) return std::nullopt;
      body.append(pending_, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
  }

  bool read_some(SteadyClock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace zembrit::webapp::testing
