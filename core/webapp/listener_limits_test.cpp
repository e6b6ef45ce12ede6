// The listener's time and memory limits against the real listener: request bodies that stall,
// from loopback and from peers on another network namespace, and clients that never read a large
// reply. Each time the stalled connections are closed at the limit (shortened here), an ordinary
// client from 127.0.0.1 is answered at once, and the memory they held is given back.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.h"
#include "ipp/codec.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_program.h"
#include "webapp/body_budget.h"
#include "webapp/connection_table.h"
#include "webapp/http_test_util.h"
#include "webapp/ipp_test_util.h"
#include "webapp/raw_client_test_util.h"

namespace zembrit::webapp {
namespace {

using namespace std::chrono_literals;
using testing::ipv4_address;
using testing::kGet;
using testing::ok;
using testing::RawClient;
using testing::remaining_ms;
using testing::SteadyClock;

// A request whose body stops after its first kilobyte of a million.
std::string stalled_body_request() {
  return "POST /printers/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
         std::string(1000, 'b');
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator keeps freed memory in quarantine: this gives it back.
extern "C" void __sanitizer_purge_allocator();
#endif

// What this process holds in memory, after the allocator has given back what it only keeps.
std::size_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The process's descriptors up to its hard limit while it lives (the program has the same one).
class MoreDescriptors {
 public:
  MoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit raised = old_;
    raised.rlim_cur = old_.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~MoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  std::size_t limit() const { return old_.rlim_max; }

 private:
  rlimit old_{};
};

// A child process that opens connections to the listener, each from its own source address,
// sends the same bytes on each and then holds them, telling how many the server has closed.
// Optionally in a network namespace of its own (see PeerNetwork). A holder that `reads` not
// keeps its receive buffers small and never takes a byte of the replies: it tells instead how
// many of them begin "HTTP/1.1 503" once every connection has the start of its reply.
class Holder {
 public:
  Holder(const std::vector<std::string>& from, std::size_t per_address, std::string text,
         bool own_network, bool reads = true)
      : text_(std::move(text)), reads_(reads) {
    for (const auto& address : from)
      for (std::size_t i = 0; i < per_address; ++i) sources_.push_back(ipv4_address(address.c_str(), 0));
    fds_.assign(sources_.size(), -1);
    polls_.resize(sources_.size() + 1);
    if (::pipe2(to_child_, O_CLOEXEC) != 0 || ::pipe2(from_child_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child_[1]);  // so that the parent's close ends the child
      ::close(from_child_[0]);
      run(own_network);
    }
    ::close(to_child_[0]);
    ::close(from_child_[1]);
  }

  ~Holder() {
    ::close(to_child_[1]);
    ::close(from_child_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  std::size_t size() const { return sources_.size(); }

  // Whether the child is ready to be told the port (its own network is set up from outside).
  bool ready() { return receive<char>(30s) == 'r'; }
  // Opens the connections to `to`:`port`; the number that connected (-1: no answer).
  int open(const char* to, std::uint16_t port) {
    Target target{ipv4_address(to, port)};
    if (::write(to_child_[1], &target, sizeof target) != static_cast<ssize_t>(sizeof target)) return -1;
    return receive<int>(60s);
  }
  // The number of connections the server has closed once it has closed all (-1: not within
  // `limit`).
  int wait_closed(std::chrono::milliseconds limit) { return receive<int>(limit); }
  // A holder that does not read: the number of replies that are 503 once every connection has
  // had the start of its reply (-1: not within `limit`).
  int wait_refused(std::chrono::milliseconds limit) { return receive<int>(limit); }

 private:
  struct Target {
    sockaddr_in address;
  };

  template <class T>
  T receive(std::chrono::milliseconds limit) {
    T value{};
    pollfd p{from_child_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return T(-1);
    if (::read(from_child_[0], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return T(-1);
    return value;
  }

  // Only system calls here: the child of a threaded process must not take locks.
  [[noreturn]] void run(bool own_network) {
    const int in = to_child_[0], out = from_child_[1];
    if (own_network && ::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    const char ready = 'r';
    if (::write(out, &ready, 1) != 1) ::_exit(1);
    Target target{};
    if (::read(in, &target, sizeof target) != static_cast<ssize_t>(sizeof target)) ::_exit(1);
    const std::size_t n = sources_.size();
    for (std::size_t i = 0; i < n; ++i) {
      fds_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (!reads_) {
        const int small = 4096;
        ::setsockopt(fds_[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      ::bind(fds_[i], reinterpret_cast<const sockaddr*>(&sources_[i]), sizeof sources_[i]);
      ::connect(fds_[i], reinterpret_cast<const sockaddr*>(&target.address), sizeof target.address);
      polls_[i] = pollfd{fds_[i], POLLOUT, 0};
    }
    int connected = 0, pending = static_cast<int>(n);
    const auto deadline = SteadyClock::now() + 50s;
    while (pending > 0 && SteadyClock::now() < deadline) {
      if (::poll(polls_.data(), n, 100) <= 0) continue;
      for (std::size_t i = 0; i < n; ++i) {
        pollfd& p = polls_[i];
        if (p.fd < 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0 && ::send(p.fd, text_.data(), text_.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(text_.size())) {
          ++connected;
        } else {
          ::close(fds_[i]);
          fds_[i] = -1;
        }
        p.fd = -1;
        --pending;
      }
    }
    if (::write(out, &connected, sizeof connected) != sizeof connected) ::_exit(1);
    if (!reads_) {
      // The start of each reply is looked at where it lies (MSG_PEEK), never taken.
      for (std::size_t i = 0; i < n; ++i) polls_[i] = pollfd{fds_[i], POLLIN, 0};
      int answered = 0, refused = 0;
      const auto until = SteadyClock::now() + 60s;
      while (answered < connected && SteadyClock::now() < until) {
        if (::poll(polls_.data(), n, 100) <= 0) continue;
        for (std::size_t i = 0; i < n; ++i) {
          pollfd& p = polls_[i];
          if (p.fd < 0 || !p.revents) continue;
          char start[12];
          const ssize_t got = ::recv(p.fd, start, sizeof start, MSG_PEEK);
          if (got > 0 && got < static_cast<ssize_t>(sizeof start)) continue;  // the rest is on its way
          if (got == sizeof start && std::memcmp(start, "HTTP/1.1 503", sizeof start) == 0) ++refused;
          p.fd = -1;
          ++answered;
        }
      }
      if (answered < connected) refused = -1;
      if (::write(out, &refused, sizeof refused) != sizeof refused) ::_exit(1);
      // Until the parent's end of the pipe closes.
      pollfd p{in, POLLIN, 0};
      while (::poll(&p, 1, -1) <= 0 || !p.revents) {
      }
      ::_exit(0);
    }
    // Now each connection until the server closes it (what it sends is dropped); the parent's
    // end of the pipe closing ends the child at any time.
    for (std::size_t i = 0; i < n; ++i) polls_[i] = pollfd{fds_[i], POLLIN, 0};
    polls_[n] = pollfd{in, POLLIN, 0};
    int closed = 0;
    bool told = false;
    while (true) {
      if (::poll(polls_.data(), n + 1, -1) <= 0) continue;
      if (polls_[n].revents) ::_exit(0);
      for (std::size_t i = 0; i < n; ++i) {
        pollfd& p = polls_[i];
        if (p.fd < 0 || !p.revents) continue;
        char sink[4096];
        const ssize_t got = ::recv(p.fd, sink, sizeof sink, 0);
        if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
        ::close(p.fd);
        p.fd = -1;
        ++closed;
      }
      if (closed == connected && !told) {
        told = true;
        if (::write(out, &closed, sizeof closed) != sizeof closed) ::_exit(1);
      }
    }
  }

  std::string text_;
  bool reads_ = true;
  std::vector<sockaddr_in> sources_;
  std::vector<int> fds_;
  std::vector<pollfd> polls_;
  int to_child_[2] = {-1, -1}, from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
};

bool run(const std::vector<std::string>& argv) {
  return zembrit::testing::run_program(argv).exit_code == 0;
}

// The test's own network namespace with a veth pair to the holder's: the listener's side has
// 169.254.77.1, the holder's side the peer addresses 169.254.77.2 and on (link-local addresses:
// they name these two namespaces only).
class PeerNetwork {
 public:
  static constexpr const char* kServer = "169.254.77.1";

  // Moves the calling thread (and the threads and processes it starts from now on) into a
  // network namespace of its own; false when the system does not let it.
  static bool enter_own() {
    return ::unshare(CLONE_NEWNET) == 0 && run({"ip", "link", "set", "lo", "up"});
  }

  // Links this namespace with the holder's; false when it cannot (no veth).
  static bool link(pid_t holder, const std::vector<std::string>& peers) {
    const std::string pid = std::to_string(holder);
    if (!run({"ip", "link", "add", "zsrv", "type", "veth", "peer", "name", "zpeer", "netns", pid}))
      return false;
    bool ok = run({"ip", "addr", "add", std::string(kServer) + "/24", "dev", "zsrv"}) &&
              run({"ip", "link", "set", "zsrv", "up"}) &&
              run({"nsenter", "-t", pid, "-n", "ip", "link", "set", "lo", "up"}) &&
              run({"nsenter", "-t", pid, "-n", "ip", "link", "set", "zpeer", "up"});
    for (const auto& peer : peers)
      ok = ok && run({"nsenter", "-t", pid, "-n", "ip", "addr", "add", peer + "/24", "dev", "zpeer"});
    return ok;
  }
};

bool answered_at_once(std::uint16_t port) {
  RawClient client(port);
  if (!client.connected() || !client.send(kGet)) return false;
  return ok(client.read_reply(1s));
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ListenerLimitsTest : public testing::ServiceTest {
 protected:
  // The service as the program runs it (two threads of its own), with `limits`; its tables are
  // the test's to look at.
  ServeOptions options(ConnectionLimits limits) {
    ServeOptions options;
    options.threads = 2;
    options.limits = limits;
    options.connections = connections_ =
        std::make_shared<ConnectionTable>(limits.per_peer, limits.total, limits.loopback);
    options.bodies = bodies_ = std::make_shared<BodyBudget>(limits.body_memory, limits.remote_body_memory);
    options.replies = replies_ = std::make_shared<BodyBudget>(limits.reply_memory, limits.remote_reply_memory);
    options.ipp_handler = [](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
      co_return HttpResponse{.status = 200, .headers = {}, .body = std::to_string(request.body.size())};
    };
    return options;
  }

  std::shared_ptr<ConnectionTable> connections_;
  std::shared_ptr<BodyBudget> bodies_;
  std::shared_ptr<BodyBudget> replies_;
  MoreDescriptors descriptors_;
};

constexpr std::size_t kMiB = 1 << 20;
// Memory the process may keep beyond its idle state after the peers left (heap fragments).
constexpr std::size_t kNearIdle = 48 * kMiB;

// 1,024 connections from 127.0.0.1 that state a body of a million bytes and send a kilobyte of
// it: they hold no more memory than they sent, stay only until the request limit, and then
// 127.0.0.1 is answered at once again.
TEST_F(ListenerLimitsTest, StalledBodiesFromLoopbackAreClosedAtTheRequestLimit) {
  ConnectionLimits limits;
  limits.request_timeout = 4s;
  testing::TestServer server(deps_, options(limits));
  ASSERT_TRUE(answered_at_once(server.port()));
  const std::size_t idle = resident_bytes();

  Holder holder({"127.0.0.1"}, 1024, stalled_body_request(), false);
  ASSERT_TRUE(holder.ready());
  ASSERT_EQ(holder.open("127.0.0.1", server.port()), 1024);
  // Each is reading its body now (busy), holding what arrived: not the million it stated.
  ASSERT_TRUE(wait_until([&] { return connections_->size() - connections_->idle_size() >= 1024; }, 30s))
      << connections_->size() << " connections, " << connections_->idle_size() << " idle";
  const std::size_t held = bodies_->used();
  EXPECT_LE(held, 1024 * 64 * 1024u) << "request bodies hold " << held << " bytes";
  const std::size_t stalled = resident_bytes();
  EXPECT_LT(stalled, idle + 256 * kMiB) << "idle " << idle << ", with the stalled bodies " << stalled;

  EXPECT_EQ(holder.wait_closed(limits.request_timeout + 30s), 1024);
  EXPECT_TRUE(answered_at_once(server.port()));
  EXPECT_TRUE(wait_until([&] { return bodies_->used() == 0; }, 10s)) << bodies_->used();
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, idle + kNearIdle) << "idle " << idle << ", after " << after;
}

// 4,096 such connections from four addresses that are not loopback (another network namespace
// over a veth pair) fill the places of all such peers, yet never those of loopback clients:
// 127.0.0.1 is answered at once while they stall, and again after the limit closed them. A fifth
// address of that network is answered too: one of the stalled bodies makes room for it.
TEST_F(ListenerLimitsTest, StalledBodiesFromOtherAddressesLeaveLoopbackItsPlaces) {
  if (!PeerNetwork::enter_own()) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
  if (descriptors_.limit() < 9000) GTEST_SKIP() << "needs 9,000 descriptors, has " << descriptors_.limit();
  const std::vector<std::string> peers = {"169.254.77.2", "169.254.77.3", "169.254.77.4", "169.254.77.5"};
  const std::string fifth = "169.254.77.6";
  ConnectionLimits limits;
  // Long enough that none of them is closed before a loaded machine has opened them all and
  // tried one more.
  limits.request_timeout = 60s;
  ServeOptions serve = options(limits);
  serve.address = "0.0.0.0";
  testing::TestServer server(deps_, std::move(serve), false);
  ASSERT_TRUE(answered_at_once(server.port()));
  const std::size_t idle = resident_bytes();

  Holder holder(peers, 1024, stalled_body_request(), true);
  ASSERT_TRUE(holder.ready());
  std::vector<std::string> linked = peers;
  linked.push_back(fifth);
  if (!PeerNetwork::link(holder.pid(), linked)) GTEST_SKIP() << "no veth pair to another namespace";
  ASSERT_EQ(holder.open(PeerNetwork::kServer, server.port()), 4096);
  ASSERT_TRUE(wait_until([&] { return connections_->size() - connections_->idle_size() >= 4096; }, 30s))
      << connections_->size() << " connections, " << connections_->idle_size() << " idle";
  EXPECT_EQ(connections_->size_of("169.254.77.2"), 1024u);
  // All places of such peers are taken by requests being read: one more of them is refused ...
  const auto more = zembrit::testing::run_program(
      {"nsenter", "-t", std::to_string(holder.pid()), "-n", "curl", "-sS", "--max-time", "20",
       "--interface", peers[0], fmt::format("http://{}:{}/api", PeerNetwork::kServer, server.port())});
  EXPECT_NE(more.exit_code, 0) << more.out;
  EXPECT_TRUE(more.out.empty()) << more.out;
  // ... while loopback clients have theirs, with the stalled connections still in place.
  EXPECT_TRUE(answered_at_once(server.port()));
  EXPECT_GE(connections_->size(), 4096u);
  EXPECT_LE(bodies_->remote_used(), 4096 * 64 * 1024u);
  // Another address of the network is answered as well.
  const auto other = zembrit::testing::run_program(
      {"nsenter", "-t", std::to_string(holder.pid()), "-n", "curl", "-sS", "--max-time", "20",
       "--interface", fifth, fmt::format("http://{}:{}/api", PeerNetwork::kServer, server.port())});
  EXPECT_EQ(other.exit_code, 0) << other.out;
  EXPECT_FALSE(other.out.empty());

  EXPECT_EQ(holder.wait_closed(limits.request_timeout + 30s), 4096);
  EXPECT_TRUE(answered_at_once(server.port()));
  EXPECT_TRUE(wait_until([&] { return bodies_->used() == 0; }, 10s)) << bodies_->used();
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, idle + kNearIdle) << "idle " << idle << ", after " << after;
}

// Clients that never read a reply of 6 MiB (their receive buffers kept small, so that the
// socket buffers cannot take it all) are closed once the reply has made no progress for the
// write limit, and the replies' memory is given back.
TEST_F(ListenerLimitsTest, ClientsThatReadNoReplyAreClosedAtTheWriteLimit) {
  constexpr int kClients = 8;
  ConnectionLimits limits;
  limits.write_timeout = 500ms;
  ServeOptions serve = options(limits);
  auto replies = std::make_shared<std::atomic<int>>(0);
  serve.ipp_handler = [replies](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    ++*replies;
    co_return HttpResponse{.status = 200, .headers = {}, .body = std::string(6 * kMiB, 'r')};
  };
  testing::TestServer server(deps_, std::move(serve));
  ASSERT_TRUE(answered_at_once(server.port()));
  const std::size_t idle = resident_bytes();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1", "127.0.0.1", 4096));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("POST /printers/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  }
  // Each reply is made, then the server closes every connection while the clients still hold
  // their ends open.
  ASSERT_TRUE(wait_until([&] { return replies->load() == kClients; }, 30s)) << replies->load() << " replies";
  EXPECT_TRUE(wait_until([&] { return connections_->size() == 0; }, 30s))
      << connections_->size() << " connections still open";
  EXPECT_TRUE(answered_at_once(server.port()));
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, idle + kNearIdle) << "idle " << idle << ", after " << after;
  for (auto& client : clients) EXPECT_TRUE(client->closed_within(10s));
}

// Beyond the memory bound of the request bodies, a new body is answered 503 before any of it is
// read, and so is a body that would grow past the bound; once the bodies are gone, bodies are
// taken again.
TEST_F(ListenerLimitsTest, BodiesBeyondTheMemoryBoundAre503) {
  ConnectionLimits limits;
  limits.body_memory = 512 * 1024;
  limits.remote_body_memory = 384 * 1024;
  testing::TestServer server(deps_, options(limits));
  const std::string post = "POST /printers/x HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  // 400,000 bytes of a body of a million: the string holding them has grown to 512 KiB.
  RawClient large(server.port());
  ASSERT_TRUE(large.send(post + "1000000\r\n\r\n" + std::string(400'000, 'b')));
  ASSERT_TRUE(wait_until([&] { return bodies_->used() == limits.body_memory; }, 30s)) << bodies_->used();
  RawClient small(server.port());
  ASSERT_TRUE(small.send(post + "5\r\n\r\nsmall"));
  EXPECT_TRUE(small.read_reply().starts_with("HTTP/1.1 503 "));
  // The large body needs more room as the rest arrives, and finds none.
  ASSERT_TRUE(large.send(std::string(200'000, 'b')));
  EXPECT_TRUE(large.read_reply().starts_with("HTTP/1.1 503 "));
  EXPECT_TRUE(wait_until([&] { return bodies_->used() == 0; }, 10s)) << bodies_->used();
  RawClient again(server.port());
  ASSERT_TRUE(again.send(post + "5\r\n\r\nsmall"));
  const std::string reply = again.read_reply();
  EXPECT_TRUE(ok(reply) && reply.ends_with("\r\n\r\n5")) << reply;
}

// 200 connections from a peer on another network namespace that ask for a reply of 2 MiB and
// never read it: the replies held stay within the bound of such peers and the other requests are
// answered 503 at once, while 127.0.0.1 is answered at once, its large reply included (loopback
// keeps room of its own). Once the peer has gone, the replies' memory is given back.
TEST_F(ListenerLimitsTest, UnreadRepliesOfAnotherAddressStayWithinTheirBound) {
  if (!PeerNetwork::enter_own()) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
  const std::string peer = "169.254.77.2";
  constexpr std::size_t kReply = 2 * kMiB;
  constexpr int kConnections = 200;
  ConnectionLimits limits;
  limits.write_timeout = 120s;  // the unread replies stay for the whole test
  limits.reply_memory = 24 * kMiB;
  limits.remote_reply_memory = 16 * kMiB;
  ServeOptions serve = options(limits);
  serve.address = "0.0.0.0";
  serve.ipp_handler = [](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse{.status = 200, .headers = {}, .body = std::string(kReply, 'r')};
  };
  testing::TestServer server(deps_, std::move(serve), false);
  ASSERT_TRUE(answered_at_once(server.port()));
  const std::size_t idle = resident_bytes();
  const std::string post = "POST /printers/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

  {
    Holder holder({peer}, kConnections, post, true, false);
    ASSERT_TRUE(holder.ready());
    if (!PeerNetwork::link(holder.pid(), {peer})) GTEST_SKIP() << "no veth pair to another namespace";
    ASSERT_EQ(holder.open(PeerNetwork::kServer, server.port()), kConnections);
    const int refused = holder.wait_refused(90s);
    ASSERT_GE(refused, 0) << "not every request was answered";
    // Those that hold their reply are still writing it; the bound holds as many as fit, less
    // one at most when two requests were served at the same time.
    const int most = static_cast<int>(limits.remote_reply_memory / kReply);
    const int writing = kConnections - refused;
    EXPECT_LE(writing, most);
    EXPECT_GE(writing, most - 1);
    EXPECT_TRUE(wait_until([&] { return replies_->remote_used() == static_cast<std::size_t>(writing) * kReply; }, 10s))
        << replies_->remote_used() << " bytes held for " << writing << " replies";

    RawClient local(server.port());
    ASSERT_TRUE(local.send(post));
    const std::string reply = local.read_reply(1s);
    EXPECT_TRUE(ok(reply) && reply.size() > kReply) << reply.substr(0, 100);
    EXPECT_TRUE(answered_at_once(server.port()));
    const std::size_t held = resident_bytes();
    EXPECT_LT(held, idle + limits.reply_memory + kNearIdle) << "idle " << idle << ", with the unread replies " << held;
  }
  EXPECT_TRUE(wait_until([&] { return replies_->used() == 0; }, 30s)) << replies_->used();
  EXPECT_TRUE(answered_at_once(server.port()));
}

// A host on the network with many addresses whose Get-Jobs all wait for the catalogue (held by
// the test) takes no more than its share of the threads for blocking calls: this machine's own
// work still finds one at once. Once the catalogue is free, this machine's Get-Jobs is answered
// while the host's answers, unread, stay within the bound of its replies.
TEST_F(ListenerLimitsTest, AHostWithManyAddressesLeavesThisMachineItsShareOfTheWork) {
  if (!PeerNetwork::enter_own()) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
  Printer office = testing::saved_printer(engine_.db, "Office", "ipp://localhost/printers/Office");
  testing::share(engine_.shared_printers, testing::shared_service("Office", office));
  for (int i = 0; i < 200; ++i) testing::stored_job(engine_.db, std::string(2000, 'n') + std::to_string(i), "Office", "queued");
  std::vector<std::string> peers;
  for (int i = 0; i < 40; ++i) peers.push_back(fmt::format("169.254.77.{}", 10 + i));
  ConnectionLimits limits;
  limits.remote_reply_memory = 4 * kMiB;
  ServeOptions serve = options(limits);
  serve.ipp_handler = nullptr;  // the IPP endpoint
  serve.address = "0.0.0.0";
  testing::TestServer server(deps_, std::move(serve), false);
  auto get_jobs = [](std::optional<std::int32_t> limit) {
    ipp::Message request = testing::ipp_request(ipp::op::get_jobs, 3);
    if (limit) request.groups.front().set("limit", ipp::Value::integer(*limit));
    auto bytes = ipp::encode(request);
    const std::string body(bytes->begin(), bytes->end());
    return fmt::format("POST /printers/Office HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  };
  zembrit::testing::LogCapture logs;

  Holder holder(peers, 3, get_jobs(std::nullopt), true, false);
  ASSERT_TRUE(holder.ready());
  {
    auto held = engine_.db.lock();
    // The map of the shared printers as well, until every request has come in: each one then has
    // its place in its address's line and its small share of the replies' memory before any
    // Get-Jobs takes the room of its answer. Otherwise the answers of the first addresses, with
    // the requests waiting behind them, may fill the bound of the replies while the last requests
    // are still being read, and those are answered 503 before they reach the IPP endpoint.
    auto printers = engine_.shared_printers->blocking_lock();
    if (!PeerNetwork::link(holder.pid(), peers)) GTEST_SKIP() << "no veth pair to another namespace";
    ASSERT_EQ(holder.open(PeerNetwork::kServer, server.port()), 120);
    auto in_line = [&] {
      std::size_t n = 0;
      for (const auto& peer : peers) n += deps_.ipp_turns->count(peer);
      return n;
    };
    ASSERT_TRUE(zembrit::testing::eventually([&] { return in_line() == holder.size(); }))
        << in_line() << " of " << holder.size() << " requests in their address's line";
    printers.unlock();
    // The first request of every address has come to the catalogue (the others wait in their
    // address's line).
    ASSERT_TRUE(zembrit::testing::eventually([&] { return logs.count("Operation: GetJobs") >= peers.size(); }))
        << logs.count("Operation: GetJobs");
    auto work = std::async(std::launch::async, [] {
      boost::asio::io_context io;
      auto done = boost::asio::co_spawn(io, async::run_blocking([] { return true; }), boost::asio::use_future);
      io.run();
      return done.get();
    });
    EXPECT_EQ(work.wait_for(zembrit::testing::kPatience), std::future_status::ready)
        << "no thread for blocking calls left while the host's Get-Jobs wait for the catalogue";
  }
  RawClient local(server.port());
  ASSERT_TRUE(local.send(get_jobs(1)));
  const std::string reply = local.read_reply(zembrit::testing::kPatience);
  EXPECT_TRUE(ok(reply)) << reply.substr(0, 200);
  EXPECT_LE(replies_->remote_used(), limits.remote_reply_memory);
}

}  // namespace
}  // namespace zembrit::webapp
