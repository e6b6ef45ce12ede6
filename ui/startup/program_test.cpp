// The program as its users run it: build/bin/zembrit started in a temporary home, with a private
// CUPS scheduler as the machine's spooler, talked to from outside (HTTP, the database file, the
// log file, its exit status).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "app_state/preferences_file.h"
#include "app_state/token_store.h"
#include "ipp/codec.h"
#include "started_program.h"
#include "tests/support/cable/cable_server.h"
#include "tests/support/cable/rails_cable.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/run_program.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/skip.h"

namespace zembrit::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zembrit::testing::enter_private_network;

bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zembrit::testing::run_program(argv).out;
}

// Waits until the program answers on its API. One that ends first (a launcher that could not set
// it up ends with 126) is reported at once, with its exit status and its output. The limit leaves
// room for a start on a loaded machine, where mapping the program and its modules alone may take
// many seconds.
::testing::AssertionResult api_answers(Program& program, std::chrono::seconds limit = 90s) {
  bool answered = false;
  (void)zembrit::testing::eventually(
      [&] { return (answered = !curl({"http://127.0.0.1:8631/api/hello"}).empty()) || !program.running(); }, limit,
      [] { std::this_thread::sleep_for(100ms); });
  if (answered) return ::testing::AssertionSuccess();
  if (!program.running())
    return ::testing::AssertionFailure() << "the program ended with status " << program.exit_status()
                                         << " before it answered; its output:\n" << program.output();
  return ::testing::AssertionFailure() << "no answer on 127.0.0.1:8631 within " << limit.count()
                                       << " s; the program's output:\n" << program.output();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (private_network_) {
      if (!enter_private_network()) ZEMBRIT_SKIP_WITHOUT_PEER() << "no network namespace of our own here";
    } else if (!port_free(8631) || !port_free(12903)) {
      ZEMBRIT_SKIP_WITHOUT_PEER() << "ports 8631/12903 are taken on this machine";
    }
    ASSERT_TRUE(cups_.ok()) << cups_.error();
    ASSERT_TRUE(cups_.add_ppd_queue("Office"));
  }
  fs::path config() const { return home_ / ".config" / "zembrit" / "Desktop" / "config"; }
  std::string log_text() const {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data() / "logs", ec)) log += read_file(entry.path());
    return log;
  }
  fs::path data() const { return home_ / ".config" / "zembrit" / "Desktop" / "data"; }

  bool private_network_ = false;
  zembrit::testing::PrivateCupsd cups_;
  zembrit::testing::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
};

// The program in a network namespace of this test's own (the scheduler is reached through its
// local socket), so the fixed ports and stand-in addresses never meet other tests.
class PrivateNetworkProgramTest : public ProgramTest {
 protected:
  PrivateNetworkProgramTest() { private_network_ = true; }

  // The program in silent job handling, signed in to the cloud service, whose name resolves to
  // 127.0.0.2 in the program's own mount namespace; it trusts the CA of `pki` (SSL_CERT_FILE).
  // Null when its settings cannot be written.
  std::unique_ptr<Program> start_signed_in(const zembrit::testing::TestPki& pki) {
    const fs::path hosts = tmp_.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.2 cloud.zembrit.com\n";
    Preferences preferences = Preferences::defaults();
    preferences.job_handling_mode = "silent";
    if (!app_state::save_preferences(preferences, config()) || !app_state::save_oauth_token(config(), "cloud-token"))
      return nullptr;
    return std::make_unique<Program>(
        home_, cups_.server(),
        Launch{.env = {{"SSL_CERT_FILE", pki.ca_cert.string()}}, .hosts = hosts, .no_system_bus = true});
  }
};

TEST_F(ProgramTest, ServesPrintsAndStaysTheOnlyInstance) {
  // Jobs from the API print at once in silent mode, applied before anything is served.
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  Program program(home_, cups_.server());
  ASSERT_TRUE(api_answers(program));

  const std::string listening = zembrit::testing::run_program({"ss", "-ltnH"}).out;
  EXPECT_NE(listening.find("0.0.0.0:8631"), std::string::npos) << listening;
  EXPECT_NE(listening.find("127.0.0.1:12903"), std::string::npos) << listening;

  // The machine's queue and the default preset are in the catalogue.
  const fs::path db = config() / "zembrit.db";
  EXPECT_NE(zembrit::testing::sqlite3_cli(db, "SELECT name FROM printers").out.find("Office"), std::string::npos);
  EXPECT_EQ(zembrit::testing::sqlite3_cli(db, "SELECT name FROM presets").out, "Default\n");
  EXPECT_NE(curl({"http://127.0.0.1:8631/api/printers"}).find("\"name\":\"Office\""), std::string::npos);

  // A job from the HTTP API reaches the printer.
  const std::string reply = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                  R"({"printer_name":"Office","document":{"url":"data:application/vnd.cups-raw,RAW-BYTES"}})",
                                  "http://127.0.0.1:8631/api/print"});
  auto jobs = cups_.wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error().message << "\nreply: " << reply << "\n" << log_text();

  // The example script is written once, as the program carries it.
  const std::string example = read_file(data() / "scripts" / "index.ts.example");
  EXPECT_EQ(example, read_file(zembrit::testing::source_dir() / "assets" / "index.ts.example"));

  // A second start finds the first and leaves at once.
  Program second(tmp_.path() / "home", cups_.server());
  EXPECT_EQ(second.wait_exit(60s), 0);
  EXPECT_NE(second.output().find("Port 12903 is already in use. Another instance is running."), std::string::npos)
      << second.output();

  EXPECT_EQ(program.stop(), 0);
  std::string log;
  for (const auto& entry : fs::directory_iterator(data() / "logs")) log += read_file(entry.path());
  EXPECT_NE(log.find("Application started successfully as the only instance"), std::string::npos);
  EXPECT_NE(log.find("Another instance is already running. Exiting..."), std::string::npos);
  EXPECT_EQ(log.find("Failed to start web server"), std::string::npos);
  // The new catalogue came with its default preset: the start says so where it makes sure of it,
  // once, before it serves; nothing of the catalogue's making is left beside it.
  const auto created = log.find("Created default print preset");
  EXPECT_NE(created, std::string::npos) << log;
  EXPECT_EQ(log.find("Created default print preset", created + 1), std::string::npos) << log;
  EXPECT_LT(log.find("Found 1 printers in database"), created) << log;
  EXPECT_LT(created, log.find("Starting IPP/AirPrint server")) << log;
  for (const auto& entry : fs::directory_iterator(config()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("zembrit.db.new")) << entry.path();
}

