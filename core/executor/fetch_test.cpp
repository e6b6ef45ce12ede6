// The document fetch against a loopback HTTP server that counts requests, and the blob folder.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "executor/fetch.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "types/blob_store.h"

namespace zembrit::executor {
namespace {

// Turns fetched bytes into a string so they can be compared with the server's text bodies.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Each test gets its own blob folder and a loopback server whose handler picks its answer by
// request target; the done flag lets the stalling and trickling handlers return once the test is
// over.
class Fetch : public ::testing::Test {
 protected:
  Fetch()
      : server([this](const testing::HttpRequestSeen& request, testing::HttpReplyWriter& out) {
          if (request.target == "/missing.pdf") {
            out.reply(404, "Nope", {}, "not here");
          } else if (request.target == "/odd.pdf") {
            out.reply(599, "Whatever", {}, "");
          } else if (request.target == "/stall.pdf") {
            // The header promises 100 bytes but only the 11 of "only a part" follow, so the client
            // keeps waiting for data that never comes.
            out.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
            // Stalls until the test is over (at most 5 s).
            zembrit::testing::eventually([this] { return done.load(); }, std::chrono::seconds(5));
          } else if (request.target == "/trickle.pdf") {
            // One byte every 100 ms: never silent long enough to stall, 20 s in all.
            out.write("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n");
            // At most 200 bytes at 100 ms apiece, about 20 s. The loop also stops when the test
            // ends or a write fails because the client has closed the connection.
            for (int i = 0; i < 200 && !done; ++i) {
              if (!out.write("x")) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
          } else {
            // Every other target gets a body that names the target, so a test can tell which URL
            // served the bytes it got.
            out.reply(200, "OK", {}, "content of " + request.target);
          }
        }) {
    std::filesystem::create_directories(blobs.path());
  }

  // Short limits keep the failure tests quick: a 300 ms stall timeout sits well under the 4 s
  // bound checked in the stall test, and the 2 s connect limit bounds the tests that reach a
  // closed port.
  FetchPlace place() {
    FetchPlace p{blobs.path(), "Zembrit/test", {}};
    p.http.connect_timeout = std::chrono::seconds(2);
    p.http.stall_timeout = std::chrono::milliseconds(300);
    return p;
  }
  // A document on the loopback server that has no data of its own yet, with `local` as the name of
  // its copy in the blob folder.
  Document http_doc(const std::string& path_on_server, std::string local) {
    return Document{server.url(path_on_server), std::move(local), std::nullopt, "application/pdf"};
  }

  // The body runs before any member is destroyed, so the handlers blocked on `done` return before
  // the server shuts down.
  ~Fetch() override { done = true; }

  // Declaration order matters: `server` is destroyed first, while `done` and the blob folder still
  // exist for its running handlers.
  std::atomic<bool> done{false};
  testing::TempDir blobs;
  testing::HttpServer server;
};

// The first fetch downloads and writes the blob, and the second is served from that copy without a
// request. The logged size 23 is "content of " (11 bytes) plus "/a/label.pdf" (12 bytes).
TEST_F(Fetch, DownloadsOnceThenUsesTheLocalCopy) {
  testing::LogCapture logs;
  Document first = http_doc("/a/label.pdf", "label.pdf");
  auto bytes = fetch_step(first, place());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(text_of(*bytes), "content of /a/label.pdf");
  EXPECT_EQ(first.data, *bytes);
  EXPECT_EQ(testing::read_file(blobs / "label.pdf"), "content of /a/label.pdf");
  EXPECT_TRUE(logs.contains("Saved local file for HTTP URL: ")) << logs.text();
  ASSERT_EQ(server.request_count(), 1);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Zembrit/test");

  logs.clear();
  Document again = http_doc("/a/label.pdf", "label.pdf");
  auto cached = fetch_step(again, place());
  ASSERT_TRUE(cached);
  EXPECT_EQ(text_of(*cached), "content of /a/label.pdf");
  EXPECT_EQ(server.request_count(), 1);
  EXPECT_TRUE(logs.contains("Loaded local file for path: ")) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Using on_fetch, data bytesize: 23"));
}

// A signed URL is downloaded whole but logged without its query and fragment.
TEST_F(Fetch, LinesShowTheUrlWithoutItsQuery) {
  testing::LogCapture logs;
  // The fragment is never sent to the server, so the request target below ends at the query. The
  // log lines must show neither the query nor the fragment.
  Document signed_doc = http_doc("/s/doc.pdf?X-Amz-Signature=f00d&token=t0#page=2", "doc.pdf");
  auto bytes = fetch_step(signed_doc, place());
  ASSERT_TRUE(bytes) << bytes.error().message;
  ASSERT_EQ(server.request_count(), 1);
  EXPECT_EQ(server.requests()[0].target, "/s/doc.pdf?X-Amz-Signature=f00d&token=t0");
  EXPECT_TRUE(logs.contains("Loading document from URL: " + server.url("/s/doc.pdf"))) << logs.text();
  EXPECT_TRUE(logs.contains("Local file not found, downloading from URL: " + server.url("/s/doc.pdf")));
  EXPECT_EQ(logs.text().find("f00d"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("page=2"), std::string::npos) << logs.text();
}

// The blob of a web document is named after its whole URL: the lines that name the local copy
// show it without the URL's user info, path parameters, query and fragment.
TEST_F(Fetch, LinesShowTheLocalCopyWithoutTheUrlsSecrets) {
  testing::LogCapture logs;
  const std::string url = "http://user:PWSECRET@" + server.url("/s;jsessionid=JSECRET/doc.pdf?sig=QSECRET#FSECRET").substr(7);
  Document doc = document::from_url_or_path(url).value();
  ASSERT_TRUE(document::store(doc, blobs.path()));
  const std::string shown = (blobs / document::shown_path(doc)).string();
  // The blob name is built from the host, port and path with the separators turned into dashes.
  // The path parameter, query and fragment leave no trace in it.
  EXPECT_EQ(document::shown_path(doc), "http-127-0-0-1-" + std::to_string(server.port()) + "-s-doc-pdf.pdf");
  // Copies of the same document: the first fetch downloads, and the second finds the copy, so one
  // request in all.
  for (int i = 0; i < 2; ++i) {  // downloaded, then read from the local copy
    Document again = doc;
    auto bytes = fetch_step(again, place());
    ASSERT_TRUE(bytes) << bytes.error().message;
  }
  ASSERT_EQ(server.request_count(), 1);
  EXPECT_EQ(server.requests()[0].target, "/s;jsessionid=JSECRET/doc.pdf?sig=QSECRET");
  EXPECT_TRUE(logs.contains("Attempting to load local file from path: `" + shown + "'")) << logs.text();
  EXPECT_TRUE(logs.contains("Saved local file for HTTP URL: " + shown)) << logs.text();
  EXPECT_TRUE(logs.contains("Loaded local file for path: " + shown)) << logs.text();
  std::string lower = logs.text();
  // Lowercased so that a secret shown in any letter case is still caught.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* secret : {"pwsecret", "qsecret", "fsecret", "jsecret"})
    EXPECT_EQ(lower.find(secret), std::string::npos) << secret << " in:\n" << logs.text();
}

// Both URLs map to the same blob name. Each fetch finds a copy that remembers the other URL, so
// all three fetches download, which makes 3 requests.
TEST_F(Fetch, ACopyServesOnlyTheUrlItCameFrom) {
  Document a = http_doc("/a/label.pdf", "label.pdf");
  Document b = http_doc("/b/label.pdf", "label.pdf");
  ASSERT_TRUE(fetch_step(a, place()));
  auto bytes_b = fetch_step(b, place());
  ASSERT_TRUE(bytes_b);
  EXPECT_EQ(text_of(*bytes_b), "content of /b/label.pdf");
  Document a_again = http_doc("/a/label.pdf", "label.pdf");
  auto bytes_a = fetch_step(a_again, place());
  ASSERT_TRUE(bytes_a);
  EXPECT_EQ(text_of(*bytes_a), "content of /a/label.pdf");
  EXPECT_EQ(server.request_count(), 3);
}

// Two failing statuses, one of them without a standard reason phrase. Neither may leave a blob
// behind or set the document's data.
TEST_F(Fetch, FailedDownloadsWriteNothing) {
  struct Case {
    const char* target;
    const char* error;
  } cases[] = {
      {"/missing.pdf", "Failed to download document: HTTP 404 Not Found"},
      {"/odd.pdf", "Failed to download document: HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    Document doc = http_doc(c.target, "doc.pdf");
    auto bytes = fetch_step(doc, place());
    ASSERT_FALSE(bytes) << c.target;
    EXPECT_EQ(bytes.error().message, c.error);
    EXPECT_FALSE(std::filesystem::exists(blobs / "doc.pdf"));
    // A failed fetch leaves the document's data unset, so a later step cannot print an error body.
    EXPECT_FALSE(doc.data);
  }
}

// The server goes silent after part of the body. The 300 ms stall timeout should end the fetch
// long before the handler gives up after 5 s.
TEST_F(Fetch, AStalledServerEndsTheDownload) {
  Document doc = http_doc("/stall.pdf", "stall.pdf");
  const auto start = std::chrono::steady_clock::now();
  auto bytes = fetch_step(doc, place());
  ASSERT_FALSE(bytes);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(bytes.error().message.starts_with("error sending request for url (" + server.url("/stall.pdf") + "): "))
      << bytes.error().message;
  EXPECT_FALSE(std::filesystem::exists(blobs / "stall.pdf"));
}

// A byte every 100 ms never leaves the line silent for the 300 ms stall timeout, so only the 1.5 s
// overall limit ends this transfer, and it is named in the error.
TEST_F(Fetch, ATricklingServerEndsTheDownloadAtTheOverallLimit) {
  Document doc = http_doc("/trickle.pdf", "trickle.pdf");
  FetchPlace p = place();
  p.http.total_timeout = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto bytes = fetch_step(doc, p);
  ASSERT_FALSE(bytes);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(bytes.error().message,
            "error sending request for url (" + server.url("/trickle.pdf") + "): the transfer took longer than 1.5s");
  EXPECT_FALSE(std::filesystem::exists(blobs / "trickle.pdf"));
  EXPECT_FALSE(doc.data);
  // The limit is ten minutes unless set.
  EXPECT_EQ(HttpSettings{}.total_timeout, std::chrono::minutes(10));
}

// A free port has no listener, so the connect fails and the client's own error text is passed on.
TEST_F(Fetch, AServerThatIsNotThereFailsWithTheClientsError) {
  const int port = testing::free_tcp_port();
  Document doc{"http://127.0.0.1:" + std::to_string(port) + "/x.pdf", "x.pdf", std::nullopt, "application/pdf"};
  auto bytes = fetch_step(doc, place());
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().message.starts_with("error sending request for url (")) << bytes.error().message;
}

// A job marked as remote must neither reuse the copy made by a local job nor reach any loopback,
// unspecified or IPv4-mapped address. The request count stays at 1 and the earlier copy is
// untouched.
TEST_F(Fetch, AJobFromAnotherMachineConnectsToNoAddressOfThisMachine) {
  // A copy this machine's own job downloaded earlier from its loopback service.
  Document own = http_doc("/secret.prn", "secret.prn");
  ASSERT_TRUE(fetch_step(own, place()));
  ASSERT_EQ(server.request_count(), 1);

  const std::string port = std::to_string(server.port());
  const std::vector<std::string> urls = {
      server.url("/secret.prn"),                    // the copy above is not taken either
      "http://localhost:" + port + "/other.prn",    // a name: refused at the connect
      "http://[::1]:" + port + "/other.prn",
      "http://[::ffff:127.0.0.1]:" + port + "/other.prn",
      "http://0.0.0.0:" + port + "/other.prn",
  };
  FetchPlace remote = place();
  remote.public_addresses_only = true;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Document doc{url, "secret.prn", std::nullopt, "application/pdf"};
    auto bytes = fetch_step(doc, remote);
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().message.find("is this machine's own or link-local"), std::string::npos)
        << bytes.error().message;
    EXPECT_FALSE(doc.data);
  }
  EXPECT_EQ(server.request_count(), 1);
  EXPECT_EQ(testing::read_file(blobs / "secret.prn"), "content of /secret.prn");
}

// Each bad local path fails with its own message before any download. The file outside the folder
// is never read or changed, and the server counts no request.
TEST_F(Fetch, PathsOutsideTheBlobFolderAreRefusedBeforeAnyRequest) {
  testing::TempDir elsewhere;
  testing::write_file(elsewhere / "secret.txt", "secret");
  const std::string outside = (elsewhere / "secret.txt").string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "Invalid document path: the path is empty"},
      {outside, "Invalid document path `" + outside + "': the document must lie inside the blob folder"},
      {"../x.pdf", "Invalid document path `../x.pdf': the document must lie inside the blob folder"},
      {"a/../../x.pdf", "Invalid document path `a/../../x.pdf': the document must lie inside the blob folder"},
      {"..", "Invalid document path `..': the document must lie inside the blob folder"},
      {".", "Invalid document path `.': the document must lie inside the blob folder"},
  };
  for (const auto& c : cases) {
    Document doc = http_doc("/doc.pdf", c.path);
    auto bytes = fetch_step(doc, place());
    ASSERT_FALSE(bytes) << c.path;
    EXPECT_EQ(bytes.error().message, c.error);
  }
  Document file_doc{"file://" + outside, outside, std::nullopt, "text/plain"};
  EXPECT_FALSE(fetch_step(file_doc, place()));
  EXPECT_EQ(server.request_count(), 0);
  EXPECT_EQ(testing::read_file(elsewhere / "secret.txt"), "secret");

