#include "ui/state/deep_links.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "context/oauth_channel.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/run_task.h"
#include "tests/support/skip.h"
#include "ui/state/state_fixture.h"

namespace zembrit::ui {
namespace {

using log::Level;
using zembrit::testing::run_task;

constexpr std::string_view kToken = "tok-5e1d0c3b9a";

class DeepLinks : public testing::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    WINDOW_ACTIVATION_FLAG = false;
  }
  // Waits for the hand-over thread's last line, whichever way it went.
  void wait_handed() {
    zembrit::testing::eventually([&] {
      return logs.contains("OAuth callback processed successfully") ||
             logs.contains("Failed to handle OAuth callback: ");
    });
  }
};

TEST_F(DeepLinks, TheFirstAddressWithATokenAnswersThePendingSignIn) {
  std::string state = engine.sign_in->begin();
  on_open_urls({fmt::format("zembrit://callback?state={}&token={}&token=second", state, kToken),
                "zembrit://other?token=ignored"},
               sign_in_deps(engine));
  wait_handed();
  EXPECT_TRUE(logs.contains(Level::Info, "OAuth callback processed successfully")) << logs.text();
  EXPECT_TRUE(logs.contains(Level::Info, "Window activation flag set to true"));
  EXPECT_TRUE(WINDOW_ACTIVATION_FLAG.exchange(false));
  auto event = run_task(receive_oauth_callback(engine.oauth_callbacks.receiver));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->code, kToken);
  EXPECT_EQ(event->state, state);
  EXPECT_TRUE(logs.contains("Received URLs: [\"zembrit://callback\", \"zembrit://other\"]")) << logs.text();
  EXPECT_FALSE(logs.contains(kToken)) << logs.text();
}

TEST_F(DeepLinks, AddressesThatCannotSignInChangeNothing) {
  struct Case {
    std::vector<std::string> urls;
    bool begin;  // a sign-in is pending
    std::string line;
  };
  for (const Case& c :
       {Case{{}, true, "No deep link URL received"},
        Case{{"not a url"}, true, "Failed to parse deep link URL: "},
        Case{{"zembrit://callback?state=abc"}, true, "Token not found in the deep link URL"},
        Case{{"zembrit://callback", "zembrit://callback?token=x"}, true, "Token not found in the deep link URL"},
        Case{{fmt::format("zembrit://callback?token={}", kToken)}, false,
             "Failed to handle OAuth callback: Refused OAuth callback: no sign-in is pending"},
        Case{{fmt::format("zembrit://callback?token={}&state=forged", kToken)}, true,
             "Failed to handle OAuth callback: Refused OAuth callback: the state does not match"},
        Case{{fmt::format("zembrit://callback?token={}", kToken)}, true,
             "Failed to handle OAuth callback: Refused OAuth callback: the callback carries no state"}}) {
    engine.sign_in->cancel();
    if (c.begin) engine.sign_in->begin();
    logs.clear();
    on_open_urls(c.urls, sign_in_deps(engine));
    if (c.line.starts_with("Failed to handle")) wait_handed();
    EXPECT_TRUE(logs.contains(Level::Error, c.line)) << c.line << "\n" << logs.text();
    EXPECT_EQ(engine.token->get(), std::nullopt);
    EXPECT_FALSE(WINDOW_ACTIVATION_FLAG.load());
    EXPECT_FALSE(logs.contains(kToken)) << logs.text();
  }
}

TEST_F(DeepLinks, AnEmptyTokenIsHandedOnAsASignOut) {
  engine.sign_in->begin();
  on_open_urls({"zembrit://callback?token=&state="}, sign_in_deps(engine));
  wait_handed();
  EXPECT_TRUE(logs.contains("Failed to handle OAuth callback: Refused")) << "the empty state matches nothing";
  logs.clear();
  const std::string state = engine.sign_in->begin();
  on_open_urls({"zembrit://callback?token=&state=" + state}, sign_in_deps(engine));
  wait_handed();
  auto event = run_task(receive_oauth_callback(engine.oauth_callbacks.receiver));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->code, "");
  EXPECT_EQ(event->state, state);
}