// Texts of 100,000 nested arrays or objects, from the HTTP API and from the cloud service, are
// refused one by one: the program, its cloud connection and its printing go on.
TEST_F(PrivateNetworkProgramTest, DeeplyNestedTextsAreRefusedAndTheNextJobsPrint) {
  if (const auto why = zembrit::testing::private_mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
  // The cloud service's name resolves to a test server in the program's own mount namespace, and
  // the program trusts that server's CA (SSL_CERT_FILE).
  const auto pki = zembrit::testing::make_test_pki(tmp_.path() / "pki", {"cloud.zembrit.com"});
  std::unique_ptr<zembrit::testing::CableServer> cable;
  try {
    cable = std::make_unique<zembrit::testing::CableServer>(zembrit::testing::CableServer::Options{
        .tls = true, .cert_chain = pki.server_cert, .private_key = pki.server_key, .address = "127.0.0.2", .port = 443});
  } catch (const std::exception& e) {
    ZEMBRIT_SKIP_WITHOUT_PEER() << "127.0.0.2:443 cannot be taken here: " << e.what();
  }
  const auto started = start_signed_in(pki);
  ASSERT_TRUE(started);
  Program& program = *started;
  ASSERT_TRUE(api_answers(program)) << log_text();

  std::string arrays = std::string(100'000, '[') + std::string(100'000, ']');
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100'000, '}');

  // HTTP: each refused with 400, nothing saved.
  for (const std::string* deep : {&arrays, &objects}) {
    const fs::path body = tmp_.path() / "deep.json";
    std::ofstream(body, std::ios::binary) << R"({"printer_name":"Office","document":{"url":"data:text/plain,x"},"junk":)"
                                          << *deep << "}";
    const auto reply = zembrit::testing::run_program(
        {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}", "-H", "Content-Type: application/json",
         "--data-binary", "@" + body.string(), "http://127.0.0.1:8631/api/print"});
    EXPECT_TRUE(reply.out.starts_with("Failed to parse the request body as JSON: recursion limit exceeded"))
        << reply.out.substr(0, 300);
    EXPECT_TRUE(reply.out.ends_with("\n400")) << reply.out.substr(0, 300);
  }

  // The cloud: the program connects with the stored token and subscribes.
  ASSERT_TRUE(cable->wait_for_connections(1, 30s)) << program.output() << log_text();
  EXPECT_EQ(cable->handshake(0).header("Authorization"), "Bearer cloud-token");
  ASSERT_TRUE(cable->wait_for_received(0, 1, 10s)) << log_text();
  const std::string channel = R"("identifier":"{\"channel\":\"CloudPrintChannel\"}")";
  cable->send_text("{" + channel + R"(,"message":{"action":"jobs","payload":)" + arrays + "}}");
  cable->send_text("{" + channel + R"(,"message":)" + objects + "}");
  // Cloud jobs name web addresses: the document comes from a small HTTP server.
  zembrit::testing::HttpServer documents([](const zembrit::testing::HttpRequestSeen&, zembrit::testing::HttpReplyWriter& out) {
    out.reply(200, "OK", {{"Content-Type", "application/vnd.cups-raw"}}, "CLOUD-BYTES");
  });
  cable->send_text("{" + channel + R"(,"message":{"action":"jobs","payload":[{"id":7,"title":"From the cloud",)"
                   R"("printer_name":"Office","document_url":")" + documents.url("/job7.prn") + R"("}]}})");
  // And an ordinary job through the API.
  curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
        R"({"printer_name":"Office","document":{"url":"data:application/vnd.cups-raw,API-BYTES"}})",
        "http://127.0.0.1:8631/api/print"});

  auto jobs = cups_.wait_for_jobs(2, 30s);
  ASSERT_TRUE(jobs) << jobs.error().message << "\n" << program.output() << log_text();
  std::vector<std::string> printed;
  for (const auto& job : *jobs) printed.push_back(job.data);
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, (std::vector<std::string>{"API-BYTES", "CLOUD-BYTES"}));
  EXPECT_FALSE(cable->ended(0)) << "the connection stayed up";
  EXPECT_EQ(cable->connection_count(), 1u);
  EXPECT_EQ(program.stop(), 0);
  const std::string log = log_text();
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = log.find("Error handling message: JSON nests deeper than 512 levels", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(refused, 2u) << log;
}

// The window shows "Connected" for the cloud events "Established" (it reads them in order, as
// the log shows them): the first line of the log that gives one while the channel's subscription
// is not confirmed (no confirmation since the last other event), or empty.
std::string connected_unconfirmed(const std::string& log) {
  bool confirmed = false;
  std::size_t line_number = 0;
  for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
    end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    ++line_number;
    if (line.find("Subscription confirmed for channel: CloudPrintChannel") != std::string_view::npos) confirmed = true;
    const auto event = line.find("Received event: CloudPrint(");
    if (event == std::string_view::npos) continue;
    if (line.substr(event).starts_with("Received event: CloudPrint(Established")) {
      if (!confirmed) return fmt::format("line {}: {}", line_number, line);
    } else {
      confirmed = false;
    }
  }
  return "";
}

// Rails' own Action Cable server (in puma, over TLS) rejects the subscription, restarts three
// times, then leaves the subscription unconfirmed: each time the program ends up subscribed and
// receives the jobs broadcast to the channel; it subscribes again until the server confirms, and
// says "Connected" only while its subscription is confirmed.
TEST_F(PrivateNetworkProgramTest, ARailsServersChannelIsConnectedOnlyOnceItConfirmsTheSubscription) {
  if (const auto why = zembrit::testing::private_mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
  if (const auto why = zembrit::testing::RailsCable::missing(); !why.empty()) ZEMBRIT_SKIP_WITHOUT_PEER() << why;
  const auto pki = zembrit::testing::make_test_pki(tmp_.path() / "pki", {"cloud.zembrit.com"});
  zembrit::testing::RailsCable rails(
      {.address = "127.0.0.2", .port = 443, .cert = pki.server_cert, .key = pki.server_key});
  rails.mode("reject");
  const auto started = start_signed_in(pki);
  ASSERT_TRUE(started);
  Program& program = *started;
  ASSERT_TRUE(api_answers(program)) << log_text();
  zembrit::testing::HttpServer documents(
      [](const zembrit::testing::HttpRequestSeen& request, zembrit::testing::HttpReplyWriter& out) {
        out.reply(200, "OK", {{"Content-Type", "application/vnd.cups-raw"}}, "CLOUD" + request.target);
      });
  std::size_t jobs = 0;
  // A job broadcast to the channel's subscribers reaches the queue.
  auto receives = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ++jobs;
    rails.broadcast(fmt::format(R"({{"action":"jobs","payload":[{{"id":{},"title":"Cloud {}","printer_name":"Office",)"
                                R"("document_url":"{}"}}]}})",
                                jobs, jobs, documents.url("/" + std::to_string(jobs))));
    auto printed = cups_.wait_for_jobs(jobs, 60s);
    ASSERT_TRUE(printed) << printed.error().message << "\n" << rails.seen() << log_text();
    EXPECT_EQ(printed->back().data, "CLOUD/" + std::to_string(jobs));
  };
  // The last cloud event the window was given begins with `state`.
  auto state_becomes = [&](std::string_view state) {
    const std::string line = "Received event: CloudPrint(" + std::string(state);
    return zembrit::testing::eventually([&] {
      const std::string log = log_text();
      const auto last = log.rfind("Received event: CloudPrint(");
      return last != std::string::npos && log.compare(last, line.size(), line) == 0;
    }, 60s, [] { std::this_thread::sleep_for(100ms); });
  };
  const std::string_view not_receiving = R"(Disconnected("Not receiving print jobs: )";

  // Rejected: not receiving, and subscribed again after a pause, until the server confirms.
  ASSERT_TRUE(rails.wait_for("rejected", 2, 120s)) << rails.seen() << log_text();
  EXPECT_TRUE(state_becomes(not_receiving)) << log_text();
  rails.mode("confirm");
  ASSERT_TRUE(rails.wait_for("confirmed", 1, 90s)) << rails.seen() << log_text();
  EXPECT_TRUE(state_becomes("Established")) << log_text();
  ASSERT_NO_FATAL_FAILURE(receives("confirmed after rejections"));

  // Three restarts: each new connection ends up subscribed and receiving.
  for (std::size_t restart = 1; restart <= 3; ++restart) {
    rails.restart();
    ASSERT_TRUE(rails.wait_for("confirmed", 1 + restart, 120s)) << rails.seen() << log_text();
    ASSERT_NO_FATAL_FAILURE(receives(fmt::format("restart {}", restart)));
  }

  // Left unconfirmed on a new connection: not receiving, and sent again until confirmed.
  rails.mode("ignore");
  rails.restart();
  ASSERT_TRUE(rails.wait_for("unconfirmed", 2, 120s)) << rails.seen() << log_text();
  EXPECT_TRUE(state_becomes(not_receiving)) << log_text();
  rails.mode("confirm");
  ASSERT_TRUE(rails.wait_for("confirmed", 5, 90s)) << rails.seen() << log_text();
  ASSERT_NO_FATAL_FAILURE(receives("confirmed after it was left unconfirmed"));
  EXPECT_TRUE(state_becomes("Established")) << log_text();
  EXPECT_EQ(connected_unconfirmed(log_text()), "") << log_text();
  EXPECT_EQ(rails.count("dropped "), 0u) << rails.seen();
  EXPECT_EQ(program.stop(), 0);
}

