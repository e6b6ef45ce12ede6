/*
 * Exercises the updater against scripted HTTP servers placed behind TLS. check_for_updates and
 * download_update are called directly with a fresh UpdateChannel, and their messages are drained
 * with try_recv right after the call returns, so each call has queued everything by then. The
 * global manager is then driven through init, its registered actions and process_messages, the way
 * the UI uses it. manifest and asset build manifest JSON. TlsServer pairs a plain HttpServer with
 * a TLS front and client options that trust the test's own certificate authority.
 * UpdateManagerTest drops the global after each test.
 */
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
#include "tests/support/test_pki.h"
#include "tests/support/tls_front.h"
#include "updater/update_worker.h"

namespace zembrit::updater {
namespace {

using namespace std::chrono_literals;
using zembrit::testing::HttpReplyWriter;
using zembrit::testing::HttpRequestSeen;
using zembrit::testing::HttpServer;

// Joins the pieces as raw text with no escaping, so tags and asset text must not contain quotes or
// backslashes.
std::string manifest(std::string tag, std::string assets) {
  return R"({"tag_name":")" + tag + R"(","name":"n","body":"b","prerelease":false,"assets":[)" + assets + "]}";
}
// Every asset claims size 3, which is why each expected UpdateInfo below carries 3.
std::string asset(std::string name, std::string url) {
  return R"({"name":")" + name + R"(","browser_download_url":")" + url + R"(","size":3})";
}

// A scripted HTTP server behind TLS, with a certificate authority of the test's own: update
// traffic speaks only https.
struct TlsServer {
  explicit TlsServer(HttpServer::Handler handler) : plain(std::move(handler)) {}
  std::string url(std::string_view path) const { return front.url(path); }
  // Keeps the default update limits and only adds the test CA file, so the client accepts the
  // front's certificate.
  HttpClientOptions options() const {
    auto o = default_update_client_options();
    o.ca_file = pki.ca_cert.string();
    return o;
  }