// A collector for the URLs the listener delivers.
struct Delivered {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  void add(std::vector<std::string> urls) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(urls));
    cv.notify_all();
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= n; });
  }
};

TEST_F(DeepLinks, ASecondProcessHandsItsUrlsOverAPrivateSocket) {
  auto path = dir / "run" / "zembrit" / "deep-links.sock";
  std::filesystem::create_directories(path.parent_path().parent_path());
  Delivered delivered;
  auto listener = DeepLinkListener::start(path, [&](std::vector<std::string> urls) { delivered.add(std::move(urls)); });
  ASSERT_TRUE(listener) << listener.error().message;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(send_deep_links({"zembrit://a?token=1", "zembrit://b"}, path));
  ASSERT_TRUE(delivered.wait(1));
  EXPECT_EQ(delivered.batches[0], (std::vector<std::string>{"zembrit://a?token=1", "zembrit://b"}));

  // A second listener on the same socket is refused while the first one answers.
  auto second = DeepLinkListener::start(path, [](std::vector<std::string>) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("in use"), std::string::npos);
  listener->reset();
  EXPECT_FALSE(send_deep_links({"zembrit://c"}, path)) << "nobody listens";
  // A stale socket file is replaced.
  auto again = DeepLinkListener::start(path, [](std::vector<std::string>) {});
  EXPECT_TRUE(again) << again.error().message;
}

// The socket hands a sign-in token to the program: only this user may reach it. The listener
// starts only in a folder that is this user's own, open to nobody else and not a link (another
// user could read or replace the socket there), and it refuses a peer of another user even when
// the socket is within that peer's reach.
TEST_F(DeepLinks, TheListenerStartsOnlyInAPrivateFolderOfThisUser) {
  namespace fs = std::filesystem;
  const fs::path folder = dir / "run" / "zembrit";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool refused;
  };
  const Case cases[] = {
      {"a folder of another user",
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       true},
      {"a folder open to others",
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
       },
       true},
      {"a folder open to its group",
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0710);
       },
       true},
      {"a link to a private folder of this user",
       [&] {
         fs::create_directories(dir / "run" / "elsewhere");
         ::chmod((dir / "run" / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(dir / "run" / "elsewhere", folder);
       },
       true},
      {"a private folder of this user",
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir / "run", ec);
    if (std::string_view(c.name) == "a folder of another user" && ::geteuid() != 0) continue;  // chown needs root
    ASSERT_NO_FATAL_FAILURE(c.plant());
    auto listener = DeepLinkListener::start(folder / "deep-links.sock", [](std::vector<std::string>) {});
    if (c.refused) {
      ASSERT_FALSE(listener);
      EXPECT_NE(listener.error().message.find("not a private folder of this user"), std::string::npos)
          << listener.error().message;
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "deep-links.sock")));
      EXPECT_FALSE(fs::exists(dir / "run" / "elsewhere" / "deep-links.sock"));
    } else {
      EXPECT_TRUE(listener) << listener.error().message;
    }
  }
}