// A small web server on an address that is not the machine's own: /public.prn is a document,
// /redirect sends the client on to argv[3] and /redirect-own to argv[6], /slow answers once the
// file argv[4] exists (and writes argv[4] + ".seen" when asked). Its port goes to argv[5].
constexpr std::string_view kPeerWebServer = R"py(
import http.server, os, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path in ("/redirect", "/redirect-own"):
            self.send_response(302)
            self.send_header("Location", sys.argv[3] if self.path == "/redirect" else sys.argv[6])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/slow":
            open(sys.argv[4] + ".seen", "w").close()
            for _ in range(600):
                if os.path.exists(sys.argv[4]): break
                time.sleep(0.1)
            self.answer(b"SLOW-BYTES")
        else:
            self.answer(b"PUBLIC-BYTES")
server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
with open(sys.argv[5] + ".tmp", "w") as f: f.write(str(server.server_address[1]))
os.rename(sys.argv[5] + ".tmp", sys.argv[5])
server.serve_forever()
)py";

bool wait_for_file(const fs::path& path, std::chrono::seconds limit) {
  return zembrit::testing::eventually([&] { return fs::exists(path); }, limit);
}

// Another machine: a network namespace joined to this test's own by a veth pair, this side
// 10.231.0.1 and the peer 10.231.0.2, both named uniquely for the run. Removed when dropped.
class PeerNamespace {
 public:
  PeerNamespace() : name_(fmt::format("z44peer{}", ::getpid())), here_(fmt::format("z44h{}", ::getpid())) {
    const std::string peer_link = fmt::format("z44p{}", ::getpid());
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "link", "add", here_, "type", "veth", "peer", "name", peer_link, "netns", name_},
        {"ip", "addr", "add", "10.231.0.1/24", "dev", here_},
        {"ip", "link", "set", here_, "up"},
        {"ip", "netns", "exec", name_, "ip", "addr", "add", "10.231.0.2/24", "dev", peer_link},
        {"ip", "netns", "exec", name_, "ip", "link", "set", peer_link, "up"},
        {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      const auto done = zembrit::testing::run_program(step);
      if (done.exit_code != 0) {
        error_ = fmt::format("{}: {}", fmt::join(step, " "), done.err);
        return;
      }
    }
  }
  ~PeerNamespace() { zembrit::testing::run_program({"ip", "netns", "del", name_}); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // curl from the peer: the body, then a line with the HTTP status.
  std::string curl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", name_, "curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zembrit::testing::run_program(argv).out;
  }

 private:
  std::string name_;
  std::string here_;
  std::string error_;
};

TEST_F(PrivateNetworkProgramTest, AnotherMachineCannotHaveThisOneFetchItsOwnAddresses) {
  PeerNamespace peer;
  if (!peer.error().empty()) ZEMBRIT_SKIP_WITHOUT_PEER() << "no second network namespace here: " << peer.error();
  // A service that listens only on this machine's loopback.
  std::atomic<int> secret_requests{0};
  zembrit::testing::HttpServer secret([&](const zembrit::testing::HttpRequestSeen&, zembrit::testing::HttpReplyWriter& out) {
    ++secret_requests;
    out.reply(200, "OK", {{"Content-Type", "application/vnd.cups-raw"}}, "SECRET-BYTES");
  });
  const std::string secret_port = std::to_string(secret.port());
  // A web server on the other machine.
  const fs::path script = tmp_.path() / "web.py";
  std::ofstream(script) << kPeerWebServer;
  const fs::path release = tmp_.path() / "release";
  const fs::path port_file = tmp_.path() / "web.port";
  // Made before the fork: the child only makes system calls.
  const std::string secret_url = secret.url("/secret.prn");
  // The program's own API through this machine's network address.
  const std::string own_api = "http://10.231.0.1:8631/api/printers";
  const std::string peer_name = peer.name();
  const pid_t web = ::fork();
  if (web == 0) {
    ::execlp("ip", "ip", "netns", "exec", peer_name.c_str(), "python3", script.c_str(), "10.231.0.2", "0",
             secret_url.c_str(), release.c_str(), port_file.c_str(), own_api.c_str(), nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{web};
  // Python's start alone may take many seconds on a loaded machine.
  ASSERT_TRUE(wait_for_file(port_file, 90s)) << "the web server did not start";
  const std::string web_url = "http://10.231.0.2:" + read_file(port_file);

  const fs::path hosts = tmp_.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.231.0.2 rebind.example\n10.231.0.1 own.example\n";
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  Program program(home_, cups_.server(), {.hosts = hosts, .no_system_bus = true});
  ASSERT_TRUE(api_answers(program)) << log_text();

  auto submit = [&](const std::string& url) {
    return peer.curl({"-H", "Content-Type: application/json", "--data",
                      R"({"printer_name":"Office","document":{"url":")" + url + R"("}})",
                      "http://10.231.0.1:8631/api/print"});
  };
  const fs::path db = config() / "zembrit.db";
  auto job_id_of = [](const std::string& reply) -> std::string {
    const auto at = reply.find("\"id\":");
    if (at == std::string::npos) return "";
    return reply.substr(at + 5, reply.find(',', at) - at - 5);
  };
  // The job's status and error once it has ended.
  auto ended = [&](const std::string& id) -> std::string {
    std::string row;
    if (zembrit::testing::eventually(
            [&] {
              row = zembrit::testing::sqlite3_cli(
                        db, "SELECT status || '|' || coalesce(error, '') FROM print_jobs WHERE id = " + id)
                        .out;
              return row.starts_with("failed") || row.starts_with("completed");
            },
            60s, [] { std::this_thread::sleep_for(50ms); }))
      return row;
    return "still running";
  };

  // Named outright (a loopback, unspecified or link-local address, or a name that resolves to one).
  for (const std::string& url : {"http://127.0.0.1:" + secret_port + "/secret.prn",
                                 "http://localhost:" + secret_port + "/secret.prn",
                                 "http://0.0.0.0:" + secret_port + "/secret.prn",
                                 "http://[::1]:" + secret_port + "/secret.prn",
                                 std::string("http://169.254.169.254/latest/meta-data"),
                                 // This machine's address on the network, and a name for it.
                                 own_api, std::string("http://own.example:8631/api/printers"),
                                 std::string("http://[::ffff:10.231.0.1]:8631/api/printers")}) {
    EXPECT_EQ(submit(url), "Documents sent from another machine may not come from this machine or a link-local "
                           "address\n403")
        << url;
  }
  EXPECT_EQ(zembrit::testing::sqlite3_cli(db, "SELECT count(*) FROM print_jobs").out, "0\n");

  // A public document prints.
  const std::string printed = submit(web_url + "/public.prn");
  ASSERT_TRUE(printed.ends_with("\n200")) << printed;
  EXPECT_TRUE(ended(job_id_of(printed)).starts_with("completed|")) << log_text();
  auto jobs = cups_.wait_for_jobs(1, 30s);
  ASSERT_TRUE(jobs) << jobs.error().message << "\n" << log_text();
  EXPECT_EQ(jobs->at(0).data, "PUBLIC-BYTES");

  // A public address that redirects to the loopback service: refused at the connect.
  const std::string redirected = submit(web_url + "/redirect");
  ASSERT_TRUE(redirected.ends_with("\n200")) << redirected;
  const std::string redirect_end = ended(job_id_of(redirected));
  EXPECT_TRUE(redirect_end.starts_with("failed|")) << redirect_end;
  EXPECT_NE(redirect_end.find("the address 127.0.0.1 is this machine's own or link-local"), std::string::npos)
      << redirect_end;

  // ... and one that redirects to this machine's network address.
  const std::string redirected_own = submit(web_url + "/redirect-own");
  ASSERT_TRUE(redirected_own.ends_with("\n200")) << redirected_own;
  const std::string redirect_own_end = ended(job_id_of(redirected_own));
  EXPECT_TRUE(redirect_own_end.starts_with("failed|")) << redirect_own_end;
  EXPECT_NE(redirect_own_end.find("the address 10.231.0.1 is this machine's own or link-local"), std::string::npos)
      << redirect_own_end;

  // A name that resolves to a public address when the job is sent and to the loopback when it is
  // fetched: a slow job holds the queue while the name changes.
  const std::string slow = submit(web_url + "/slow");
  ASSERT_TRUE(slow.ends_with("\n200")) << slow;
  ASSERT_TRUE(wait_for_file(release.string() + ".seen", 30s)) << log_text();
  const std::string rebound = submit("http://rebind.example:" + secret_port + "/secret.prn");
  ASSERT_TRUE(rebound.ends_with("\n200")) << rebound;
  std::ofstream(hosts) << "127.0.0.1 localhost rebind.example\n";
  std::ofstream(release) << "go";
  EXPECT_TRUE(ended(job_id_of(slow)).starts_with("completed|")) << log_text();
  const std::string rebound_end = ended(job_id_of(rebound));
  EXPECT_TRUE(rebound_end.starts_with("failed|")) << rebound_end;
  EXPECT_NE(rebound_end.find("the address 127.0.0.1 is this machine's own or link-local"), std::string::npos)
      << rebound_end;

  EXPECT_EQ(secret_requests.load(), 0) << "the loopback service was reached";
  // This machine's own clients still have it fetched.
  const std::string own = curl({"-H", "Content-Type: application/json", "--data",
                                R"({"printer_name":"Office","document":{"url":")" + secret_url + R"("}})",
                                "http://127.0.0.1:8631/api/print"});
  EXPECT_TRUE(ended(job_id_of(own + "\n")).starts_with("completed|")) << own << log_text();
  EXPECT_EQ(secret_requests.load(), 1);
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(PrivateNetworkProgramTest, AnotherMachinesJobsWaitForTheUserAndWebPagesNameNoLocalFiles) {
  PeerNamespace peer;
  if (!peer.error().empty()) ZEMBRIT_SKIP_WITHOUT_PEER() << "no second network namespace here: " << peer.error();
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "confirm";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  Program program(home_, cups_.server(), {.no_system_bus = true});
  ASSERT_TRUE(api_answers(program)) << log_text();
  const fs::path db = config() / "zembrit.db";
  const fs::path local = tmp_.path() / "private.txt";
  std::ofstream(local) << "PRIVATE-BYTES";

  // From another machine, a job waits for the user's confirmation whatever status it names.
  for (const std::string status : {"queued", "completed", "processing"}) {
    const std::string reply = peer.curl({"-H", "Content-Type: application/json", "--data",
                                         R"({"printer_name":"Office","status":")" + status +
                                             R"(","document":{"url":"data:application/vnd.cups-raw,PEER-BYTES"}})",
                                         "http://10.231.0.1:8631/api/print"});
    EXPECT_TRUE(reply.ends_with("\n200")) << reply;
    EXPECT_NE(reply.find(R"("status":"pending")"), std::string::npos) << status << ": " << reply;
  }
  EXPECT_EQ(zembrit::testing::sqlite3_cli(db, "SELECT status FROM print_jobs").out, "pending\npending\npending\n");

  // A web page, through the user's browser on this machine, may not name a local file.
  for (const std::string& url : {"file://" + local.string(), local.string()}) {
    const auto reply = zembrit::testing::run_program(
        {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}", "-H", "Content-Type: application/json", "-H",
         "Origin: https://evil.example", "--data", R"({"printer_name":"Office","document":{"url":")" + url + R"("}})",
         "http://127.0.0.1:8631/api/print"});
    EXPECT_EQ(reply.out, "Documents sent from a web page must be http, https or data URLs\n403") << url;
  }
  EXPECT_EQ(zembrit::testing::sqlite3_cli(db, "SELECT count(*) FROM print_jobs").out, "3\n");

  // This machine's own clients keep what the API defines: "queued" prints at once, and a local
  // file may be named.
  const std::string own = curl({"-H", "Content-Type: application/json", "--data",
                                R"({"printer_name":"Office","status":"queued","document":{"url":"file://)" + local.string() +
                                    R"("}})",
                                "http://127.0.0.1:8631/api/print"});
  EXPECT_NE(own.find(R"("status":"queued")"), std::string::npos) << own;
  auto jobs = cups_.wait_for_jobs(1, 30s);
  EXPECT_TRUE(jobs) << jobs.error().message << "\n" << log_text();
  EXPECT_EQ(program.stop(), 0);
}

