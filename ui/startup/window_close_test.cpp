// The whole program with its window on a real X server (Xvfb) under a window manager (openbox):
// closing the window through the window manager (Alt+F4) while a job prints takes Quit's way
// out; a sign-in begun from the settings menu ends with the browser's deep link, handed to the
// program by xdg-open. The screens are kept in <build>/artifacts.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state/preferences_file.h"
#include "app_state/token_store.h"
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

// A desktop of the test's own: an X server (Xvfb) with a window manager (openbox), the program's
// fixed ports in a network namespace of the test's own, a private scheduler with one queue and a
// temporary home.
class OnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "import"})
      if (!on_path(tool)) ZEMBRIT_SKIP_WITHOUT_PEER() << tool << " is not installed";
    if (::unshare(CLONE_NEWNET) != 0 || zembrit::testing::run_program({"ip", "link", "set", "lo", "up"}).exit_code != 0)
      ZEMBRIT_SKIP_WITHOUT_PEER() << "no network namespace of our own here";
    cups.emplace();
    ASSERT_TRUE(cups->ok()) << cups->error();
    ASSERT_TRUE(cups->add_ppd_queue("Office"));
    fs::create_directories(home);
    // The X server picks a free display and writes its number to fd 3.
    const fs::path display_file = tmp.path() / "display";
    xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                 std::vector<std::string>{}, tmp.path() / "xvfb.txt", 3, display_file);
    ASSERT_TRUE(zembrit::testing::eventually([&] {
      const std::string text = read_file(display_file);
      if (text.find('\n') == std::string::npos) return false;
      display = ":" + text.substr(0, text.find('\n'));
      return true;
    }, 30s)) << read_file(tmp.path() / "xvfb.txt");
    display_env = "DISPLAY=" + display;
    wm.emplace(std::vector<std::string>{"openbox"}, std::vector<std::string>{display_env, "HOME=" + home.string()},
               tmp.path() / "openbox.txt");
    ASSERT_TRUE(zembrit::testing::eventually([&] {
      const auto r = zembrit::testing::run_program({"env", display_env, "timeout", "10", "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      return r.out.find("window id") != std::string::npos;
    }, 30s)) << read_file(tmp.path() / "openbox.txt");
  }

  std::string log_text() const {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "logs", ec)) log += read_file(entry.path());
    return log;
  }
  zembrit::testing::ProgramResult x(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"env", display_env, "timeout", "30"});
    return zembrit::testing::run_program(argv);
  }

  // The program's visible window titled "Zembrit" (Qt also keeps a hidden leader window of that
  // name), in front with the keyboard's focus. Asked again until the window manager reports it
  // active: xdotool's own --sync waits without a bound.
  ::testing::AssertionResult activate(Program& program) {
    std::string active;
    const bool in_front = zembrit::testing::eventually([&] {
      const auto found = x({"xdotool", "search", "--onlyvisible", "--name", "^Zembrit$"});
      if (found.exit_code != 0 || found.out.empty()) return false;
      window = found.out.substr(0, found.out.find('\n'));
      (void)x({"xdotool", "windowactivate", window});
      const auto r = x({"xdotool", "getactivewindow"});
      active = r.out.substr(0, r.out.find('\n'));
      return r.exit_code == 0 && active == window;
    }, 60s);
    if (in_front) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "active window " << active << ", not " << window << "\n"
                                         << program.output() << log_text();
  }
  // The screen as it is now, kept in <build>/artifacts.
  void keep_screen(const std::string& name) const {
    const fs::path artifacts = fs::path(std::getenv("ZEMBRIT_BUILD_DIR")) / "artifacts";
    fs::create_directories(artifacts);
    (void)x({"import", "-window", "root", (artifacts / name).string()});
  }

  std::optional<zembrit::testing::PrivateCupsd> cups;
  zembrit::testing::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path config = home / ".config" / "zembrit" / "Desktop" / "config";
  const fs::path data = home / ".config" / "zembrit" / "Desktop" / "data";
  std::optional<Child> xvfb, wm;
  std::string display, display_env, window;
};

