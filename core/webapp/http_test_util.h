#pragma once
// Test fixtures of the HTTP service: the service on a free loopback port of its own, served by
// two threads, and curl as the client.
//
//   class MyTest : public webapp::testing::ServiceTest {};   // dir_, engine_, deps_ in a temporary folder
//   TEST_F(MyTest, X) {
//     webapp::testing::TestServer server(deps_);
//     auto reply = curl({"-X", "POST", server.url("/api/print")});
//     EXPECT_EQ(reply.status, 404);
//   }

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/blocking.h"
#include "database/database.h"
#include "platform/folders.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "webapp/deps.h"
#include "webapp/deps_test_util.h"
#include "webapp/service.h"

namespace zembrit::webapp::testing {

// Every stored job as "name status" lines, oldest first.
inline std::string job_statuses(const database::Database& db) {
  auto jobs = database::list_print_jobs(db, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(jobs);
  std::string out;
  if (jobs)
    for (auto it = jobs->rbegin(); it != jobs->rend(); ++it) out += it->name + " " + it->status + "\n";
  return out;
}

class TestServer {
 public:
  explicit TestServer(WebappDeps deps, ServeOptions options = {},
                      bool loopback_any_port = true) {
    if (loopback_any_port) {
      options.address = "127.0.0.1";
      options.port = 0;
    }
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto promise = std::make_shared<std::promise<std::uint16_t>>(std::move(listening));
    options.on_listening = [promise, told](std::uint16_t port) {
      if (!told->exchange(true)) promise->set_value(port);
    };
    boost::asio::co_spawn(io_, serve(std::move(deps), std::move(options)),
                          [this, promise, told](std::exception_ptr, Result<> result) {
                            finished_ = std::move(result);
                            if (!told->exchange(true)) promise->set_value(0);
                          });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = bound.get();
  }

  // Stopped as the program stops its server; the loop goes once its blocking calls are done.
  ~TestServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
    (void)async::wait_blocking_calls(io_, std::chrono::steady_clock::now() + zembrit::testing::kPatience);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  // The result of serve once it has returned (read after port() is 0, or after stopping).
  const std::optional<Result<>>& finished() const { return finished_; }

 private:
  boost::asio::io_context io_{2};
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::optional<Result<>> finished_;
};

struct CurlReply {
  int exit_code = -1;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string stderr_text;

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return true;
    return false;
  }
};

inline std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs curl with `args`; the reply's last header block (after any 100 Continue) is parsed.
inline CurlReply curl(const zembrit::testing::TempDir& dir, const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  const std::string stem = "curl-" + std::to_string(counter++);
  const auto headers_file = dir / (stem + ".headers");
  const auto body_file = dir / (stem + ".body");
  const auto err_file = dir / (stem + ".err");
  std::string command = "curl -sS --max-time 20 -D " + shell_quote(headers_file.string()) + " -o " +
                        shell_quote(body_file.string());
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " 2>" + shell_quote(err_file.string());
  CurlReply reply;
  int raw = std::system(command.c_str());
  reply.exit_code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  reply.body = zembrit::testing::read_file(body_file);
  reply.stderr_text = zembrit::testing::read_file(err_file);
  std::string head = zembrit::testing::read_file(headers_file);
  std::size_t start = 0;
  while (true) {  // the last block
    auto next = head.find("\r\n\r\nHTTP/", start);
    if (next == std::string::npos) break;
    start = next + 4;
  }
  head = head.substr(start);
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (first) {
      first = false;
      auto space = line.find(' ');
      if (space != std::string::npos) reply.status = std::atoi(line.c_str() + space + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(std::move(name), std::move(value));
  }
  return reply;
}

// The engine's pieces in a temporary folder (the user's known folders are hidden), and the
// service's deps over them.
class ServiceTest : public ::testing::Test {
 protected:
  CurlReply curl(const std::vector<std::string>& args) { return testing::curl(dir_, args); }

  platform::ScopedKnownFolders no_known_folders_{platform::unavailable_known_folders()};
  zembrit::testing::TempDir dir_;
  zembrit::testing::TestEngine engine_{dir_.path()};
  WebappDeps deps_ = engine_deps(engine_);
};

}  // namespace zembrit::webapp::testing