// One IPP request to the shared printer "Office" over curl, from a web page (Origin, text/plain)
// or from this machine's own client: the reply's body and its HTTP status.
std::pair<std::string, int> ipp_post(const fs::path& dir, const ipp::Message& request, bool web_page) {
  const fs::path body = dir / "request.ipp", answer = dir / "answer.ipp";
  const auto encoded = ipp::encode(request);
  EXPECT_TRUE(encoded);
  if (!encoded) return {};
  std::ofstream(body, std::ios::binary).write(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-o", answer.string(), "-w", "%{http_code}"};
  if (web_page)
    argv.insert(argv.end(), {"-H", "Content-Type: text/plain", "-H", "Origin: https://evil.example"});
  else
    argv.insert(argv.end(), {"-H", "Content-Type: application/ipp"});
  argv.insert(argv.end(), {"--data-binary", "@" + body.string(), "http://127.0.0.1:8631/printers/Office"});
  const auto run = zembrit::testing::run_program(argv);
  EXPECT_EQ(run.exit_code, 0);
  return {read_file(answer), std::atoi(run.out.c_str())};
}

// A web page in the user's browser (Origin, from 127.0.0.1) is served as another machine is: it
// cannot have the program fetch this machine's own services; its IPP requests are refused
// (IPP clients send no Origin), while this machine's own client sees its jobs in full.
TEST_F(PrivateNetworkProgramTest, AWebPageIsServedAsAnotherMachine) {
  // Hiding the system bus takes a mount namespace of the program's own.
  if (const auto why = zembrit::testing::private_mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
  std::atomic<int> secret_requests{0};
  zembrit::testing::HttpServer secret([&](const zembrit::testing::HttpRequestSeen&, zembrit::testing::HttpReplyWriter& out) {
    ++secret_requests;
    out.reply(200, "OK", {{"Content-Type", "application/vnd.cups-raw"}}, "SECRET-BYTES");
  });
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  // The scheduler serves nothing to the network, so nor does a new installation: the user shares
  // Office (its IPP service) first.
  {
    Program first(home_, cups_.server(), {.no_system_bus = true});
    ASSERT_TRUE(api_answers(first)) << log_text();
    ASSERT_EQ(first.stop(), 0) << log_text();
  }
  ASSERT_EQ(zembrit::testing::sqlite3_cli(config() / "zembrit.db", "UPDATE printers SET shared = 1 WHERE name = 'Office'").exit_code, 0);
  Program program(home_, cups_.server(), {.no_system_bus = true});
  ASSERT_TRUE(api_answers(program)) << log_text();
  auto print = [](const std::string& name, const std::string& url, bool web_page) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}", "-H",
                                     "Content-Type: application/json"};
    if (web_page) argv.insert(argv.end(), {"-H", "Origin: https://evil.example"});
    argv.insert(argv.end(), {"--data", R"({"name":")" + name + R"(","printer_name":"Office","document":{"url":")" + url + R"("}})",
                             "http://127.0.0.1:8631/api/print"});
    return zembrit::testing::run_program(argv).out;
  };
  // This machine's address on a network: a veth pair of this namespace's own.
  bool lan = true;
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"ip", "link", "add", "zlan", "type", "veth", "peer", "name", "zlan2"},
        {"ip", "addr", "add", "10.231.1.1/24", "dev", "zlan"}, {"ip", "link", "set", "zlan", "up"},
        {"ip", "link", "set", "zlan2", "up"}})
    lan = lan && zembrit::testing::run_program(step).exit_code == 0;
  std::vector<std::string> refused = {"http://127.0.0.1:9/x", secret.url("/secret.prn")};
  if (lan) refused.push_back("http://10.231.1.1:8631/api/printers");
  for (const std::string& url : refused) {
    EXPECT_EQ(print("w", url, true), "Documents sent from a web page may not come from this machine or a link-local address\n403")
        << url;
  }
  // The user's own job, which fails with an error that names a port of this machine.
  EXPECT_TRUE(print("Payroll March", "http://127.0.0.1:9/own", false).ends_with("\n200"));
  const fs::path db = config() / "zembrit.db";
  ASSERT_TRUE(zembrit::testing::eventually(
      [&] { return zembrit::testing::sqlite3_cli(db, "SELECT status FROM print_jobs").out == "failed\n"; }, 60s,
      [] { std::this_thread::sleep_for(50ms); }))
      << log_text();
  EXPECT_EQ(secret_requests.load(), 0) << "the loopback service was reached";

  ipp::Message get_jobs = ipp::Message::request(ipp::op::get_jobs, 3);
  get_jobs.add_group(ipp::group_tag::operation)
      .set("attributes-charset", ipp::Value::charset("utf-8"))
      .set("attributes-natural-language", ipp::Value::natural_language("en"))
      .set("printer-uri", ipp::Value::uri("ipp://127.0.0.1:8631/printers/Office"))
      .set("which-jobs", ipp::Value::keyword("all"))
      .set("requested-attributes",
           std::vector<ipp::Value>{ipp::Value::keyword("job-state"), ipp::Value::keyword("job-name"),
                                   ipp::Value::keyword("job-state-message")});
  EXPECT_EQ(ipp_post(tmp_.path(), get_jobs, true),
            std::make_pair(std::string("IPP requests from web pages are not accepted"), 403));
  const auto [bytes, status] = ipp_post(tmp_.path(), get_jobs, false);
  EXPECT_EQ(status, 200);
  auto decoded = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->code, ipp::status::successful_ok);
  const ipp::Group* job = decoded->group(ipp::group_tag::job);
  ASSERT_NE(job, nullptr) << log_text();
  EXPECT_NE(job->find("job-state"), nullptr);
  EXPECT_NE(job->find("job-name"), nullptr);
  ASSERT_NE(job->find("job-state-message"), nullptr);
  EXPECT_NE(job->find("job-state-message")->value().as_string()->find("127.0.0.1 port 9"), std::string::npos);
  EXPECT_EQ(program.stop(), 0);
}