// A peer of another user, as root can be one: a child process that takes uid and gid 65534 and
// sends one URL. Its exit code: 0 the listener took the URL, 1 it closed the connection without
// taking it, 2 no connection (the socket out of reach), 3 the user could not be changed.
int send_as_another_user(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), std::min(socket_path.native().size(), sizeof addr.sun_path - 1));
  static constexpr char kMessage[] = "zembrit://callback?token=theirs&state=theirs\n";
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls from here on
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The listener may have closed the connection already: no SIGPIPE.
    (void)!::send(fd, kMessage, sizeof kMessage - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char reply[8];
    ::_exit(::read(fd, reply, sizeof reply) > 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0) return -1;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DeepLinks, APeerOfAnotherUserIsRefusedEvenWhereItReachesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the peer takes the uid of another user";
  const auto path = dir / "run" / "zembrit" / "deep-links.sock";
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  Delivered delivered;
  auto listener = DeepLinkListener::start(path, [&](std::vector<std::string> urls) { delivered.add(std::move(urls)); });
  ASSERT_TRUE(listener) << listener.error().message;
  // Within the other user's reach from now on: only the peer's uid is left to check.
  for (const auto& folder : {dir.path(), dir / "run", path.parent_path()}) ::chmod(folder.c_str(), 0711);
  ::chmod(path.c_str(), 0666);

  EXPECT_EQ(send_as_another_user(path), 1) << "0: taken, 2: not reached, 3: no other user";
  EXPECT_TRUE(logs.wait_for("Refused a deep link connection from another user")) << logs.text();
  // This user's next connection is served after it: the refused one delivered nothing.
  ASSERT_TRUE(send_deep_links({"zembrit://mine"}, path));
  ASSERT_TRUE(delivered.wait(1));
  EXPECT_EQ(delivered.batches, (std::vector<std::vector<std::string>>{{"zembrit://mine"}}));
}

TEST_F(DeepLinks, TheUrlHandlerKeepsTheUsersOtherAssociations) {
  auto data = dir / "data";
  zembrit::testing::write_file(data / "applications" / "mimeapps.list",
                               "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop\n");
  auto desktop = install_url_handler("/opt/My $App/zembrit", data);
  ASSERT_TRUE(desktop) << desktop.error().message;
  std::string entry = zembrit::testing::read_file(*desktop);
  EXPECT_NE(entry.find("Exec=\"/opt/My \\\\$App/zembrit\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/zembrit;\n"), std::string::npos);
  ASSERT_TRUE(install_url_handler("/usr/bin/zembrit", data));
  // A plain path is written bare: xdg-open without a desktop environment takes Exec's first word
  // literally.
  EXPECT_NE(zembrit::testing::read_file(*desktop).find("Exec=/usr/bin/zembrit %u\n"), std::string::npos);
  EXPECT_EQ(zembrit::testing::read_file(data / "applications" / "mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/zembrit=zembrit-url-handler.desktop\n\n"
            "[Added Associations]\nimage/png=gimp.desktop\n");
}

// The system's way in: `gio open zembrit:...` finds our handler in the user's data folder and
// starts it; the handler passes the URL to the running instance, where it signs in.
TEST_F(DeepLinks, GioOpenReachesTheRunningInstance) {
  if (::system("command -v gio >/dev/null 2>&1") != 0) ZEMBRIT_SKIP_WITHOUT_PEER() << "gio is not installed";
  auto helper = zembrit::testing::build_dir() / "tests" / "ui_state_deep_link_send";
  ASSERT_TRUE(std::filesystem::exists(helper));
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ASSERT_TRUE(install_url_handler(helper, dir / "data"));

  Delivered delivered;
  auto listener = DeepLinkListener::start(deep_link_socket_path(), [&](std::vector<std::string> urls) {
    on_open_urls(urls, sign_in_deps(engine));
    delivered.add(std::move(urls));
  });
  ASSERT_TRUE(listener) << listener.error().message;
  std::string state = engine.sign_in->begin();
  std::string url = fmt::format("zembrit://oauth/callback?token={}&state={}", kToken, state);
  auto opened = zembrit::testing::run_program({"gio", "open", url});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  ASSERT_TRUE(delivered.wait(1));
  EXPECT_EQ(delivered.batches[0], std::vector<std::string>{url});
  wait_handed();
  EXPECT_TRUE(logs.contains("OAuth callback processed successfully")) << logs.text();
  EXPECT_EQ(engine.token->get(), kToken);
  EXPECT_FALSE(logs.contains(kToken)) << logs.text();
}

}  // namespace
}  // namespace zembrit::ui
