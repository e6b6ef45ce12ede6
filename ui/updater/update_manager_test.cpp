#include "updater/update_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "updater/update_worker.h"

namespace zembrit::updater {
namespace {

using namespace std::chrono_literals;
using zembrit::testing::HttpReplyWriter;
using zembrit::testing::HttpRequestSeen;
using zembrit::testing::HttpServer;

std::string manifest(std::string tag, std::string assets) {
  return R"({"tag_name":")" + tag + R"(","name":"n","body":"b","prerelease":false,"assets":[)" + assets + "]}";
}
std::string asset(std::string name, std::string url) {
  return R"({"name":")" + name + R"(","browser_download_url":")" + url + R"(","size":3})";
}

// Runs one check against a manifest served at /releases/manifest.json.
CheckOutcome check_with(const std::string& body, int status = 200, std::string reason = "OK") {
  HttpServer server([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.reply(status, reason, {{"Content-Type", "application/json"}}, body);
  });
  auto [sender, receiver] = UpdateChannel::make();
  check_for_updates(server.url("/releases/manifest.json"),
                    std::make_shared<const HttpClient>(default_update_client_options()), loose_version("0.2.0"),
                    sender);
  auto m = receiver.try_recv();
  EXPECT_TRUE(m);
  EXPECT_FALSE(receiver.try_recv()) << "exactly one message per check";
  EXPECT_EQ(server.requests().at(0).header("Accept"), "application/json");
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Zembrit-Updater/1.0");
  return std::get<message::CheckCompleted>(*m).outcome;
}

TEST(UpdateCheckTest, ManifestVariants) {
  const std::string one = asset("setup.exe", "https://h/setup.exe");
  struct Case {
    std::string body;
    CheckOutcome want;
  } cases[] = {
      {manifest("v0.3.0", one), UpdateInfo{"v0.3.0", "https://h/setup.exe"}},
      {manifest("vv0.3.0", one), UpdateInfo{"vv0.3.0", "https://h/setup.exe"}},
      {manifest("v0.2.0", one), NoUpdate{}},
      {manifest("0.1.9", one), NoUpdate{}},
      {manifest("v0.2.0-beta.1", one), NoUpdate{}},
      {manifest("v0.2.0+build.5", one), UpdateInfo{"v0.2.0+build.5", "https://h/setup.exe"}},
      {manifest("v0.3.0", ""), std::string("No download assets found in release")},
      {manifest("v0.3.0", one + "," + asset("app.dmg", "https://h/app.dmg")), UpdateInfo{"v0.3.0", "https://h/app.dmg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_with(c.body), c.want) << c.body;

  const auto capital = check_with(manifest("V0.3.0", one));
  ASSERT_TRUE(std::holds_alternative<std::string>(capital));
  const auto dup = check_with(R"({"tag_name":"v9.0.0","tag_name":"v9.0.0","name":"n","body":"b","prerelease":false,"assets":[]})");
  ASSERT_TRUE(std::holds_alternative<std::string>(dup));
  EXPECT_NE(std::get<std::string>(dup).find("duplicate"), std::string::npos);
}

// A manifest is read into memory: more than 1 MiB of it fails the check, with or without a length.
TEST(UpdateCheckTest, ManifestsBeyondOneMebibyteAreRefused) {
  const std::string refused = "error reading response body: the manifest is larger than 1048576 bytes";
  const std::string one = asset("setup.exe", "https://h/setup.exe");
  std::string fits = manifest("v0.3.0", one);
  fits += std::string(kMaxManifestBytes - fits.size(), ' ');
  EXPECT_EQ(check_with(fits), (CheckOutcome{UpdateInfo{"v0.3.0", "https://h/setup.exe"}}));
  EXPECT_EQ(check_with(fits + " "), CheckOutcome{refused});

  // An endless chunked body: the check ends after the first mebibyte, the server sees the end.
  std::atomic<std::size_t> sent{0};
  HttpServer endless([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.begin_chunked(200, "OK", {{"Content-Type", "application/json"}});
    const std::string piece(64 * 1024, ' ');
    while (sent < 64 * kMaxManifestBytes && out.chunk(piece)) sent += piece.size();
  });
  auto [sender, receiver] = UpdateChannel::make();
  check_for_updates(endless.url("/releases/manifest.json"),
                    std::make_shared<const HttpClient>(default_update_client_options()), loose_version("0.2.0"), sender);
  auto m = receiver.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<message::CheckCompleted>(*m).outcome, CheckOutcome{refused});
  EXPECT_LT(sent.load(), 64 * kMaxManifestBytes) << "the transfer was stopped";
}

TEST(UpdateCheckTest, ServerErrorsUseTheStandardReasonPhrase) {
  EXPECT_EQ(check_with("nope", 404, "Nothing To See"), CheckOutcome{std::string("Update server request failed: 404 Not Found")});
  EXPECT_EQ(check_with("", 599, "Odd"), CheckOutcome{std::string("Update server request failed: 599 <unknown status code>")});
}

struct Download {
  std::vector<UpdateMessage> messages;
  std::filesystem::path dir;
};

Download run_download(HttpServer& server, std::string path, const std::filesystem::path& dir,
                      HttpClientOptions options = default_update_client_options()) {
  auto [sender, receiver] = UpdateChannel::make();
  download_update(server.url(path), std::make_shared<const HttpClient>(options), sender, dir);
  Download d{{}, dir};
  while (auto m = receiver.try_recv()) d.messages.push_back(std::move(*m));
  return d;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// The bytes of the files in `dir` (the download writes what it receives at once).
std::uintmax_t bytes_in(const std::filesystem::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) bytes += e.file_size(ec);
  return bytes;
}

TEST(UpdateDownloadTest, ProgressPerChunkThenInstallFailsOnThisPlatform) {
  zembrit::testing::TempDir tmp;
  HttpServer server([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    std::uintmax_t sent = 0;
    for (std::string_view part : {"ab", "c", "d"}) {
      out.write(part);
      sent += part.size();
      // The next part goes once the client has written this one, so that each arrives alone.
      (void)zembrit::testing::eventually([&] { return bytes_in(tmp.path()) >= sent; });
    }
  });
  auto d = run_download(server, "/dl/Zembrit.dmg", tmp.path());
  std::vector<int> progress;
  for (const auto& m : d.messages)
    if (auto* p = std::get_if<message::DownloadProgress>(&m)) progress.push_back(p->percent);
  EXPECT_EQ(progress, (std::vector<int>{50, 75, 100}));
  ASSERT_GE(d.messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<message::SetStatus>(d.messages[d.messages.size() - 2]));
  const auto& done = std::get<message::DownloadCompleted>(d.messages.back());
  EXPECT_EQ(done.outcome, DownloadOutcome{std::string("DMG installation not supported on this platform")});

  // The file stays, under a name of its own that nobody could have prepared, private to the user.
  const auto files = files_in(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("zembrit_update_")) << name;
  EXPECT_TRUE(name.ends_with("_Zembrit.dmg")) << name;
  std::ifstream in(files[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcd");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UpdateDownloadTest, PlantedLinkIsNotFollowed) {
  zembrit::testing::TempDir tmp;
  const auto victim = tmp.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, tmp.path() / "zembrit_update_Zembrit.dmg");
  HttpServer server([](const HttpRequestSeen&, HttpReplyWriter& out) { out.reply(200, "OK", {}, "payload"); });
  run_download(server, "/Zembrit.dmg", tmp.path());
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST(UpdateDownloadTest, ChunkedWithoutLengthSendsNoProgress) {
  zembrit::testing::TempDir tmp;
  HttpServer server([](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.begin_chunked(200, "OK");
    out.chunk("abc");
    std::this_thread::sleep_for(30ms);
    out.chunk("def");
    out.end_chunked();
  });
  auto d = run_download(server, "/file", tmp.path());
  for (const auto& m : d.messages) EXPECT_FALSE(std::holds_alternative<message::DownloadProgress>(m));
  EXPECT_TRUE(std::holds_alternative<message::DownloadCompleted>(d.messages.back()));
}

TEST(UpdateDownloadTest, FailuresEndInOneErrorMessage) {
  zembrit::testing::TempDir tmp;
  HttpServer not_found([](const HttpRequestSeen&, HttpReplyWriter& out) { out.reply(404, "Gone Fishing", {}, ""); });
  auto d = run_download(not_found, "/x", tmp.path());
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(std::get<message::DownloadCompleted>(d.messages[0]).outcome,
            DownloadOutcome{std::string("Download failed: 404 Not Found")});
  EXPECT_TRUE(files_in(tmp.path()).empty()) << "no file for a refused download";

  // A body that stops arriving fails after the stall limit, however long the whole download may take.
  HttpServer stalls([](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    std::this_thread::sleep_for(2500ms);
  });
  auto options = default_update_client_options();
  options.download_limits.stall = 1s;
  d = run_download(stalls, "/slow", tmp.path(), options);
  const auto& outcome = std::get<message::DownloadCompleted>(d.messages.back()).outcome;
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome), "DMG installation not supported on this platform");
  EXPECT_TRUE(files_in(tmp.path()).empty()) << "the partial file of a stalled download is removed";

  // A body cut off before its declared length: an error, and no file either, try after try.
  HttpServer cut([](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabcdef");
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    d = run_download(cut, "/Zembrit.dmg", tmp.path());
    const auto& cut_outcome = std::get<message::DownloadCompleted>(d.messages.back()).outcome;
    ASSERT_TRUE(std::holds_alternative<std::string>(cut_outcome));
    EXPECT_NE(std::get<std::string>(cut_outcome), "DMG installation not supported on this platform");
  }
  EXPECT_TRUE(files_in(tmp.path()).empty()) << "cut downloads leave no file";
}

TEST(UpdateDownloadTest, FileNameIsTheLastSegment) {
  EXPECT_EQ(last_segment("https://h/a/b/app.dmg?sig=1#f"), "app.dmg?sig=1#f");
  EXPECT_EQ(last_segment("https://h/a/"), "");
  EXPECT_EQ(last_segment("noslash"), "noslash");
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_global(); }

  // Applies messages until the status is no longer `while_status`.
  template <class S>
  UpdateStatus wait_past(std::chrono::milliseconds limit = zembrit::testing::kPatience) {
    zembrit::testing::eventually(
        [] {
          GlobalUpdateManager::global_mut()->process_messages();
          return !std::holds_alternative<S>(GlobalUpdateManager::status());
        },
        limit);
    return GlobalUpdateManager::status();
  }
};

TEST_F(UpdateManagerTest, WithoutManagerNothingHappens) {
  zembrit::testing::LogCapture logs;
  on_check_for_updates();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Update manager not initialized"));
  GlobalUpdateManager::install_update();
  on_restart_app();
  EXPECT_TRUE(std::holds_alternative<status::Idle>(GlobalUpdateManager::status()));
}

TEST_F(UpdateManagerTest, CheckThenInstallEndsInTheInstallError) {
  zembrit::testing::TempDir tmp;
  std::unique_ptr<HttpServer> server;
  server = std::make_unique<HttpServer>([&](const HttpRequestSeen& req, HttpReplyWriter& out) {
    if (req.target == "/releases/manifest.json")
      out.reply(200, "OK", {}, manifest("v0.3.0", asset("Zembrit.dmg", server->url("/Zembrit.dmg"))));
    else
      out.reply(200, "OK", {}, "dmg-bytes");
  });
  std::map<std::string, std::function<void()>> actions;
  std::vector<std::string> opened;
  zembrit::testing::LogCapture logs;
  init({.base_url = server->url("").substr(0, server->url("").size() - 0),
        .register_action = [&](const std::string& name, std::function<void()> f) { actions[name] = f; },
        .open_url = [&](const std::string& url) { opened.push_back(url); },
        .temp_dir = tmp.path()});
  EXPECT_TRUE(logs.contains("Initializing Zembrit update manager, version: 0.2.0"));
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_TRUE(actions.count(kCheckForUpdates) && actions.count(kViewReleaseNotes) && actions.count(kInstallUpdate) &&
              actions.count(kRestartApp));

  // Install in any state but Available starts nothing.
  GlobalUpdateManager::install_update();
  EXPECT_TRUE(std::holds_alternative<status::Idle>(GlobalUpdateManager::status()));

  actions[kCheckForUpdates]();
  auto s = wait_past<status::Checking>();
  ASSERT_TRUE(std::holds_alternative<status::Available>(s));
  EXPECT_EQ(std::get<status::Available>(s).info.version, "v0.3.0");

  actions[kInstallUpdate]();
  // A second click finds no Available and starts no second download.
  actions[kInstallUpdate]();
  s = wait_past<status::Downloading>();
  s = std::holds_alternative<status::Installing>(s) ? wait_past<status::Installing>() : s;
  ASSERT_TRUE(std::holds_alternative<status::Error>(s));
  EXPECT_EQ(std::get<status::Error>(s).message, "DMG installation not supported on this platform");
  EXPECT_EQ(server->request_count(), 2);

  actions[kViewReleaseNotes]();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].ends_with("/releases"));
}

TEST_F(UpdateManagerTest, LastMessageWins) {
  init({});
  auto* m = GlobalUpdateManager::global_mut();
  m->sender.send(message::DownloadProgress{7});
  m->sender.send(message::CheckCompleted{NoUpdate{}});
  // Queued messages are not applied by a status read.
  EXPECT_TRUE(std::holds_alternative<status::Idle>(GlobalUpdateManager::status()));
  m->sender.send(message::CheckCompleted{std::string("boom")});
  m->process_messages();
  EXPECT_EQ(GlobalUpdateManager::status(), UpdateStatus{status::Error{"boom"}});
}

}  // namespace
}  // namespace zembrit::updater
