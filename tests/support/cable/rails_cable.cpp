/*
 * Starts the Ruby Action Cable server script as a child process, with pipes on its stdin and
 * stdout. Commands go in as single lines. A reader thread splits the output into lines that tests
 * count and wait on under a mutex. The constructor blocks until a "listening " line arrives and
 * takes the port from it. stop() asks the child to quit, kills it if needed, and joins the reader.
 */
#include "tests/support/cable/rails_cable.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace zembrit::testing {

namespace {

std::filesystem::path script() { return source_dir() / "tests" / "support" / "cable" / "rails_cable_server.rb"; }

}  // namespace

// An empty result means ruby loaded every required library. An exception from run_program, such as
// ruby being absent, is reported too, and ruby's error output is cut to 300 characters.
std::string RailsCable::missing() {
  try {
    const auto probe = run_program({"ruby", "-e", "require 'action_cable'; require 'puma'; require 'puma/minissl'"});
    if (probe.exit_code == 0) return "";
    return "Rails' Action Cable server needs ruby-actioncable and puma (apt-get install ruby-actioncable puma): " +
           probe.err.substr(0, 300);
  } catch (const std::exception& e) {
    return std::string("Rails' Action Cable server needs ruby: ") + e.what();
  }
}

RailsCable::RailsCable(const Options& options) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0 and 1 gives the child
  // copies without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"ruby", script().string(), options.address, std::to_string(options.port)};
  if (!options.cert.empty()) {
    args.push_back(options.cert.string());
    args.push_back(options.key.string());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = ::posix_spawnp(&pid_, "ruby", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("ruby could not be started");
  }
  // A partial line waits in `pending` until its newline arrives. On EOF or a read error `ended_`
  // is set, so waiters stop early.
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        lines_.push_back(pending.substr(0, end));
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
  // wait_for returns early when output ends, so a server that dies at startup fails fast with its
  // output in the message.
  if (!wait_for("listening ", 1, std::chrono::seconds(60))) {
    const std::string lines = seen();
    stop();
    throw std::runtime_error("the Rails server did not start listening: " + lines);
  }
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    // The port follows the 10-character prefix: "listening 40123" gives 40123, and the last such
    // line wins.
    if (line.starts_with("listening ")) port_ = std::stoi(line.substr(10));
  }
}

RailsCable::~RailsCable() { stop(); }

void RailsCable::stop() {
  if (input_ >= 0) {
    command("quit");
    ::close(input_);
    input_ = -1;
  }
  if (pid_ > 0) {
    // A server that does not stop by itself within 10 s is killed.
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(100'000);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

void RailsCable::command(const std::string& line) {
  const std::string text = line + "\n";
  // A failed write is ignored; `(void)!` silences the unused-result warning.
  if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
}

std::size_t RailsCable::count_locked(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

std::size_t RailsCable::count(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  return count_locked(prefix);
}

bool RailsCable::wait_for(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false both on timeout and when the output ends before n matching lines.
  changed_.wait_for(lock, limit, [&] { return count_locked(prefix) >= n || ended_; });
  return count_locked(prefix) >= n;
}

std::string RailsCable::seen() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

}  // namespace zembrit::testing