// The parts of a URL that may hold a secret (user info, path parameters, query, fragment) go to the
// document's server and into no line of the log at its default level: not the job's, the
// document's, its blob's, the fetch's, nor the request span's target.
TEST_F(PrivateNetworkProgramTest, TheSecretPartsOfUrlsStayOutOfTheLog) {
  if (const auto why = zembrit::testing::private_mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
  zembrit::testing::HttpServer documents([](const zembrit::testing::HttpRequestSeen&, zembrit::testing::HttpReplyWriter& out) {
    out.reply(200, "OK", {{"Content-Type", "application/vnd.cups-raw"}}, "DOC-BYTES");
  });
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  Program program(home_, cups_.server(), {.no_system_bus = true});
  ASSERT_TRUE(api_answers(program)) << log_text();
  const std::string server = documents.url("/").substr(std::string_view("http://").size());  // "127.0.0.1:port/"
  for (const std::string& url : {"http://user:PWSECRET@" + server + "doc.prn?sig=QSECRET#FSECRET",
                                 "http://" + server + "app;jsessionid=JSECRET/doc2.prn;jsessionid=JSECRET"}) {
    const std::string reply = curl({"-H", "Content-Type: application/json", "--data",
                                    R"({"printer_name":"Office","document":{"url":")" + url + R"("}})",
                                    "http://127.0.0.1:8631/api/print"});
    EXPECT_NE(reply.find(R"("status":"queued")"), std::string::npos) << reply;
  }
  EXPECT_NE(curl({"http://127.0.0.1:8631/api/printers?token=TSECRET"}).find("\"printers\""), std::string::npos);
  auto jobs = cups_.wait_for_jobs(2, 60s);
  ASSERT_TRUE(jobs) << jobs.error().message << "\n" << log_text();
  for (const auto& job : *jobs) EXPECT_EQ(job.data, "DOC-BYTES");
  // The secrets were used where they belong.
  const auto seen = documents.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> targets = {seen[0].target, seen[1].target};
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/app;jsessionid=JSECRET/doc2.prn;jsessionid=JSECRET", "/doc.prn?sig=QSECRET"}));
  const bool sent_password = seen[0].header("Authorization") == "Basic dXNlcjpQV1NFQ1JFVA==" ||
                             seen[1].header("Authorization") == "Basic dXNlcjpQV1NFQ1JFVA==";
  EXPECT_TRUE(sent_password);
  EXPECT_EQ(program.stop(), 0);

  const std::string log = log_text();
  // The lines that name the documents are there, without the secrets.
  for (const std::string line : {"Blob file: ", "Attempting to load local file from path: ", "Loading document from URL: ",
                                 "request{method=GET uri=/api/printers version=HTTP/1.1}"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  std::string lower = log;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string secret : {"pwsecret", "qsecret", "fsecret", "jsecret", "tsecret"}) {
    std::string lines;
    for (std::size_t at = lower.find(secret); at != std::string::npos; at = lower.find(secret, at + 1)) {
      const std::size_t begin = lower.rfind('\n', at) + 1;
      lines += log.substr(begin, log.find('\n', at) - begin).substr(0, 300) + "\n";
    }
    EXPECT_TRUE(lines.empty()) << secret << " in:\n" << lines;
  }
}

// Deep links reach the program every way the system hands them over: a program started with one
// (none running yet) handles it; the command line of a second start, `gio open` and `xdg-open`
// with and without a desktop environment hand theirs to the running one. Each arrives at the
// sign-in check (no sign-in is pending here, so it is refused there), and no token is logged.
TEST_F(PrivateNetworkProgramTest, DeepLinksReachTheProgramHoweverTheSystemHandsThemOver) {
  const auto link = [](std::string_view path) { return fmt::format("zembrit://oauth/{}?token=SECRET-{}&state=s", path, path); };
  // "Received URLs: [...]" names the link without its query.
  const auto arrived = [&](const std::string& url) {
    const std::string shown = "\"" + url.substr(0, url.find('?')) + "\"]";
    return zembrit::testing::eventually([&] { return log_text().find(shown) != std::string::npos; },
                                        60s, [] { std::this_thread::sleep_for(100ms); });
  };
  Program program(home_, cups_.server(), {.args = {link("cold")}});
  ASSERT_TRUE(api_answers(program));
  ASSERT_TRUE(arrived(link("cold"))) << log_text();
  // The link reached the sign-in check, which refuses it: no sign-in is pending.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return log_text().find("Failed to handle OAuth callback") != std::string::npos; },
                                           30s, [] { std::this_thread::sleep_for(100ms); }));
  const std::string desktop = read_file(home_ / ".local/share/applications/zembrit-url-handler.desktop");
  EXPECT_NE(desktop.find("Exec=" + (fs::path(std::getenv("ZEMBRIT_BUILD_DIR")) / "bin" / "zembrit").string() + " %u\n"),
            std::string::npos) << desktop;

  struct Way {
    std::string path;
    std::string tool;  // empty: the program itself
    std::vector<std::pair<std::string, std::string>> env;
  };
  // xdg-open's own mode for a display without a desktop environment (without a display it offers
  // links to text browsers only); the display is never opened.
  const std::vector<std::pair<std::string, std::string>> no_desktop = {
      {"DISPLAY", ":99"}, {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", ""}, {"KDE_FULL_SESSION", ""}, {"GNOME_DESKTOP_SESSION_ID", ""}};
  std::vector<Way> ways = {{"cli", "", {}}, {"CLI-UPPER", "", {}}};
  for (const char* tool : {"gio", "xdg-open"}) {
    const std::string found = zembrit::testing::run_program({"sh", "-c", std::string("command -v ") + tool}).out;
    if (found.empty()) {
      ADD_FAILURE() << tool << " is not installed (scripts/setup-deps.sh installs it)";
      continue;
    }
    const std::string at = found.substr(0, found.find('\n'));
    if (std::string_view(tool) == "gio") ways.push_back({"gio", at, {}});
    else {
      ways.push_back({"xdg-generic", at, no_desktop});
      ways.push_back({"xdg-gnome", at, {{"XDG_CURRENT_DESKTOP", "GNOME"}}});
    }
  }
  for (const Way& way : ways) {
    SCOPED_TRACE(way.path);
    std::string url = link(way.path);
    if (way.path == "CLI-UPPER") url = "ZEMBRIT://oauth/CLI-UPPER?token=SECRET-UPPER&state=s";
    Launch launch{.env = way.env, .program = way.tool, .args = {url}, .output_name = way.path + ".txt"};
    if (way.path == "gio") launch.args = {"open", url};
    Program handing(home_, cups_.server(), launch);
    EXPECT_EQ(handing.wait_exit(90s), 0) << handing.output();
    EXPECT_EQ(handing.output().find("error:"), std::string::npos) << handing.output();
    EXPECT_TRUE(arrived(url)) << handing.output() << "\n" << log_text();
  }
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.stop(), 0);
  const std::string log = log_text();
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
}

// Quit lets the shared printers' monitors withdraw their announcements (bounded), so their quit
// lines reach the log.
TEST_F(PrivateNetworkProgramTest, QuitWaitsForTheSharedPrintersWithdrawals) {
  // Hiding the system bus takes a mount namespace of the program's own.
  if (const auto why = zembrit::testing::private_mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
  {
    Program first(home_, cups_.server(), {.no_system_bus = true});
    ASSERT_TRUE(api_answers(first)) << log_text();
    ASSERT_EQ(first.stop(), 0) << log_text();
  }
  const fs::path db = config() / "zembrit.db";
  ASSERT_EQ(zembrit::testing::sqlite3_cli(db, "UPDATE printers SET shared = 1 WHERE name = 'Office'").exit_code, 0);
  Program program(home_, cups_.server(), {.no_system_bus = true});
  ASSERT_TRUE(api_answers(program)) << log_text();
  EXPECT_EQ(program.stop(), 0) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("Starting printer state monitor for Office"), std::string::npos) << log;
  EXPECT_NE(log.find("Received quit signal for printer Office"), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully unregistered printer Office"), std::string::npos) << log;
}

// A launcher that cannot set the program up (here: no hosts file to put in place) is reported at
// once, with its exit status and the step that failed, instead of as a program that never answers.
TEST_F(PrivateNetworkProgramTest, AFailingLauncherIsReportedWithItsStatusAndOutput) {
  Program program(home_, cups_.server(), {.hosts = tmp_.path() / "no-such-hosts-file"});
  const auto answered = api_answers(program);
  ASSERT_FALSE(answered);
  const std::string message = answered.message();
  EXPECT_NE(message.find("the program ended with status 126 before it answered"), std::string::npos) << message;
  EXPECT_NE(message.find("test launcher: "), std::string::npos) << message;
  EXPECT_NE(message.find(" failed: "), std::string::npos) << message;
}

TEST_F(ProgramTest, TakenServicePortEndsTheProgramWithStatusOne) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8631);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  Program program(home_, cups_.server());
  EXPECT_EQ(program.wait_exit(30s), 1) << program.output();
  ::close(blocker);
  std::string log;
  for (const auto& entry : fs::directory_iterator(data() / "logs")) log += read_file(entry.path());
  EXPECT_NE(log.find("Failed to start web server: "), std::string::npos) << log;
}

