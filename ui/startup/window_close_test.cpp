// The whole program with its window on a real X server (Xvfb) under a window manager (openbox):
// closing the window through the window manager (Alt+F4) while a job prints takes Quit's way
// out. The screen before the close is kept in <build>/artifacts.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state/preferences_file.h"
#include "started_program.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/skip.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace zembrit::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const std::string& tool) {
  return zembrit::testing::run_program({"sh", "-c", "command -v " + tool}).exit_code == 0;
}

// A child process started with `env` added to this one's; killed (SIGTERM) when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& out, int extra_fd_target = -1,
        const fs::path& extra_fd_file = {}) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    for (auto& e : env) entries.push_back(std::move(e));
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out_text = out.string(), extra_text = extra_fd_file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (extra_fd_target >= 0) {
        const int extra = ::open(extra_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(extra, extra_fd_target);
      }
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Holds each job six seconds in its "started" hook, so that the close finds one being printed;
// the log says when a job is held.
constexpr std::string_view kHoldingScript = R"(
export default {
  async started(job: any) {
    zembrit.info(`holding job ${job.id}`);
    await new Promise((done) => setTimeout(done, 6000));
  },
};
)";

TEST(WindowClose, ClosingTheWindowThroughTheWindowManagerLetsThePrintingJobFinish) {
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "import"})
    if (!on_path(tool)) ZEMBRIT_SKIP_WITHOUT_PEER() << tool << " is not installed";
  // The program's fixed ports: a network namespace of this test's own.
  if (::unshare(CLONE_NEWNET) != 0 || zembrit::testing::run_program({"ip", "link", "set", "lo", "up"}).exit_code != 0)
    ZEMBRIT_SKIP_WITHOUT_PEER() << "no network namespace of our own here";
  zembrit::testing::PrivateCupsd cups;
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  zembrit::testing::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path config = home / ".config" / "zembrit" / "Desktop" / "config";
  const fs::path data = home / ".config" / "zembrit" / "Desktop" / "data";
  fs::create_directories(home);

  // The X server picks a free display and writes its number to fd 3.
  const fs::path display_file = tmp.path() / "display";
  Child xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
             tmp.path() / "xvfb.txt", 3, display_file);
  std::string display;
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    const std::string text = read_file(display_file);
    if (text.find('\n') == std::string::npos) return false;
    display = ":" + text.substr(0, text.find('\n'));
    return true;
  }, 30s)) << read_file(tmp.path() / "xvfb.txt");
  const std::string display_env = "DISPLAY=" + display;
  Child wm({"openbox"}, {display_env, "HOME=" + home.string()}, tmp.path() / "openbox.txt");
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    const auto r = zembrit::testing::run_program({"env", display_env, "timeout", "10", "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return r.out.find("window id") != std::string::npos;
  }, 30s)) << read_file(tmp.path() / "openbox.txt");

  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config));
  fs::create_directories(data / "scripts");
  std::ofstream(data / "scripts" / "index.ts") << kHoldingScript;
  Program program(home, cups.server(), {.env = {{"DISPLAY", display}}});
  const auto log_text = [&] {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "logs", ec)) log += read_file(entry.path());
    return log;
  };
  // The program's visible window titled "Zembrit" (Qt also keeps a hidden leader window of that
  // name), in front with the keyboard's focus; the screen as it is then. Asked again until the
  // window manager reports it active: xdotool's own --sync waits without a bound.
  std::string window, active;
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    const auto found = zembrit::testing::run_program(
        {"env", display_env, "timeout", "10", "xdotool", "search", "--onlyvisible", "--name", "^Zembrit$"});
    if (found.exit_code != 0 || found.out.empty()) return false;
    window = found.out.substr(0, found.out.find('\n'));
    (void)zembrit::testing::run_program({"env", display_env, "timeout", "10", "xdotool", "windowactivate", window});
    const auto r = zembrit::testing::run_program({"env", display_env, "timeout", "10", "xdotool", "getactivewindow"});
    active = r.out.substr(0, r.out.find('\n'));
    return r.exit_code == 0 && active == window;
  }, 60s)) << "active window " << active << ", not " << window << "\n" << program.output() << log_text();
  const fs::path artifacts = fs::path(std::getenv("ZEMBRIT_BUILD_DIR")) / "artifacts";
  fs::create_directories(artifacts);
  (void)zembrit::testing::run_program(
      {"env", display_env, "timeout", "60", "import", "-window", "root", (artifacts / "window-close-before.png").string()});

  for (int i = 0; i < 3; ++i) {
    const auto reply = zembrit::testing::run_program(
        {"curl", "-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json", "--data",
         R"({"printer_name":"Office","document":{"url":"data:application/vnd.cups-raw,CLOSE-)" + std::to_string(i) +
             R"("}})",
         "http://127.0.0.1:8631/api/print"});
    ASSERT_NE(reply.out.find("\"id\":"), std::string::npos) << reply.out << reply.err << log_text();
  }
  const fs::path db = config / "zembrit.db";
  const auto sql = [&](const std::string& statement) { return zembrit::testing::sqlite3_cli(db, statement).out; };
  // The first job is being printed (held in its hook; its row says "processing" only once its
  // document goes to the spooler).
  ASSERT_TRUE(zembrit::testing::eventually([&] { return log_text().find("holding job") != std::string::npos; }, 60s))
      << sql("SELECT id, status FROM print_jobs;") << log_text();

  // Alt+F4, which the window manager takes: it asks the focused window to close (WM_DELETE_WINDOW).
  const auto key = zembrit::testing::run_program({"env", display_env, "timeout", "30", "xdotool", "key", "alt+F4"});
  ASSERT_EQ(key.exit_code, 0) << key.err;

  EXPECT_EQ(program.wait_exit(30s), 0) << log_text();
  // The job that was printing finished; the others wait, still queued, for the next start. None
  // is left "processing" (it would be marked failed at the next start).
  const std::string completed = sql("SELECT count(*) FROM print_jobs WHERE status = 'completed';");
  const std::string queued = sql("SELECT count(*) FROM print_jobs WHERE status = 'queued';");
  EXPECT_NE(completed, "0\n") << log_text();
  EXPECT_NE(queued, "0\n") << "the close came after every job had printed";
  EXPECT_EQ(sql("SELECT count(*) FROM print_jobs WHERE status NOT IN ('completed', 'queued');"), "0\n")
      << sql("SELECT id, status, error FROM print_jobs;") << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("Main window closed, quitting"), std::string::npos) << log;
  EXPECT_NE(log.find("Quitting application via Cmd+Q shortcut or Quit menu item"), std::string::npos) << log;
  EXPECT_TRUE(cups.wait_for_jobs(1, 10s)) << log;
}

}  // namespace
}  // namespace zembrit::startup