  // Members are built in declaration order: the directory, then the certificates written into it,
  // then the plain server, then the front. The front reads the server's port and the certificate
  // files, so it must stay last.
  zembrit::testing::TempDir certs;
  zembrit::testing::TestPki pki = zembrit::testing::make_test_pki(certs.path());
  HttpServer plain;
  zembrit::testing::TlsFront front{plain.port(), pki.server_cert, pki.server_key};
};

// Runs one check against a manifest served at /releases/manifest.json.
CheckOutcome check_with(const std::string& body, int status = 200, std::string reason = "OK") {
  // The handler captures status, reason and body by reference; the server is destroyed at the end
  // of check_with, so those references stay valid while it runs.
  TlsServer server([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.reply(status, reason, {{"Content-Type", "application/json"}}, body);
  });
  auto [sender, receiver] = UpdateChannel::make();
  // The manifest is checked against a current version of 0.2.0, the base for every case below.
  check_for_updates(server.url("/releases/manifest.json"), std::make_shared<const HttpClient>(server.options()),
                    loose_version("0.2.0"), sender);
  auto m = receiver.try_recv();
  EXPECT_TRUE(m);
  EXPECT_FALSE(receiver.try_recv()) << "exactly one message per check";
  // Every check must ask for JSON and send the updater's User-Agent.
  EXPECT_EQ(server.plain.requests().at(0).header("Accept"), "application/json");
  EXPECT_EQ(server.plain.requests().at(0).header("User-Agent"), "Zembrit-Updater/1.0");
  // std::get throws if the single message is not a CheckCompleted, which fails the test.
  return std::get<message::CheckCompleted>(*m).outcome;
}

TEST(UpdateCheckTest, ManifestVariants) {
  const std::string one = asset("setup.exe", "https://h/setup.exe");
  struct Case {
    std::string body;
    CheckOutcome want;
  } cases[] = {
      {manifest("v0.3.0", one), UpdateInfo{"v0.3.0", "https://h/setup.exe", 3}},
      {manifest("vv0.3.0", one), UpdateInfo{"vv0.3.0", "https://h/setup.exe", 3}},
      {manifest("v0.2.0", one), NoUpdate{}},
      {manifest("0.1.9", one), NoUpdate{}},
      {manifest("v0.2.0-beta.1", one), NoUpdate{}},
      {manifest("v0.2.0+build.5", one), UpdateInfo{"v0.2.0+build.5", "https://h/setup.exe", 3}},
      {manifest("v0.3.0", ""), std::string("No download assets found in release")},
      {manifest("v0.3.0", one + "," + asset("app.dmg", "https://h/app.dmg")), UpdateInfo{"v0.3.0", "https://h/app.dmg", 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_with(c.body), c.want) << c.body;

  // An uppercase V prefix and a repeated JSON key are both refused with an error text. For the
  // repeated key, the text must mention "duplicate".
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
  // Pads with spaces up to exactly kMaxManifestBytes (1048576). JSON allows trailing whitespace,
  // so a body of 1048576 bytes still parses, and one more space fails.
  fits += std::string(kMaxManifestBytes - fits.size(), ' ');
  EXPECT_EQ(check_with(fits), (CheckOutcome{UpdateInfo{"v0.3.0", "https://h/setup.exe", 3}}));
  EXPECT_EQ(check_with(fits + " "), CheckOutcome{refused});

  // An endless chunked body: the check ends after the first mebibyte, the server sees the end.
  std::atomic<std::size_t> sent{0};
  // Sends 64 KiB chunks until 64 × kMaxManifestBytes have gone out, or until chunk() fails. sent
  // counts only the chunks that were written.
  TlsServer endless([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.begin_chunked(200, "OK", {{"Content-Type", "application/json"}});
    const std::string piece(64 * 1024, ' ');
    while (sent < 64 * kMaxManifestBytes && out.chunk(piece)) sent += piece.size();
  });
  auto [sender, receiver] = UpdateChannel::make();
  check_for_updates(endless.url("/releases/manifest.json"), std::make_shared<const HttpClient>(endless.options()),
                    loose_version("0.2.0"), sender);
  auto m = receiver.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<message::CheckCompleted>(*m).outcome, CheckOutcome{refused});
  // Had the client read the body to the end, sent would have reached 64 × kMaxManifestBytes. A
  // lower count shows the client stopped reading after the limit.
  EXPECT_LT(sent.load(), 64 * kMaxManifestBytes) << "the transfer was stopped";
}

// The server's own reason phrase is ignored. The error text uses the standard phrase for the code,
// and "<unknown status code>" for a code with none, such as 599.
TEST(UpdateCheckTest, ServerErrorsUseTheStandardReasonPhrase) {
  EXPECT_EQ(check_with("nope", 404, "Nothing To See"), CheckOutcome{std::string("Update server request failed: 404 Not Found")});
  EXPECT_EQ(check_with("", 599, "Odd"), CheckOutcome{std::string("Update server request failed: 599 <unknown status code>")});
}

// Holds every message one download sent, oldest first, and the directory it wrote to.
struct Download {
  std::vector<UpdateMessage> messages;
  std::filesystem::path dir;
};

// A non-empty url replaces server.url(path), so a download can be aimed at a different server.
// When options is empty, the server's options are used.
Download run_download(TlsServer& server, std::string path, std::uint64_t size, const std::filesystem::path& dir,
                      std::optional<HttpClientOptions> options = std::nullopt, std::string url = "") {
  auto [sender, receiver] = UpdateChannel::make();
  if (url.empty()) url = server.url(path);
  download_update(url, size, std::make_shared<const HttpClient>(options.value_or(server.options())), sender, dir);
  Download d{{}, dir};
  while (auto m = receiver.try_recv()) d.messages.push_back(std::move(*m));
  return d;
}

const DownloadOutcome& outcome_of(const Download& d) {
  // Assumes the last message is a DownloadCompleted; std::get throws otherwise.
  return std::get<message::DownloadCompleted>(d.messages.back()).outcome;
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
  // Uses the error_code overloads because the server thread polls this while the client is still
  // creating or renaming its file. A file that vanishes mid-listing then does not throw.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) bytes += e.file_size(ec);
  return bytes;
}

// Content-Length 4 arrives as parts of 2, 1 and 1 bytes, so progress is 2/4 = 50, 3/4 = 75 and 4/4
// = 100. A SetStatus comes just before the final DownloadCompleted, and the final outcome is the
// platform's install error.
TEST(UpdateDownloadTest, ProgressPerChunkThenInstallFailsOnThisPlatform) {
  zembrit::testing::TempDir tmp;
  TlsServer server([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    std::uintmax_t sent = 0;
    for (std::string_view part : {"ab", "c", "d"}) {
      out.write(part);
      sent += part.size();
      // The next part goes once the client has written this one, so that each arrives alone.
      (void)zembrit::testing::eventually([&] { return bytes_in(tmp.path()) >= sent; });
    }
  });
  auto d = run_download(server, "/dl/Zembrit.dmg", 4, tmp.path());
  std::vector<int> progress;
  for (const auto& m : d.messages)
    if (auto* p = std::get_if<message::DownloadProgress>(&m)) progress.push_back(p->percent);
  EXPECT_EQ(progress, (std::vector<int>{50, 75, 100}));
  ASSERT_GE(d.messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<message::SetStatus>(d.messages[d.messages.size() - 2]));
  const auto& done = std::get<message::DownloadCompleted>(d.messages.back());
  EXPECT_EQ(done.outcome, DownloadOutcome{std::string("DMG installation not supported on this platform")});

  // The file stays as "zembrit_update_<last segment>", written under a name of its own that
  // nobody could have prepared, private to the user.
  const auto files = files_in(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), "zembrit_update_Zembrit.dmg");
  std::ifstream in(files[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcd");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // Only the owner may read or write the downloaded file (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A symlink sits at the download's final name and points at another file. The download must not
// write through it, so the victim keeps its "keep" text.
TEST(UpdateDownloadTest, PlantedLinkIsNotFollowed) {
  zembrit::testing::TempDir tmp;
  const auto victim = tmp.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, tmp.path() / "zembrit_update_Zembrit.dmg");
  TlsServer server([](const HttpRequestSeen&, HttpReplyWriter& out) { out.reply(200, "OK", {}, "payload"); });
  run_download(server, "/Zembrit.dmg", 7, tmp.path());
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

// A chunked reply carries no Content-Length, so no percentage is computed and no DownloadProgress
// is sent. Its 3 + 3 bytes match the size of 6, so the download still completes. The sleep keeps
// the two chunks apart.
TEST(UpdateDownloadTest, ChunkedWithoutLengthSendsNoProgress) {
  zembrit::testing::TempDir tmp;
  TlsServer server([](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.begin_chunked(200, "OK");
    out.chunk("abc");
    std::this_thread::sleep_for(30ms);
    out.chunk("def");
    out.end_chunked();
  });
  auto d = run_download(server, "/file", 6, tmp.path());
  for (const auto& m : d.messages) EXPECT_FALSE(std::holds_alternative<message::DownloadProgress>(m));
  EXPECT_TRUE(std::holds_alternative<message::DownloadCompleted>(d.messages.back()));
}

// A 404 ends in exactly one message, with the standard reason phrase, and leaves no file.
TEST(UpdateDownloadTest, FailuresEndInOneErrorMessage) {
  zembrit::testing::TempDir tmp;
  TlsServer not_found([](const HttpRequestSeen&, HttpReplyWriter& out) { out.reply(404, "Gone Fishing", {}, ""); });
  auto d = run_download(not_found, "/x", 3, tmp.path());
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(std::get<message::DownloadCompleted>(d.messages[0]).outcome,
            DownloadOutcome{std::string("Download failed: 404 Not Found")});
  EXPECT_TRUE(files_in(tmp.path()).empty()) << "no file for a refused download";

  // A body that stops arriving fails after the stall limit, however long the whole download may take.
  TlsServer stalls([](const HttpRequestSeen&, HttpReplyWriter& out) {
    // Announces 10 bytes, sends 2, then holds the connection for 2.5 s. With the stall limit at 1
    // s, the client gives up first. An error other than the install error shows the download never
    // reached installation.
    out.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    std::this_thread::sleep_for(2500ms);
  });
  auto options = stalls.options();
  options.download_limits.stall = 1s;
  d = run_download(stalls, "/slow", 10, tmp.path(), options);
  const auto& outcome = std::get<message::DownloadCompleted>(d.messages.back()).outcome;
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome), "DMG installation not supported on this platform");
  EXPECT_TRUE(files_in(tmp.path()).empty()) << "the partial file of a stalled download is removed";

  // A body cut off before its declared length: an error, and no file either, try after try.
  TlsServer cut([](const HttpRequestSeen&, HttpReplyWriter& out) {
    // Closes after 6 of the 100 announced bytes. The run is repeated so that a partial file left
    // by the first try would show up in the final listing.
    out.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabcdef");
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    d = run_download(cut, "/Zembrit.dmg", 100, tmp.path());
    const auto& cut_outcome = std::get<message::DownloadCompleted>(d.messages.back()).outcome;
    ASSERT_TRUE(std::holds_alternative<std::string>(cut_outcome));
    EXPECT_NE(std::get<std::string>(cut_outcome), "DMG installation not supported on this platform");
  }
  EXPECT_TRUE(files_in(tmp.path()).empty()) << "cut downloads leave no file";
}

// Only a file of the manifest's size is a download: one announced or sent shorter or longer is a
// failure, logged with its cause, and leaves no file.
TEST(UpdateDownloadTest, ADownloadOfAnotherSizeThanTheManifestsFails) {
  // A mismatched Content-Length (3 or 9 against 6) is refused from the header. Chunked bodies are
  // checked by counting bytes: the short one when it ends at 3, the long one once it passes 6. No
  // SetStatus is sent, so installation is never started, and the cause is logged at Warn.
  struct Case {
    const char* name;
    std::string reply;  // the whole answer
    std::string cause;
  } cases[] = {
      {"a length shorter than the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabcdef",
       "the server announced 3 bytes where the release names 6"},
      {"a length longer than the release",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nabcdefghi",
       "the server announced 9 bytes where the release names 6"},
      {"a chunked body that ends early",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "the download has 3 bytes where the release names 6"},
      {"a chunked body that goes on",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcdefgh\r\n0\r\n\r\n",
       "the download is longer than the 6 bytes the release names"},
  };
  for (const auto& c : cases) {
    zembrit::testing::TempDir tmp;
    zembrit::testing::LogCapture logs;
    TlsServer server([&](const HttpRequestSeen&, HttpReplyWriter& out) { out.write(c.reply); });
    auto d = run_download(server, "/Zembrit.dmg", 6, tmp.path());
    EXPECT_EQ(outcome_of(d), DownloadOutcome{c.cause}) << c.name;
    for (const auto& m : d.messages) EXPECT_FALSE(std::holds_alternative<message::SetStatus>(m)) << c.name;
    EXPECT_TRUE(files_in(tmp.path()).empty()) << c.name;
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Update download failed: " + c.cause)) << c.name;
  }
}

// Update traffic decides what gets installed: a plain http:// address is not asked, and an https
// download redirected to http:// is not followed.
TEST(UpdateDownloadTest, OnlyHttpsIsFollowed) {
  zembrit::testing::TempDir tmp;
  // A server without TLS; no request may ever reach it.
  HttpServer plain([](const HttpRequestSeen&, HttpReplyWriter& out) { out.reply(200, "OK", {}, "abcdef"); });
  TlsServer redirects([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    out.reply(302, "Found", {{"Location", plain.url("/Zembrit.dmg")}}, "");
  });
  auto d = run_download(redirects, "", 6, tmp.path(), std::nullopt, plain.url("/Zembrit.dmg"));
  EXPECT_EQ(outcome_of(d), DownloadOutcome{"the update address is not an https:// address: " + plain.url("/Zembrit.dmg")});
  d = run_download(redirects, "/Zembrit.dmg", 6, tmp.path());
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome_of(d)));
  EXPECT_NE(std::get<std::string>(outcome_of(d)).find("only https:// addresses are followed"), std::string::npos)
      << std::get<std::string>(outcome_of(d));
  // The https server saw only the second download's request, and the plain server saw none.
  EXPECT_EQ(plain.request_count(), 0);
  EXPECT_EQ(redirects.plain.request_count(), 1);
  EXPECT_TRUE(files_in(tmp.path()).empty());

  // The manifest too.
  auto [sender, receiver] = UpdateChannel::make();
  check_for_updates(plain.url("/releases/manifest.json"), std::make_shared<const HttpClient>(redirects.options()),
                    loose_version("0.2.0"), sender);
  const auto outcome = std::get<message::CheckCompleted>(*receiver.try_recv()).outcome;
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome).find("only https:// addresses are followed"), std::string::npos);
  EXPECT_EQ(plain.request_count(), 0);
}