// ---- jobs across a stopped program ----

// An IPP Print-Job request for the program's printer `printer`, with `payload` as its document.
std::string ipp_print_job(const std::string& printer, std::string_view payload, std::uint32_t request_id) {
  std::string m;
  auto u16 = [&m](std::size_t v) {
    m += static_cast<char>((v >> 8) & 0xff);
    m += static_cast<char>(v & 0xff);
  };
  auto attribute = [&](char tag, std::string_view name, std::string_view value) {
    m += tag;
    u16(name.size());
    m += name;
    u16(value.size());
    m += value;
  };
  m += '\x02';
  m += '\x00';
  u16(0x0002);
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((request_id >> shift) & 0xff);
  m += '\x01';
  attribute('\x47', "attributes-charset", "utf-8");
  attribute('\x48', "attributes-natural-language", "en");
  attribute('\x45', "printer-uri", "ipp://127.0.0.1:8631/printers/" + printer);
  m += '\x03';
  m += payload;
  return m;
}

// The "job-id" of a successful IPP answer; 0 when there is none.
std::int64_t ipp_job_id(const std::string& answer) {
  if (answer.size() < 8 || answer[2] != 0 || answer[3] != 0) return 0;
  const std::string name = "job-id";
  const auto at = answer.find(name);
  if (at == std::string::npos || at + name.size() + 6 > answer.size()) return 0;
  const auto* v = reinterpret_cast<const unsigned char*>(answer.data() + at + name.size() + 2);
  return (std::int64_t{v[0]} << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
}

std::int64_t api_job_id(const std::string& reply) {
  const auto at = reply.find("\"id\":");
  return at == std::string::npos ? 0 : std::atoll(reply.c_str() + at + 5);
}

// A hook that lets the first three jobs through and holds the fourth in its "started" hook until
// the test opens its gate (a file named for its place, or "all"), so that a stop finds jobs done,
// one job in its hooks and jobs waiting. The hold is bounded (60 s).
std::string holding_script(const fs::path& gates) {
  return fmt::format(R"(
const fs = process.getBuiltinModule("fs");
const open = (name: string) => fs.existsSync("{}/" + name);
let seen = 0;
export default {{
  async started(job: any) {{
    const n = ++seen;
    if (n <= 3) return;
    zembrit.info(`holding print job ${{job.id}} as job number ${{n}}`);
    for (let i = 0; i < 1200 && !open(String(n)) && !open("all"); ++i) await new Promise((done) => setTimeout(done, 50));
  }},
}};
)",
                     gates.string());
}

constexpr std::string_view kInterrupted = "Interrupted: the program stopped while this job was printing";

