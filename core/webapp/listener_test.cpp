// The listener's connection limits against the real listener, with raw sockets as clients:
// head and idle time limits, the caps per peer address and in all, and a flood of connections
// that never finish their head.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "webapp/connection_table.h"
#include "webapp/http_test_util.h"
#include "webapp/raw_client_test_util.h"

namespace zembrit::webapp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::ipv4_address;
using testing::kGet;
using testing::ok;
using testing::RawClient;
using testing::remaining_ms;

constexpr std::string_view kHalfHead = "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n";

class ListenerTest : public testing::ServiceTest {
 protected:
  ServeOptions with(ConnectionLimits limits) {
    ServeOptions options;
    options.limits = limits;
    return options;
  }
};

// Processes the program starts (a hook script's child, say) inherit none of the server's sockets:
// a child that outlives the server would hold its port, so that the next start could not listen
// there, and would keep its clients' connections open.
TEST_F(ListenerTest, ChildProcessesInheritNoSocketOfTheServer) {
  std::optional<RawClient> client;
  std::uint16_t port = 0;
  pid_t child = -1;
  {
    testing::TestServer server(deps_);
    port = server.port();
    client.emplace(port);
    ASSERT_TRUE(client->send(kGet));
    ASSERT_TRUE(ok(client->read_reply()));
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  EXPECT_TRUE(client->closed_within(5s)) << "the child holds the connection";
  // The port itself is checked in the child's descriptors: another test could take the freed
  // port before a bind here.
  std::vector<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (target.starts_with("socket:")) sockets.push_back(target);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(sockets.empty()) << "the child holds " << sockets.size() << " sockets of the server";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ListenerTest, HeadMustBeCompleteWithinTheHeadLimit) {
  testing::TestServer server(deps_, with({.request_timeout = 300ms, .idle_timeout = 60s}));
  RawClient silent(server.port());
  RawClient trickling(server.port());
  ASSERT_TRUE(silent.connected() && trickling.connected());
  // A header line every 50 ms: each read is quick, the head as a whole is not.
  ASSERT_TRUE(trickling.send(kHalfHead));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    if (!trickling.send("X-Slow: 1\r\n")) break;
    closed = trickling.closed_within(50ms);
  }
  EXPECT_TRUE(closed || trickling.closed_within(1s));
  EXPECT_TRUE(silent.closed_within(10s));
  // The service itself goes on.
  RawClient next(server.port());
  ASSERT_TRUE(next.send(kGet));
  EXPECT_TRUE(ok(next.read_reply()));
}

// The request limit holds for the body too, counted from the request's first byte: a body that
// trickles in (each read quick, the whole not) ends with the connection, on a new connection and
// on a persistent one.
TEST_F(ListenerTest, BodyMustBeCompleteWithinTheRequestLimit) {
  testing::TestServer server(deps_, with({.request_timeout = 300ms, .idle_timeout = 60s}));
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "new");
    RawClient trickling(server.port());
    if (persistent) {
      ASSERT_TRUE(trickling.send(kGet));
      ASSERT_TRUE(ok(trickling.read_reply()));
    }
    ASSERT_TRUE(trickling.send("POST /printers/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      if (!trickling.send("b")) break;
      closed = trickling.closed_within(50ms);
    }
    EXPECT_TRUE(closed || trickling.closed_within(1s));
  }
  RawClient next(server.port());
  ASSERT_TRUE(next.send(kGet));
  EXPECT_TRUE(ok(next.read_reply()));
}

