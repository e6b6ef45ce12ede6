// The program as its users run it: build/bin/zembrit started in a temporary home, with a private
// CUPS scheduler as the machine's spooler, talked to from outside (HTTP, the database file, the
// log file, its exit status).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "settings/preferences_file.h"
#include "tests/support/cupsd.h"
#include "tests/support/run_program.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace zembrit::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One started program with its own home; killed (SIGTERM, then SIGKILL) when dropped.
class Program {
 public:
  Program(const fs::path& home, const std::string& cups_server) {
    fs::create_directories(home);
    out_ = home / "stdout.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      ::setenv("CUPS_SERVER", cups_server.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("QT_QPA_PLATFORM");
      fs::create_directories(home / "run");
      ::chdir(home.c_str());
      const std::string exe = (fs::path(std::getenv("ZEMBRIT_BUILD_DIR")) / "bin" / "zembrit").string();
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() { stop(); }

  // The exit status once it ended by itself within `limit`; -1 when it still runs.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int code = wait_exit(10s);
    if (code < 0) {
      ::kill(pid_, SIGKILL);
      code = wait_exit(5s);
    }
    return code;
  }
  std::string output() const { return read_file(out_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  fs::path out_;
};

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

bool wait_for_api(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!curl({"http://127.0.0.1:8631/api/hello"}).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!port_free(8631) || !port_free(12903)) GTEST_SKIP() << "ports 8631/12903 are taken on this machine";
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

  zembrit::testing::PrivateCupsd cups_;
  zembrit::testing::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
};

TEST_F(ProgramTest, ServesPrintsAndStaysTheOnlyInstance) {
  // Jobs from the API print at once in silent mode, applied before anything is served.
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config()));
  Program program(home_, cups_.server());
  ASSERT_TRUE(wait_for_api(30s)) << program.output();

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
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_NE(second.output().find("Port 12903 is already in use. Another instance is running."), std::string::npos)
      << second.output();

  EXPECT_EQ(program.stop(), 0);
  std::string log;
  for (const auto& entry : fs::directory_iterator(data() / "logs")) log += read_file(entry.path());
  EXPECT_NE(log.find("Application started successfully as the only instance"), std::string::npos);
  EXPECT_NE(log.find("Another instance is already running. Exiting..."), std::string::npos);
  EXPECT_EQ(log.find("Failed to start web server"), std::string::npos);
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

// Without a display a start serves its first answers with neither the image library nor the
// X11 platform plugin mapped: both load only when first needed. The window's failure is logged
// as before.
TEST_F(ProgramTest, HeadlessStartLoadsNeitherTheImageLibraryNorTheDisplayPlugin) {
  Program program(home_, cups_.server());
  ASSERT_TRUE(wait_for_api(30s)) << program.output();
  // The window's attempt runs beside the engine: wait until it is over.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (log_text().find("Failed to create window: ") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(log_text().find("Failed to create window: "), std::string::npos) << log_text();

  const std::string maps = read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
  ASSERT_NE(maps.find("libQt6Core"), std::string::npos) << maps;
  for (const char* library : {"libvips", "libqxcb", "libQt6XcbQpa"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zembrit::startup