class StoppedProgramTest : public ProgramTest, public ::testing::WithParamInterface<int> {
 protected:
  fs::path db() const { return config() / "zembrit.db"; }
  std::string sql(const std::string& statement) const {
    auto r = zembrit::testing::sqlite3_cli(db(), statement);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

// Every job the program accepted over HTTP and IPP ends completed or failed after the program is
// stopped (killed, or told to end) while printing and started again; none is printed twice.
TEST_P(StoppedProgramTest, EveryAcceptedJobEndsCompletedOrFailedAndPrintsAtMostOnce) {
  const int signal = GetParam();
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  fs::create_directories(data() / "scripts");
  const fs::path gates = tmp_.path() / "gates";
  fs::create_directories(gates);
  {
    std::ofstream script(data() / "scripts" / "index.ts");
    script << holding_script(gates);
  }
  auto wait_for_log = [&](const std::string& text) {
    return zembrit::testing::eventually([&] { return log_text().find(text) != std::string::npos; }, 60s,
                                        [] { std::this_thread::sleep_for(20ms); });
  };
  // A first run saves the machine's printer; it is shared for IPP before the second.
  {
    Program first(home_, cups_.server());
    ASSERT_TRUE(api_answers(first));
    ASSERT_EQ(first.stop(), 0);
  }
  sql("UPDATE printers SET shared = 1 WHERE name = 'Office';");

  std::map<std::int64_t, std::string> accepted;  // job id -> the document's marker
  {
    Program program(home_, cups_.server());
    ASSERT_TRUE(api_answers(program));
    for (int i = 0; i < 18; ++i) {
      const std::string marker = fmt::format("JOB-{:02}.", i);
      std::int64_t id = 0;
      if (i % 3 == 2) {
        const fs::path request = tmp_.path() / fmt::format("ipp-{}.bin", i);
        {
          std::ofstream out(request, std::ios::binary);
          out << ipp_print_job("Office", marker, static_cast<std::uint32_t>(i + 1));
        }
        id = ipp_job_id(curl({"-H", "Content-Type: application/ipp", "--data-binary", "@" + request.string(),
                              "http://127.0.0.1:8631/printers/Office"}));
      } else {
        id = api_job_id(curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                              R"({"printer_name":"Office","document":{"url":"data:application/vnd.cups-raw,)" + marker +
                                  R"("}})",
                              "http://127.0.0.1:8631/api/print"}));
      }
      ASSERT_GT(id, 0) << "job " << i << " was not accepted\n" << log_text();
      accepted[id] = marker;
    }
    // Stopped while the fourth job is in its hooks: three are done, the rest wait.
    ASSERT_TRUE(cups_.wait_for_jobs(3, 30s)) << log_text();
    ASSERT_TRUE(wait_for_log("as job number 4")) << log_text();
    if (signal == SIGKILL) {
      program.kill_now();
      // Cut off before its document went to the spooler: still queued, not "processing".
      EXPECT_EQ(sql("SELECT DISTINCT status FROM print_jobs ORDER BY status;"), "completed\nqueued\n");
    } else {
      ::kill(program.pid(), signal);
      ASSERT_TRUE(wait_for_log("Received termination signal, quitting")) << log_text();
      // Quit lets the job in its hooks finish.
      std::ofstream(gates / "4").put('\n');
      EXPECT_EQ(program.wait_exit(60s), 0) << log_text();
      ASSERT_TRUE(cups_.wait_for_jobs(4, 30s)) << log_text();
      // The job that was printing was let finish; every other one still waits as accepted.
      const std::string states = sql("SELECT DISTINCT status FROM print_jobs ORDER BY status;");
      EXPECT_EQ(states, "completed\nqueued\n") << log_text();
    }
  }
  std::ofstream(gates / "all").put('\n');

  Program again(home_, cups_.server());
  ASSERT_TRUE(api_answers(again));
  std::string open_jobs;
  (void)zembrit::testing::eventually(
      [&] {
        open_jobs = sql("SELECT count(*) FROM print_jobs WHERE status NOT IN ('completed', 'failed');");
        return open_jobs == "0\n";
      },
      90s, [] { std::this_thread::sleep_for(200ms); });
  ASSERT_EQ(open_jobs, "0\n") << sql("SELECT id, status FROM print_jobs;") << log_text();
  ASSERT_TRUE(cups_.wait_until_idle(30s));

  const std::vector<zembrit::testing::CapturedJob> printed = cups_.captured();
  int failed = 0;
  for (const auto& [id, marker] : accepted) {
    const std::string row = sql(fmt::format("SELECT status, error FROM print_jobs WHERE id = {};", id));
    const auto copies = std::count_if(printed.begin(), printed.end(), [&](const auto& job) {
      return job.data.find(marker) != std::string::npos;
    });
    if (row == "completed|\n") {
      EXPECT_EQ(copies, 1) << marker;
    } else {
      // Cut off while printing: failed, printed once at most.
      EXPECT_EQ(row, fmt::format("failed|{}\n", kInterrupted)) << marker;
      EXPECT_LE(copies, 1) << marker;
      ++failed;
    }
  }
  // The one job cut off was in its hooks: it ran again and printed.
  EXPECT_EQ(failed, 0);
  // Nothing else reached the printer.
  for (const auto& job : printed) {
    EXPECT_TRUE(std::any_of(accepted.begin(), accepted.end(),
                            [&](const auto& entry) { return job.data.find(entry.second) != std::string::npos; }))
        << job.data << " (" << job.title << ", " << job.content_type << ")\n" << sql("SELECT id, status, document_url FROM print_jobs;");
  }
  EXPECT_NE(log_text().find("Print jobs left by the last run: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedProgramTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Terminated");
                         });

// A clean quit moves the catalogue's write-ahead log into its file: a copy of zembrit.db alone
// holds every job.
TEST_F(ProgramTest, AfterACleanQuitTheCatalogueFileAloneHoldsEveryJob) {
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  const fs::path db = config() / "zembrit.db";
  {
    Program program(home_, cups_.server());
    ASSERT_TRUE(api_answers(program));
    for (int i = 0; i < 5; ++i) {
      const std::string reply = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                      fmt::format(R"({{"printer_name":"Office","document":{{"url":"data:application/vnd.cups-raw,WAL-{}"}}}})", i),
                                      "http://127.0.0.1:8631/api/print"});
      ASSERT_GT(api_job_id(reply), 0) << reply;
    }
    ASSERT_TRUE(cups_.wait_for_jobs(5, 30s));
    (void)zembrit::testing::eventually(
        [&] { return zembrit::testing::sqlite3_cli(db, "SELECT count(*) FROM print_jobs WHERE status = 'completed';").out == "5\n"; });
    ASSERT_EQ(program.stop(), 0) << log_text();
  }
  std::error_code ec;
  const auto wal = fs::file_size(db.string() + "-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal << " bytes left in the log";
  const fs::path copy = tmp_.path() / "backup" / "zembrit.db";
  fs::create_directories(copy.parent_path());
  fs::copy_file(db, copy);
  EXPECT_EQ(zembrit::testing::sqlite3_cli(copy, "SELECT count(*) FROM print_jobs WHERE status = 'completed';").out, "5\n");
}