// Heads that come in pieces, several requests in one write, and a bad head behind a good one
// on a persistent connection: each answered in order, the bad one 400 and the connection closed.
TEST_F(ListenerTest, RequestsInPiecesAndInOneWriteAreAnsweredInOrder) {
  testing::TestServer server(deps_, with({}));
  RawClient client(server.port());
  ASSERT_TRUE(client.send(kGet));
  EXPECT_TRUE(ok(client.read_reply()));
  ASSERT_TRUE(client.send("GET /ap"));
  ASSERT_TRUE(client.send("i HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(client.send("\r\n"));
  auto reply = client.read_reply();
  EXPECT_TRUE(ok(reply)) << reply;
  EXPECT_TRUE(reply.ends_with(R"({"status":"ok","message":"Vorediv service is running"})")) << reply;

  ASSERT_TRUE(client.send("GET /api/hello HTTP/1.1\r\nHost: a\r\n\r\nGET /api HTTP/1.1\r\nHost: a\r\n\r\n"
                          "GET /api/none HTTP/1.1\r\nHost: a\r\n\r\nGET /api HTTP/1.1\r\nHost: a\r\n\r\n"
                          "GET /a\x01 HTTP/1.1\r\n\r\nGET /api HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"HTTP/1.1 200 OK\r\n", "<h1>Hello, World!</h1>"},
      {"HTTP/1.1 200 OK\r\n", "running\"}"},
      {"HTTP/1.1 404 Not Found\r\n", "\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n", "running\"}"},
      {"HTTP/1.1 400 Bad Request\r\n", "\r\n\r\n"},
  };
  for (const auto& [start, end] : expected) {
    reply = client.read_reply();
    EXPECT_TRUE(reply.starts_with(start) && reply.ends_with(end)) << reply;
  }
  EXPECT_TRUE(client.closed_within(10s));
}

// The start-up begins its large loads once the service has answered: it is told once, after the
// first reply, whatever comes later on that connection or others.
TEST_F(ListenerTest, TheFirstReplyIsToldOnce) {
  auto told = std::make_shared<std::atomic<int>>(0);
  ServeOptions options;
  options.on_first_reply = [told] { ++*told; };
  testing::TestServer server(deps_, std::move(options));
  RawClient first(server.port());
  EXPECT_EQ(told->load(), 0);
  ASSERT_TRUE(first.send(kGet));
  EXPECT_TRUE(ok(first.read_reply()));
  EXPECT_TRUE(zembrit::testing::eventually([&] { return told->load() > 0; }));
  RawClient second(server.port());
  for (RawClient* client : {&first, &second, &second}) {
    ASSERT_TRUE(client->send(kGet));
    EXPECT_TRUE(ok(client->read_reply()));
  }
  EXPECT_EQ(told->load(), 1);
}

// A reply that ends its connection reaches its client whole only with the connection's end: the
// large loads begin after that, not while the client still waits for the end.
TEST_F(ListenerTest, TheFirstReplyOfAClosingConnectionIsToldOnceTheConnectionIsShutDown) {
  std::optional<RawClient> client;
  auto told = std::make_shared<std::atomic<int>>(0);  // 1: told before the end, 2: after
  ServeOptions options;
  options.on_first_reply = [&client, told] { *told = client->shut_down_by_server_within(10s) ? 2 : 1; };
  testing::TestServer server(deps_, std::move(options));
  client.emplace(server.port());
  ASSERT_TRUE(client->send("GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(zembrit::testing::eventually([&] { return told->load() != 0; }, 30s));
  EXPECT_EQ(told->load(), 2) << "told while the connection was still open";
  EXPECT_TRUE(ok(client->read_reply()));
  EXPECT_TRUE(client->closed_within(10s));
}

TEST_F(ListenerTest, IdlePersistentConnectionIsClosedAtTheIdleLimit) {
  testing::TestServer server(deps_, with({.request_timeout = 60s, .idle_timeout = 300ms}));
  RawClient client(server.port());
  ASSERT_TRUE(client.send(kGet));
  EXPECT_TRUE(ok(client.read_reply()));
  ASSERT_TRUE(client.send(kGet));  // persistent: the next request on the same connection
  EXPECT_TRUE(ok(client.read_reply()));
  EXPECT_TRUE(client.closed_within(10s));
}

TEST_F(ListenerTest, NewConnectionBeyondTheCapsTakesTheLongestIdlePlace) {
  // The server marks a connection idle just after its reply went out, so a client can read the
  // reply first: each step waits until the server's table shows the connections that wait.
  auto table = std::make_shared<ConnectionTable>(2, 3, 3);
  ServeOptions options;
  options.connections = table;
  testing::TestServer server(deps_, std::move(options));
  auto idle = [&table](std::size_t n) { return zembrit::testing::eventually([&] { return table->idle_size() == n; }); };
  RawClient a1(server.port(), "127.0.0.1");
  ASSERT_TRUE(a1.send(kGet));
  ASSERT_TRUE(ok(a1.read_reply()));
  ASSERT_TRUE(idle(1));
  RawClient a2(server.port(), "127.0.0.1");
  ASSERT_TRUE(a2.send(kGet));
  ASSERT_TRUE(ok(a2.read_reply()));
  ASSERT_TRUE(idle(2));
  // A third one from the same address: a1 has been idle the longest and goes.
  RawClient a3(server.port(), "127.0.0.1");
  ASSERT_TRUE(a3.send(kGet));
  EXPECT_TRUE(ok(a3.read_reply()));
  EXPECT_TRUE(a1.closed_within(10s));
  ASSERT_TRUE(idle(2));
  ASSERT_TRUE(a2.send(kGet));
  EXPECT_TRUE(ok(a2.read_reply()));
  ASSERT_TRUE(idle(2));
  // Other addresses, up to three in all: then the longest idle of anyone (a3) goes.
  RawClient b1(server.port(), "127.0.0.2");
  ASSERT_TRUE(b1.send(kGet));
  EXPECT_TRUE(ok(b1.read_reply()));
  ASSERT_TRUE(idle(3));
  RawClient c1(server.port(), "127.0.0.3");
  ASSERT_TRUE(c1.send(kGet));
  EXPECT_TRUE(ok(c1.read_reply()));
  EXPECT_TRUE(a3.closed_within(10s));
  for (RawClient* still : {&a2, &b1, &c1}) {
    ASSERT_TRUE(still->send(kGet));
    EXPECT_TRUE(ok(still->read_reply()));
  }
}

TEST_F(ListenerTest, BusyConnectionsStayAndTheNewOneIsRefused) {
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  ServeOptions options = with({.per_peer = 2, .total = 8});
  options.ipp_handler = [entered, released](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    ++*entered;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!released->load()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return HttpResponse{.status = 200, .headers = {}, .body = "done"};
  };
  testing::TestServer server(deps_, std::move(options));
  const std::string post = "POST /printers/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  RawClient a1(server.port());
  RawClient a2(server.port());
  ASSERT_TRUE(a1.send(post) && a2.send(post));
  zembrit::testing::eventually([&] { return entered->load() >= 2; });
  ASSERT_EQ(entered->load(), 2);
  RawClient a3(server.port());
  EXPECT_TRUE(a3.closed_within(10s));
  released->store(true);
  EXPECT_TRUE(ok(a1.read_reply()));
  EXPECT_TRUE(ok(a2.read_reply()));
}

// The child process: opens `fds.size()` connections to the port it reads from `in`, sends half a
// request head on each, reports how many connected to `out`, and holds them until `in` closes.
// Only system calls here: the child of a threaded process must not take locks.
[[noreturn]] void hold_connections(int in, int out, std::vector<int>& fds, std::vector<pollfd>& polls) {
  std::uint16_t port = 0;
  if (::read(in, &port, sizeof port) != sizeof port) ::_exit(1);
  auto server = ipv4_address("127.0.0.1", port);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fds[i], reinterpret_cast<sockaddr*>(&server), sizeof server);
    polls[i] = pollfd{fds[i], POLLOUT, 0};
  }
  int connected = 0;
  const auto deadline = Clock::now() + 20s;
  while (connected < static_cast<int>(fds.size()) && Clock::now() < deadline) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (auto& p : polls) {
      if (p.fd < 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) {
        ::send(p.fd, kHalfHead.data(), kHalfHead.size(), MSG_NOSIGNAL);
        ++connected;
      }
      p.fd = -1;
    }
  }
  (void)!::write(out, &connected, sizeof connected);
  char c;
  (void)!::read(in, &c, 1);
  ::_exit(0);
}

// Thousands of connections that never finish their head, all from one address, take no more
// than that address's share: a new client is still answered at once. The listener runs here
// with fewer descriptors (3,000) than it is sent connections, as the program has a limit too
// (20,000 on this kind of machine): without the caps it runs out and stops accepting.
// Connections the kernel has completed that the listener on `port` has not accepted yet (the
// listening socket's Recv-Q); -1 when it cannot be read.
int accept_queue_length(std::uint16_t port) {
  const auto r = zembrit::testing::run_program({"ss", "-ltnH", "sport = :" + std::to_string(port)});
  int state_end = static_cast<int>(r.out.find(' '));
  if (r.exit_code != 0 || state_end < 0) return -1;
  return std::atoi(r.out.c_str() + r.out.find_first_not_of(' ', static_cast<std::size_t>(state_end)));
}

TEST_F(ListenerTest, FiveThousandUnfinishedHeadsDoNotStarveANewClient) {
  constexpr std::size_t kHeld = 5000;
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  std::vector<int> fds(kHeld, -1);
  std::vector<pollfd> polls(kHeld);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);  // so that the parent's close ends the wait below
    ::close(from_child[0]);
    hold_connections(to_child[0], from_child[1], fds, polls);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  low.rlim_cur = 3000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  {
    testing::TestServer server(deps_);
    const std::uint16_t port = server.port();
    ASSERT_EQ(::write(to_child[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    int held = 0;
    ASSERT_EQ(::read(from_child[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
    // The held connections are complete once the child has them, but the listener may still be
    // taking them from the kernel's queue, behind which a new client would wait on a loaded
    // machine: the second counts from when that queue is empty (bounded wait).
    zembrit::testing::eventually([&] { return accept_queue_length(port) == 0; });

    const auto start = Clock::now();
    const auto deadline = start + 1s;
    auto addr = ipv4_address("127.0.0.1", port);
    ::connect(fresh, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fresh, POLLOUT, 0};
    std::string reply;
    if (::poll(&p, 1, remaining_ms(deadline)) == 1 && (p.revents & POLLOUT)) {
      ::send(fresh, kGet.data(), kGet.size(), MSG_NOSIGNAL);
      while (reply.find("\r\n\r\n") == std::string::npos) {
        pollfd r{fresh, POLLIN, 0};
        if (::poll(&r, 1, remaining_ms(deadline)) != 1) break;
        char buffer[4096];
        ssize_t n = ::recv(fresh, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(ok(reply)) << held << " connections held; reply after " << took.count()
                           << " ms: " << reply.substr(0, 100);
    EXPECT_EQ(held, static_cast<int>(kHeld));
  }
  ::close(fresh);
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
}

}  // namespace
}  // namespace zembrit::webapp