  // A path inside the folder, absolute or relative, is fine.
  testing::write_file(blobs / "in.txt", "inside");
  // An absolute path is accepted when it lies directly inside the blob folder.
  Document inside{"file://" + (blobs / "in.txt").string(), (blobs / "in.txt").string(), std::nullopt, ""};
  auto bytes = fetch_step(inside, place());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_of(*bytes), "inside");
}

TEST_F(Fetch, LocalCopiesAndAddresses) {
  testing::write_file(blobs / "stored.pdf", "stored bytes");
  // A stored blob is printed from the blob folder whatever the address.
  // An http copy must come from its own URL: this one is downloaded (from nowhere, here).
  Document stored{"http://127.0.0.1:" + std::to_string(testing::free_tcp_port()) + "/other.pdf", "stored.pdf",
                  std::nullopt, ""};
  // This blob has no remembered URL beside it, so an http document does not use it and tries a
  // download from a closed port instead.
  EXPECT_FALSE(fetch_step(stored, place()));
  // A file URL is read from the blob folder by its local name; the path in the URL plays no part.
  Document stored_file{"file:///nowhere/else.pdf", "stored.pdf", std::nullopt, ""};
  auto bytes = fetch_step(stored_file, place());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_of(*bytes), "stored bytes");

  // The error names the full path inside the blob folder.
  Document missing{"file:///whatever.pdf", "gone.pdf", std::nullopt, ""};
  auto none = fetch_step(missing, place());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Failed to read file: `" + (blobs / "gone.pdf").string() + "'");

  // Only http and https are downloaded; other schemes are refused as invalid URLs.
  Document ftp{"ftp://example.com/a.pdf", "a.pdf", std::nullopt, ""};
  auto refused = fetch_step(ftp, place());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid URL: ftp://example.com/a.pdf");

  // Data set by a hook wins, even with an address that is refused.
  testing::LogCapture logs;
  // Data that a hook set are used as they are, before the URL or the local path is checked, and
  // the log names them as coming from the user.
  Document given{"not a url", "", std::vector<std::uint8_t>{1, 2, 3}, ""};
  auto own = fetch_step(given, place());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 3u);
  EXPECT_TRUE(logs.contains("Using on_fetch from user, data bytesize: 3"));
}

}  // namespace
}  // namespace zembrit::executor