// Each completed download replaces the last one of that file instead of adding another copy.
TEST(UpdateDownloadTest, ACompletedDownloadReplacesTheLast) {
  zembrit::testing::TempDir tmp;
  int round = 0;
  TlsServer server([&](const HttpRequestSeen&, HttpReplyWriter& out) {
    // "first!" and "second" are both 6 bytes, matching the size of 6. Every later round gets
    // "second".
    out.reply(200, "OK", {}, ++round == 1 ? "first!" : "second");
  });
  for (int i = 0; i < 3; ++i) {
    auto d = run_download(server, "/Zembrit.dmg", 6, tmp.path());
    EXPECT_EQ(outcome_of(d), DownloadOutcome{std::string("DMG installation not supported on this platform")});
  }
  // Three downloads leave one file holding the newest body.
  const auto files = files_in(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
}

TEST(UpdateDownloadTest, FileNameIsTheLastSegment) {
  // Everything after the last '/' is kept, query and fragment included. A trailing slash gives an
  // empty segment, and a string with no slash comes back whole.
  EXPECT_EQ(last_segment("https://h/a/b/app.dmg?sig=1#f"), "app.dmg?sig=1#f");
  EXPECT_EQ(last_segment("https://h/a/"), "");
  EXPECT_EQ(last_segment("noslash"), "noslash");
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  // Dropping the global keeps one test's manager, channel and callbacks from reaching the next
  // test.
  void TearDown() override { reset_global(); }

  // Applies messages until the status is no longer `while_status`.
  template <class S>
  UpdateStatus wait_past(std::chrono::milliseconds limit = zembrit::testing::kPatience) {
    // Each poll applies the queued messages and then rereads the status. This requires a
    // registered manager, because global_mut() is dereferenced without a check.
    zembrit::testing::eventually(
        [] {
          GlobalUpdateManager::global_mut()->process_messages();
          return !std::holds_alternative<S>(GlobalUpdateManager::status());
        },
        limit);
    // Whether eventually succeeded is not checked, so a timeout surfaces as the caller's assertion
    // on the returned status.
    return GlobalUpdateManager::status();
  }
};

TEST_F(UpdateManagerTest, WithoutManagerNothingHappens) {
  zembrit::testing::LogCapture logs;
  // With no manager, the check action only logs a warning. Install and restart change nothing, and
  // the status reads Idle.
  on_check_for_updates();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Update manager not initialized"));
  GlobalUpdateManager::install_update();
  on_restart_app();
  EXPECT_TRUE(std::holds_alternative<status::Idle>(GlobalUpdateManager::status()));
}

TEST_F(UpdateManagerTest, CheckThenInstallEndsInTheInstallError) {
  zembrit::testing::TempDir tmp;
  std::unique_ptr<TlsServer> server;
  // The handler reaches the server through the unique_ptr it is assigned to, so the manifest can
  // name this server's own download address. It only runs once a request arrives, after the
  // assignment.
  server = std::make_unique<TlsServer>([&](const HttpRequestSeen& req, HttpReplyWriter& out) {
    if (req.target == "/releases/manifest.json")
      out.reply(200, "OK", {}, manifest("v0.3.0", asset("Zembrit.dmg", server->url("/Zembrit.dmg"))));
    else
      out.reply(200, "OK", {}, "dmg");
  });
  std::map<std::string, std::function<void()>> actions;
  std::vector<std::string> opened;
  zembrit::testing::LogCapture logs;
  // Designated initializers must follow InitOptions' member order.
  init({.base_url = server->url(""),
        .register_action = [&](const std::string& name, std::function<void()> f) { actions[name] = f; },
        .open_url = [&](const std::string& url) { opened.push_back(url); },
        .temp_dir = tmp.path(),
        .client_options = server->options()});
  // The default version_text is logged by init; this expects it to be 0.2.0.
  EXPECT_TRUE(logs.contains("Initializing Zembrit update manager, version: 0.2.0"));
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_TRUE(actions.count(kCheckForUpdates) && actions.count(kViewReleaseNotes) && actions.count(kInstallUpdate) &&
              actions.count(kRestartApp));

  // Install in any state but Available starts nothing.
  GlobalUpdateManager::install_update();
  EXPECT_TRUE(std::holds_alternative<status::Idle>(GlobalUpdateManager::status()));

  actions[kCheckForUpdates]();
  // The note reads "checking" before any message has been applied.
  EXPECT_EQ(status_note(*GlobalUpdateManager::try_global()), "Checking for updates…");
  auto s = wait_past<status::Checking>();
  ASSERT_TRUE(std::holds_alternative<status::Available>(s));
  EXPECT_EQ(std::get<status::Available>(s).info.version, "v0.3.0");

  actions[kInstallUpdate]();
  // A second click finds no Available and starts no second download.
  actions[kInstallUpdate]();
  s = wait_past<status::Downloading>();
  // Installing may or may not be caught by the polling, depending on timing, so it is waited past
  // only when seen.
  s = std::holds_alternative<status::Installing>(s) ? wait_past<status::Installing>() : s;
  ASSERT_TRUE(std::holds_alternative<status::Error>(s));
  EXPECT_EQ(std::get<status::Error>(s).message, "DMG installation not supported on this platform");
  EXPECT_EQ(status_note(*GlobalUpdateManager::try_global()),
            "Update download failed: DMG installation not supported on this platform");
  EXPECT_EQ(server->plain.request_count(), 2);

  actions[kViewReleaseNotes]();
  ASSERT_EQ(opened.size(), 1u);
  // The release notes page is base_url + "/releases".
  EXPECT_TRUE(opened[0].ends_with("/releases"));
}

// Whatever the server does, a check ends in a note the window shows, and a failure is logged
// with its cause.
TEST_F(UpdateManagerTest, EveryCheckEndsInANote) {
  // Each case runs against a fresh manager. A failure's note must start with the expected text and
  // also appear in the log at Warn.
  struct Case {
    const char* name;
    std::function<void(HttpReplyWriter&)> reply;
    std::string note_start;
  } cases[] = {
      {"no newer release", [](HttpReplyWriter& out) { out.reply(200, "OK", {}, manifest("v0.2.0", "")); },
       "Up to date (0.2.0)"},
      {"not found", [](HttpReplyWriter& out) { out.reply(404, "Not Found", {}, ""); },
       "Update check failed: Update server request failed: 404 Not Found"},
      {"garbage", [](HttpReplyWriter& out) { out.reply(200, "OK", {}, "<html>"); }, "Update check failed: "},
      {"a stall", [](HttpReplyWriter&) { std::this_thread::sleep_for(2500ms); }, "Update check failed: "},
  };
  for (const auto& c : cases) {
    zembrit::testing::LogCapture logs;
    TlsServer server([&](const HttpRequestSeen&, HttpReplyWriter& out) { c.reply(out); });
    auto options = server.options();
    options.check_limits.total = 1s;
    InitOptions init_options;
    init_options.base_url = server.url("");
    init_options.client_options = options;
    init(std::move(init_options));
    on_check_for_updates();
    wait_past<status::Checking>();
    const auto note = status_note(*GlobalUpdateManager::try_global());
    ASSERT_TRUE(note) << c.name;
    EXPECT_TRUE(note->starts_with(c.note_start)) << c.name << ": " << *note;
    if (c.note_start.starts_with("Update check failed: ")) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, *note)) << c.name;
    }
    // Dropping the global here lets the next case's init start from a fresh manager.
    reset_global();
  }
  // A manager that was never checked has no note. It is built outside the global with a sender and
  // receiver from two separate channels, which is enough here.
  EXPECT_FALSE(status_note(GlobalUpdateManager(UpdateChannel::make().first, UpdateChannel::make().second)))
      << "no note before the first check";
}

TEST_F(UpdateManagerTest, LastMessageWins) {
  init({});
  auto* m = GlobalUpdateManager::global_mut();
  // Three messages are queued directly on the manager's own sender.
  m->sender.send(message::DownloadProgress{7});
  m->sender.send(message::CheckCompleted{NoUpdate{}});
  // Queued messages are not applied by a status read.
  EXPECT_TRUE(std::holds_alternative<status::Idle>(GlobalUpdateManager::status()));
  m->sender.send(message::CheckCompleted{std::string("boom")});
  // process_messages applies all three oldest first, so the final CheckCompleted decides the
  // status: Error "boom".
  m->process_messages();
  EXPECT_EQ(GlobalUpdateManager::status(), UpdateStatus{status::Error{"boom"}});
}

}  // namespace
}  // namespace zembrit::updater
