#pragma once
// Rails' own Action Cable server (ruby-actioncable in puma, rails_cable_server.rb beside this
// file) as a peer for the cloud client: started on an address and port, with TLS when a
// certificate is given; its channel confirms, rejects or ignores subscribes as told, and it can
// be restarted (ActionCable.server.restart). What it sees comes back as lines ("connected TOKEN",
// "command subscribe {...}", "subscribed", "rejected", "unconfirmed", "appear N", ...).
//
//   if (auto why = RailsCable::missing(); !why.empty()) GTEST_SKIP() << why;
//   RailsCable rails({.address = "127.0.0.2", .port = 443, .cert = ..., .key = ...});
//   rails.mode("reject");
//   ASSERT_TRUE(rails.wait_for("rejected", 1, 30s));

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zembrit::testing {

class RailsCable {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free one
    std::filesystem::path cert{};  // with `key`: TLS
    std::filesystem::path key{};
  };
  // Why the server cannot run here (ruby, ruby-actioncable or puma missing), or empty.
  static std::string missing();

  // Throws std::runtime_error when it does not start listening within 60 s.
  explicit RailsCable(const Options& options);
  ~RailsCable();
  RailsCable(const RailsCable&) = delete;
  RailsCable& operator=(const RailsCable&) = delete;

  int port() const { return port_; }
  // What the channel does with the subscribes that follow: "confirm", "reject" or "ignore".
  void mode(const std::string& mode) { command("mode " + mode); }
  void restart() { command("restart"); }
  void broadcast(const std::string& json) { command("broadcast " + json); }

  // Lines seen so far that start with `prefix`.
  std::size_t count(const std::string& prefix) const;
  // Until `count(prefix) >= n`; false after `limit`.
  bool wait_for(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit) const;
  // Every line seen so far, one per line.
  std::string seen() const;

 private:
  void command(const std::string& line);
  void stop();
  std::size_t count_locked(const std::string& prefix) const;

  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace zembrit::testing