// A printed job whose outcome the catalogue cannot take (another program holds it) when Quit
// comes: Quit keeps the outcome beside the catalogue, and the next start writes it before it
// looks for jobs cut off while printing.
TEST_F(ProgramTest, AnOutcomeThatCannotBeWrittenAtQuitIsWrittenAtTheNextStart) {
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  const fs::path db = config() / "zembrit.db";
  const fs::path gate = tmp_.path() / "gate";
  fs::create_directories(data() / "scripts");
  std::ofstream(data() / "scripts" / "index.ts") << fmt::format(R"(
const fs = process.getBuiltinModule("fs");
export default {{
  async prepare(job: any) {{
    zembrit.info(`holding print job ${{job.id}}`);
    for (let i = 0; i < 1200 && !fs.existsSync("{}"); ++i) await new Promise((done) => setTimeout(done, 50));
  }},
}};
)",
                                                                  gate.string());
  std::int64_t id = 0;
  {
    Program program(home_, cups_.server());
    ASSERT_TRUE(api_answers(program));
    const std::string reply = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                    R"({"printer_name":"Office","document":{"url":"data:application/vnd.cups-raw,LOCKED-OUT"}})",
                                    "http://127.0.0.1:8631/api/print"});
    id = api_job_id(reply);
    ASSERT_GT(id, 0) << reply;
    // Locked while the job is held in its hooks: what it records after printing meets the lock.
    (void)zembrit::testing::eventually(
        [&] { return log_text().find(fmt::format("holding print job {}", id)) != std::string::npos; }, 60s);
    auto other = std::make_unique<zembrit::testing::SqliteSession>(db);
    ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
    std::ofstream(gate).put('\n');
    ASSERT_TRUE(cups_.wait_for_jobs(1, 60s)) << log_text();
    const std::string retry = fmt::format("Failed to record print job {} as completed: database is locked; trying again", id);
    (void)zembrit::testing::eventually([&] { return log_text().find(retry) != std::string::npos; }, 60s);
    ASSERT_NE(log_text().find(retry), std::string::npos) << log_text();
    EXPECT_EQ(program.signal_and_wait(SIGTERM, 30s), 0) << log_text();
    EXPECT_NE(log_text().find("1 print job outcomes could not be written to the database; kept in " + db.string() +
                              "-outcomes for the next start"),
              std::string::npos)
        << log_text();
  }
  EXPECT_TRUE(fs::exists(db.string() + "-outcomes"));
  {
    Program again(home_, cups_.server());
    ASSERT_TRUE(api_answers(again));
    EXPECT_EQ(zembrit::testing::sqlite3_cli(db, fmt::format("SELECT status, ifnull(error, '') FROM print_jobs WHERE id = {};", id)).out,
              "completed|\n");
    EXPECT_NE(log_text().find("Print job outcomes kept by the last run: 1 written, 0 still kept"), std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("Print jobs left by the last run: 0 queued again, 0 interrupted and marked failed"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(fs::exists(db.string() + "-outcomes"));
    EXPECT_EQ(again.stop(), 0);
  }
  EXPECT_EQ(cups_.captured().size(), 1u);
}

// A job sent while another program holds the catalogue is refused with why and when to try
// again; nothing of it is kept or printed, and the next job prints once the file is free.
TEST_F(PrivateNetworkProgramTest, AJobSentWhileAnotherProgramHoldsTheCatalogueIsRefusedWithWhy) {
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  const fs::path db = config() / "zembrit.db";
  Program program(home_, cups_.server());
  ASSERT_TRUE(api_answers(program));
  const std::vector<std::string> post = {"-D", "-", "-X", "POST", "-H", "Content-Type: application/json", "--data"};
  auto with_body = [&](const std::string& body) {
    std::vector<std::string> args = post;
    args.push_back(body);
    args.push_back("http://127.0.0.1:8631/api/print");
    return args;
  };

  auto other = std::make_unique<zembrit::testing::SqliteSession>(db);
  ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
  const std::string refused =
      curl(with_body(R"({"printer_name":"Office","document":{"url":"data:application/vnd.cups-raw,REFUSED"}})"));
  other.reset();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("\r\nretry-after: 5\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\n\r\nThe job catalogue is in use by another program (database is locked). The job was "
                         "not saved and will not print; send it again later.\n"),
            std::string::npos)
      << refused;
  EXPECT_EQ(zembrit::testing::sqlite3_cli(db, "SELECT count(*) FROM print_jobs;").out, "0\n");

  const std::string accepted =
      curl(with_body(R"({"printer_name":"Office","document":{"url":"data:application/vnd.cups-raw,ACCEPTED"}})"));
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 200 ")) << accepted;
  auto jobs = cups_.wait_for_jobs(1, 60s);
  ASSERT_TRUE(jobs) << jobs.error().message << log_text();
  ASSERT_TRUE(cups_.wait_until_idle());
  ASSERT_EQ(cups_.captured().size(), 1u);
  EXPECT_EQ(cups_.captured()[0].data, "ACCEPTED");
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(ProgramTest, ADamagedCatalogueStopsTheStartNamingTheFile) {
  fs::create_directories(config());
  const fs::path db = config() / "zembrit.db";
  {
    std::ofstream out(db, std::ios::binary);
    out << std::string(8192, 'x');
  }
  Program program(home_, cups_.server());
  EXPECT_EQ(program.wait_exit(30s), 1);
  const std::string output = program.output();
  EXPECT_NE(output.find("Failed to start: the catalogue " + db.string() + " is damaged ("), std::string::npos) << output;
  EXPECT_NE(output.find("; move it aside to start with an empty catalogue"), std::string::npos) << output;
  EXPECT_EQ(read_file(db), std::string(8192, 'x'));
}

// Without a display a start serves its first answers with neither the image library nor the
// X11 platform plugin mapped: both load only when first needed. The window's failure is logged
// as before.
TEST_F(ProgramTest, HeadlessStartLoadsNeitherTheImageLibraryNorTheDisplayPlugin) {
  Program program(home_, cups_.server());
  ASSERT_TRUE(api_answers(program));
  // The window's attempt runs beside the engine: wait until it is over.
  (void)zembrit::testing::eventually([&] { return log_text().find("Failed to create window: ") != std::string::npos; },
                                      zembrit::testing::kPatience, [] { std::this_thread::sleep_for(20ms); });
  ASSERT_NE(log_text().find("Failed to create window: "), std::string::npos) << log_text();

  const std::string maps = read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
  ASSERT_NE(maps.find("libQt6Core"), std::string::npos) << maps;
  for (const char* library : {"libvips", "libqxcb", "libQt6XcbQpa"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  EXPECT_EQ(program.stop(), 0);
}

// The executable carries the engine only: the script runtime (libnode, V8) and Qt are modules
// beside it, opened when first needed, libcurl is opened by the first request, and the spooler's,
// mDNS and document libraries (libcups, Avahi, libmagic, qpdf) by the engine. `--help` maps none
// of them (LD_DEBUG=files: the loader names every object it maps, opened ones too), nor what they
// pull in (GnuTLS, Kerberos, D-Bus); a headless start opens the window's module once it
// answers and the script runtime's for the job loop, whose hooks then run. Without the modules
// the program still serves and says why there is no window; a job, whose hooks cannot run, fails
// with that reason rather than printing without them.
TEST_F(ProgramTest, TheScriptRuntimeAndQtAreModulesOpenedWhenNeeded) {
  const fs::path exe = fs::path(std::getenv("ZEMBRIT_BUILD_DIR")) / "bin" / "zembrit";
  const auto help = zembrit::testing::run_program({"env", "LD_DEBUG=files", exe.string(), "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  ASSERT_NE(help.err.find("file=libc.so.6"), std::string::npos) << help.err;
  for (const char* library : {"libnode", "libQt6", "libzembrit-", "libcurl", "libcups", "libavahi", "libmagic",
                              "libqpdf", "libgnutls", "libkrb5", "libdbus", "libssl", "libcrypto"})
    EXPECT_EQ(help.err.find(library), std::string::npos) << library << " is mapped by --help:\n" << help.err;

  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  fs::create_directories(data() / "scripts");
  std::ofstream(data() / "scripts" / "index.ts")
      << "export default { async created(job: any) { zembrit.info(`created hook of ${job.name}`); } };\n";
  auto print = [&](const std::string& name) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                 R"({"printer_name":"Office","name":")" + name +
                     R"(","document":{"url":"data:application/vnd.cups-raw,RAW-BYTES"}})",
                 "http://127.0.0.1:8631/api/print"});
  };
  auto wait_for_log = [&](const std::string& text) {
    return zembrit::testing::eventually([&] { return log_text().find(text) != std::string::npos; },
                                        zembrit::testing::kPatience, [] { std::this_thread::sleep_for(20ms); });
  };
  {
    Program program(home_, cups_.server());
    ASSERT_TRUE(api_answers(program));
    const std::string reply = print("with-modules");
    ASSERT_TRUE(cups_.wait_for_jobs(1)) << reply << "\n" << log_text();
    EXPECT_TRUE(wait_for_log("created hook of with-modules")) << log_text();
    ASSERT_TRUE(wait_for_log("Failed to create window: ")) << log_text();
    const std::string maps = read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
    for (const char* library : {"/lib/libzembrit-script.so", "libnode.so", "/lib/libzembrit-ui.so", "libQt6Core"})
      EXPECT_NE(maps.find(library), std::string::npos) << library << " is not mapped";
    EXPECT_EQ(program.stop(), 0);
  }

  // The program alone in a folder of its own: no lib/ beside it.
  const fs::path alone = tmp_.path() / "alone" / "bin" / "zembrit";
  fs::create_directories(alone.parent_path());
  fs::copy_file(exe, alone);
  fs::remove_all(data() / "logs");
  Program program(home_, cups_.server(), {.program = alone});
  ASSERT_TRUE(api_answers(program));
  const std::string missing = "Failed to load the module " + (tmp_.path() / "alone" / "lib").string();
  EXPECT_TRUE(wait_for_log("Failed to create window: " + missing + "/libzembrit-ui.so: ")) << log_text();
  const std::string reply = print("without-modules");
  // The user's hooks cannot run, so the job fails with the reason instead of printing without them.
  const fs::path db = config() / "zembrit.db";
  const std::string query = "SELECT status, error FROM print_jobs WHERE name = 'without-modules'";
  EXPECT_TRUE(zembrit::testing::eventually(
      [&] { return zembrit::testing::sqlite3_cli(db, query).out.starts_with("failed|" + missing + "/libzembrit-script.so: "); },
      zembrit::testing::kPatience, [] { std::this_thread::sleep_for(20ms); }))
      << reply << "\n" << zembrit::testing::sqlite3_cli(db, query).out << "\n" << log_text();
  EXPECT_EQ(cups_.captured().size(), 1u);
  EXPECT_NE(log_text().find("Failed to create the script worker: " + missing + "/libzembrit-script.so: "),
            std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("created hook of without-modules"), std::string::npos);
  EXPECT_EQ(program.stop(), 0);
  EXPECT_NE(log_text().find("Received termination signal, quitting"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace zembrit::startup
