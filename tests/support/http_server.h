#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (or another address; a free port) for tests of HTTP clients. Each request is
// handed to the handler on the connection's own thread; the handler writes the whole reply
// (status line, headers, body) through the writer, so tests can send any reason phrase, chunked
// bodies, slow bodies or nothing at all. One request per connection; the server closes it after
// the handler returns.
//
//   testing::HttpServer server([](const auto& req, auto& out) {
//     out.reply(200, "OK", {{"Content-Type", "application/json"}}, R"({"a":1})");
//   });
//   curl(server.url("/x"));  ...  EXPECT_EQ(server.request_count(), 1);

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zembrit::testing {

struct HttpRequestSeen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
};

class HttpReplyWriter {
 public:
  explicit HttpReplyWriter(int fd) : fd_(fd) {}
  // Raw bytes; false once the peer has gone.
  bool write(std::string_view bytes);
  // A whole reply with Content-Length.
  bool reply(int status, std::string_view reason,
             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
  // Status line and headers of a chunked reply, then chunks, then the end.
  bool begin_chunked(int status, std::string_view reason,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});
  bool chunk(std::string_view data);
  bool end_chunked();

 private:
  int fd_;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequestSeen&, HttpReplyWriter&)>;
  // Listens on `ipv4_address` ("0.0.0.0": every address of the network namespace); url() names
  // 127.0.0.1 still.
  explicit HttpServer(Handler handler, std::string_view ipv4_address = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  int request_count() const { return count_.load(); }
  std::vector<HttpRequestSeen> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequestSeen> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace zembrit::testing