TEST_F(OnADesktop, ClosingTheWindowThroughTheWindowManagerLetsThePrintingJobFinish) {
  Preferences preferences = Preferences::defaults();
  preferences.job_handling_mode = "silent";
  ASSERT_TRUE(app_state::save_preferences(preferences, config));
  fs::create_directories(data / "scripts");
  std::ofstream(data / "scripts" / "index.ts") << kHoldingScript;
  Program program(home, cups->server(), {.env = {{"DISPLAY", display}}});
  ASSERT_TRUE(activate(program));
  keep_screen("window-close-before.png");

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
  const auto key = x({"xdotool", "key", "alt+F4"});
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
  EXPECT_TRUE(cups->wait_for_jobs(1, 10s)) << log;
}

// The settings menu's "Sign In" opens the sign-in page in the user's browser (here a stand-in that
// notes the address); the sign-in service's answer comes back as a deep link, which the system
// (xdg-open, no desktop environment) hands to a new start of the program, which hands it to the
// running one: the pending sign-in completes and the token is stored.
TEST_F(OnADesktop, ASignInFromTheSettingsMenuCompletesThroughTheBrowsersDeepLink) {
  if (!on_path("xdg-open")) ZEMBRIT_SKIP_WITHOUT_PEER() << "xdg-open is not installed";
  const fs::path opened = tmp.path() / "opened.txt";
  const fs::path browser = tmp.path() / "browser";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  const std::vector<std::pair<std::string, std::string>> no_desktop = {
      {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", ""}, {"BROWSER", browser.string()},
      {"XDG_DATA_DIRS", (tmp.path() / "no-system-data").string()}};
  Launch launch{.env = no_desktop};
  launch.env.emplace_back("DISPLAY", display);
  Program program(home, cups->server(), launch);
  ASSERT_TRUE(activate(program));

  // The gear at the title bar's right end (under the menu bar), then the menu's last item.
  const auto geometry = x({"xdotool", "getwindowgeometry", window});
  const auto at = geometry.out.find("Geometry: ");
  ASSERT_NE(at, std::string::npos) << geometry.out;
  const int width = std::atoi(geometry.out.c_str() + at + 10);
  ASSERT_GT(width, 100) << geometry.out;
  std::string url;
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    (void)x({"xdotool", "mousemove", "--window", window, std::to_string(width - 22), "44", "click", "1"});
    std::this_thread::sleep_for(300ms);  // the menu opens; a key sent before it lands in the window
    (void)x({"xdotool", "key", "Up", "Return"});
    url = read_file(opened);
    return url.find("state=") != std::string::npos;
  }, 60s, [] {})) << program.output() << log_text();
  keep_screen("sign-in-opened.png");
  const auto begin = url.find("state=") + 6;
  const std::string state = url.substr(begin, url.find_first_of("&\n", begin) - begin);
  ASSERT_FALSE(state.empty()) << url;

  const std::string token = "DESKTOP-TOKEN-1";
  Launch handing{.env = no_desktop, .program = "/usr/bin/xdg-open",
                 .args = {"zembrit://oauth/callback?token=" + token + "&state=" + state}, .output_name = "xdg-open.txt"};
  handing.env.emplace_back("DISPLAY", display);
  Program xdg_open(home, cups->server(), handing);
  EXPECT_EQ(xdg_open.wait_exit(90s), 0) << xdg_open.output();
  ASSERT_TRUE(zembrit::testing::eventually(
      [&] { return log_text().find("OAuth callback processed successfully") != std::string::npos; }, 60s))
      << log_text();
  EXPECT_EQ(log_text().find("Failed to handle OAuth callback"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find(token), std::string::npos);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.stop(), 0);
  // The token is stored (encrypted: not in the file's clear text).
  EXPECT_EQ(app_state::load_oauth_token(config), token);
  EXPECT_EQ(read_file(app_state::oauth_token_path(config)).find(token), std::string::npos);
}

}  // namespace
}  // namespace zembrit::startup
