// POST "/api/print": the refusals before the handler, the job handling modes, the queue, and the
// submissions the handler refuses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/run_task.h"
#include "types/digest.h"
#include "webapp/handlers.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

constexpr std::string_view kMessage = "Print job queued successfully.";
const std::string kDoc = R"("document":{"url":"data:text/plain,hello"})";

class PrintApiTest : public testing::ServiceTest {
 protected:
  // Faults of the catalogue's disk are switched on by the tests that need them.
  static void SetUpTestSuite() { zembrit::testing::FaultyDisk::install(); }

  void SetUp() override {
    Printer office;
    office.name = "Office";
    office.state = "idle";
    auto saved = database::save_printer(engine_.db, office);
    ASSERT_TRUE(saved);
    office_id_ = saved->id;
  }

  testing::CurlReply post(const std::string& body,
                          const std::string& content_type = "application/json") {
    static int n = 0;
    auto file = dir_ / ("body-" + std::to_string(n++));
    zembrit::testing::write_file(file, body);
    return curl({"-H", "Content-Type: " + content_type, "--data-binary", "@" + file.string(),
                 server_->url("/api/print")});
  }

  std::vector<PrintJob> rows() {
    auto jobs = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(jobs);
    return jobs ? *jobs : std::vector<PrintJob>{};
  }

  std::vector<PrintJob> queued() {
    std::vector<PrintJob> out;
    auto receiver = engine_.jobs.receiver->blocking_lock();
    while (auto job = receiver->try_receive()) out.push_back(std::move(*job));
    return out;
  }

  std::size_t blob_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(engine_.folders.blobs_dir, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  std::int64_t office_id_ = 0;
  std::unique_ptr<testing::TestServer> server_ = std::make_unique<testing::TestServer>(deps_);
};

struct ModeCase {
  JobHandlingMode mode;
  std::string status_member;  // "" or ,"status":"..."
  int http_status;
  std::string saved_status;  // "" = nothing saved
  bool on_queue;
};

TEST_F(PrintApiTest, JobHandlingModes) {
  const std::vector<ModeCase> cases = {
      {JobHandlingMode::Silent, "", 200, "queued", true},
      {JobHandlingMode::Silent, R"(,"status":"pending")", 200, "queued", true},
      {JobHandlingMode::Confirm, "", 200, "pending", false},
      {JobHandlingMode::Confirm, R"(,"status":"queued")", 200, "queued", true},
      {JobHandlingMode::Confirm, R"(,"status":"held")", 200, "held", false},
      {JobHandlingMode::Reject, "", 503, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::shell_quote(c.status_member) + " mode " + std::to_string(int(c.mode)));
    ASSERT_TRUE(engine_.job_handling->set(c.mode));
    const auto before = rows().size();
    auto reply = post(R"({"printer_name":"Office","via":"ui",)" + kDoc + c.status_member + "}");
    EXPECT_EQ(reply.status, c.http_status);
    auto after = rows();
    auto on_queue = queued();
    EXPECT_EQ(on_queue.size(), c.on_queue ? 1u : 0u);
    if (c.saved_status.empty()) {
      EXPECT_EQ(reply.body, "");
      EXPECT_FALSE(reply.has_header("content-type"));
      EXPECT_EQ(after.size(), before);
      continue;
    }
    ASSERT_EQ(after.size(), before + 1);
    const PrintJob& row = after.front();
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, fmt::format(R"({{"id":{},"status":"{}","message":"{}"}})", row.id,
                                      c.saved_status, kMessage));
    EXPECT_EQ(row.status, c.saved_status);
    EXPECT_EQ(row.via, "api");
    EXPECT_EQ(row.printer_id, office_id_);
    EXPECT_EQ(row.document.mime_type, "application/pdf");
    if (c.on_queue) {
      EXPECT_EQ(on_queue[0].id, row.id);
      EXPECT_EQ(on_queue[0].via, "api");
    }
  }
  EXPECT_GE(blob_count(), 1u);  // the rejected job's blob stays
}

struct RefusalCase {
  std::string content_type;
  std::string body;
  int status;
  std::string reply;  // exact, or a prefix when it ends in "..."
};

TEST_F(PrintApiTest, RefusalsBeforeTheHandler) {
  const std::string valid = R"({"printer_name":"Office",)" + kDoc + "}";
  const std::string deep_arrays = std::string(100'000, '[') + std::string(100'000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100'000; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(100'000, '}');
  const std::vector<RefusalCase> cases = {
      {"text/plain", valid, 415, "Expected request with `Content-Type: application/json`"},
      {"application/x-www-form-urlencoded", valid, 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", valid, 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", std::string(3'000'000, ' '), 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: ..."},
      {"application/json", "", 400, "Failed to parse the request body as JSON: ..."},
      {"application/json", R"({"pages":"2"})", 422,
       "Failed to deserialize the JSON body into the target type: ..."},
      {"application/json", R"({"options":{"copies":-1}})", 422,
       "Failed to deserialize the JSON body into the target type: ..."},
      // 100,000 nested arrays or objects (about 200 and 500 KB) in a member the record ignores.
      {"application/json", R"({"printer_name":"Office",)" + kDoc + R"(,"junk":)" + deep_arrays + "}", 400,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column ..."},
      {"application/json", R"({"printer_name":"Office",)" + kDoc + R"(,"junk":)" + deep_objects + "}", 400,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column ..."},
      {"application/json", std::string(3'000'000, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"application/json", valid + std::string(2'097'153 - valid.size(), ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"application/json", valid + std::string(2'097'152 - valid.size(), ' '), 200, "*"},
      {"application/vnd.siren+json", valid, 200, "*"},
      {"Application/JSON; charset=utf-8", valid, 200, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 30) + " size " +
                 std::to_string(c.body.size()));
    auto reply = post(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    if (c.reply == "*") continue;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    if (c.reply.ends_with("...")) {
      EXPECT_TRUE(reply.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << reply.body;
      EXPECT_GT(reply.body.size(), c.reply.size() - 3);
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  // A chunked body has no length up front: the limit ends it while it is read.
  auto big = dir_ / "big.json";
  zembrit::testing::write_file(big, std::string(2'200'000, ' '));
  auto chunked = curl({"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
                       "--data-binary", "@" + big.string(), server_->url("/api/print")});
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, "Failed to buffer the request body: length limit exceeded");
  // No content type at all.
  auto bare = curl({"-H", "Content-Type:", "--data-binary", valid, server_->url("/api/print")});
  EXPECT_EQ(bare.status, 415);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(PrintApiTest, SubmissionsTheHandlerRefuses) {
  zembrit::testing::LogCapture logs;
  struct Case {
    std::string body;
    int status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {R"({"printer_name":"office",)" + kDoc + "}", 404, "Printer office not found in database"},
      {"{" + kDoc + "}", 404, "Printer  not found in database"},
      {R"({"printer_name":"Office"})", 500, "Failed to store document: "},
      {R"({"printer_name":"Office","document":{"url":"/no/such/file.pdf"}})", 400,
       "Failed to read document: "},
      {R"({"printer_name":"Office","document":{"url":"data:text/plain;base64,!!!"}})", 500,
       "Failed to store document: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(logs.contains(log::Level::Error, c.logged)) << logs.text();
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(queued().empty());
}

// A job's log lines show its document by media type and length and a signed URL without its
// query: a 1 MB document no longer fills megabytes of log per job.
TEST_F(PrintApiTest, LogLinesShowDocumentsAndSignedUrlsShortly) {
  zembrit::testing::LogCapture logs;
  const std::string body(1398104, 'A');  // base64 of 1 MiB
  auto reply = post(R"({"printer_name":"Office","document":{"url":"data:application/pdf;base64,)" +
                    body + R"("}})");
  EXPECT_EQ(reply.status, 200);
  reply = post(R"({"printer_name":"Office","document":{"url":)"
               R"("https://cdn.example/doc.pdf?X-Amz-Signature=f00d&token=t0#page=2"}})");
  EXPECT_EQ(reply.status, 200);
  std::size_t bytes = 0;
  for (const auto& line : logs.lines()) {
    bytes += line.size();
    EXPECT_LE(line.size(), 2048u) << line.substr(0, 300);
    EXPECT_EQ(line.find("AAAAAAAA"), std::string::npos) << line.substr(0, 300);
    EXPECT_EQ(line.find("?X-Amz-Signature"), std::string::npos) << line;
    EXPECT_EQ(line.find("#page"), std::string::npos) << line;
  }
  EXPECT_LT(bytes, 64u * 1024);
  EXPECT_GE(logs.count("data:application/pdf;base64,<1398104 bytes>"), 2u);
  EXPECT_TRUE(logs.contains("https://cdn.example/doc.pdf"));
}

// A document URL is one value whatever it holds: a space, a quote, "<", a tab or a newline in its
// query, its fragment or its user info does not end it, and the part after it stays out of every
// line as well (the job as received, the converted document, and a document sent with a path,
// whose url is kept as it came).
TEST_F(PrintApiTest, NoPartOfADocumentUrlsSecretsReachesTheLog) {
  const std::string base = "http://127.0.0.1:8999/doc.pdf";
  const std::vector<std::string> urls = {
      base + "?sig=a SPACESECRET",      base + "?sig=a\"QUOTESECRET",  base + "?sig=a<LTSECRET",
      base + "?sig=a\tTABSECRET",       base + "?sig=a\nNEWLINESECRET", base + "?sig=a'APOSSECRET",
      base + "?sig=a>GTSECRET",         base + "#page=2 FRAGSECRET",    base + "#a\"b<c\td\nFRAGSECRET",
      "http://us er:PWSECRET@127.0.0.1:8999/doc.pdf",                  "http://us\"er:PW<SECRET@127.0.0.1/d.pdf",
      "http://u:PW\nSECRET@127.0.0.1/d.pdf?q=1 QSECRET",               "https://h/a;jsessionid=J SECRET/b.pdf",
  };
  for (const std::string& url : urls) {
    for (bool with_path : {false, true}) {
      zembrit::testing::LogCapture logs;
      nlohmann::json document = {{"url", url}};
      if (with_path) document["path"] = "kept.pdf";
      const nlohmann::json body = {{"printer_name", "Office"}, {"document", document}};
      auto reply = post(body.dump());
      EXPECT_EQ(reply.status, 200) << url;
      EXPECT_TRUE(logs.contains("Print job: PrintJob {")) << logs.text();
      std::string lower = logs.text();
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower.find("secret"), std::string::npos) << url << " (path: " << with_path << ") in:\n" << logs.text();
    }
  }
}

TEST_F(PrintApiTest, DocumentWithAPathIsStoredAsSent) {
  auto local = dir_ / "letter.txt";
  zembrit::testing::write_file(local, "dear printer");
  auto converted = post(R"({"printer_name":"Office","document":{"url":")" + local.string() +
                        R"(","mime_type":"text/plain"}})");
  ASSERT_EQ(converted.status, 200);
  auto as_sent = post(R"({"printer_name":"Office","document":{"url":"data:,x","path":"given",)"
                      R"("mime_type":"text/plain"}})");
  ASSERT_EQ(as_sent.status, 200);
  auto saved = rows();
  ASSERT_EQ(saved.size(), 2u);
  std::map<std::string, std::string> mime_by_content;
  for (const auto& job : saved) {
    auto blob = zembrit::testing::read_file(engine_.folders.blobs_dir / job.document.path);
    mime_by_content[blob] = job.document.mime_type;
  }
  // The local path was converted (its mime type reset); the document with a path was not.
  EXPECT_EQ(mime_by_content["dear printer"], "application/pdf");
  EXPECT_EQ(mime_by_content["x"], "text/plain");
}

// A plain client socket for requests written byte for byte: one reply at a time, each wait
// bounded.
class Socket {
 public:
  explicit Socket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // The next reply's status line and body; empty when the connection ends first.
  std::pair<std::string, std::string> reply() {
    for (;;) {
      const auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = pending_.find("Content-Length: ");
        const std::size_t length = at < head_end ? std::stoul(pending_.substr(at + 16)) : 0;
        if (pending_.size() >= head_end + 4 + length) {
          std::pair<std::string, std::string> out{pending_.substr(0, pending_.find("\r\n")),
                                                  pending_.substr(head_end + 4, length)};
          pending_.erase(0, head_end + 4 + length);
          return out;
        }
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// Bodies of a known length are taken whole, however they arrive: several requests in one write,
// a body split over writes, and a body that ends early saves nothing.
TEST_F(PrintApiTest, BodiesArriveWholeHoweverTheyAreWritten) {
  auto request = [](const std::string& document) {
    const std::string body = R"({"printer_name":"Office","document":{"url":"data:application/pdf;base64,)" +
                             digest::base64(document) + R"("}})";
    return "POST /api/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::vector<std::string> documents;
  for (int d = 0; d < 4; ++d) {
    std::string bytes = "%PDF-1.4\n";
    for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>((i * (d + 3) * 2654435761u) >> 11);
    documents.push_back(std::move(bytes));
  }
  Socket client(server_->port());
  ASSERT_TRUE(client.connected());
  const std::string third = request(documents[2]);
  ASSERT_TRUE(client.send(request(documents[0]) + request(documents[1]) + third.substr(0, 200)));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.reply().first, "HTTP/1.1 200 OK") << i;
  ASSERT_TRUE(client.send(third.substr(200, 5000)));
  ASSERT_TRUE(client.send(third.substr(5200)));
  const auto [status, body] = client.reply();
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_EQ(nlohmann::json::parse(body)["message"], kMessage);
  const std::string cut = request(documents[3]);
  ASSERT_TRUE(client.send(cut.substr(0, cut.size() - 10)));
  client.end_sending();
  EXPECT_EQ(client.reply().first, "");

  auto saved = rows();
  ASSERT_EQ(saved.size(), 3u);
  std::set<std::string> stored;
  for (const auto& job : saved) stored.insert(zembrit::testing::read_file(engine_.folders.blobs_dir / job.document.path));
  EXPECT_EQ(stored, (std::set<std::string>{documents[0], documents[1], documents[2]}));
  EXPECT_EQ(blob_count(), 3u);
  queued();
}

TEST_F(PrintApiTest, ASubmissionNeverOverwritesAnotherJob) {
  PrintJob existing;
  existing.name = "Someone's job";
  existing.printer_name = "Office";
  existing.cloud_job_id = 77;
  ASSERT_TRUE(database::save_print_job(engine_.db, existing));
  for (const std::string& member :
       std::vector<std::string>{R"("id":)" + std::to_string(existing.id), R"("cloud_job_id":77)"}) {
    SCOPED_TRACE(member);
    auto reply = post(R"({"printer_name":"Office","name":"Mine",)" + kDoc + "," + member + "}");
    ASSERT_EQ(reply.status, 200);
    auto id = nlohmann::json::parse(reply.body)["id"].get<std::int64_t>();
    EXPECT_NE(id, existing.id);
  }
  auto saved = rows();
  ASSERT_EQ(saved.size(), 3u);
  for (const auto& job : saved) {
    if (job.id != existing.id) {
      EXPECT_EQ(job.cloud_job_id, std::nullopt);
      continue;
    }
    EXPECT_EQ(job.name, "Someone's job");
    EXPECT_EQ(job.cloud_job_id, 77);
  }
  queued();
}

// A job the catalogue cannot take is answered with why, and whether sending it again can help;
// nothing of it is kept or queued.
TEST_F(PrintApiTest, StorageFaultsAreRefusedWithTheirCause) {
  using zembrit::testing::FaultyDisk;
  struct Case {
    std::string name;
    int status;
    std::string retry_after;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"locked by another program", 503, "5", "The job catalogue is in use by another program (database is locked)"},
      {"disk full", 507, "", "The disk is full (database or disk is full)"},
      {"failing sync", 503, "30", "The job catalogue could not be written (disk I/O error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<zembrit::testing::SqliteSession> other;
    std::optional<FaultyDisk::Fault> fault;
    if (c.name == "locked by another program") {
      other.emplace(engine_.folders.db_path);
      ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;"));
    } else {
      fault.emplace(c.name == "disk full" ? FaultyDisk::Kind::Full : FaultyDisk::Kind::FailingSync);
    }
    auto reply = post(R"({"printer_name":"Office",)" + kDoc + "}");
    fault.reset();
    if (other) {
      ASSERT_TRUE(other->run("ROLLBACK;"));
    }
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("retry-after"), c.retry_after);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply.body.starts_with(c.body)) << reply.body;
    EXPECT_NE(reply.body.find("The job was not saved"), std::string::npos) << reply.body;
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(queued().empty());
  }

  // The document's file cannot be made (here a file stands where the blob folder belongs).
  std::filesystem::remove_all(engine_.folders.blobs_dir);
  zembrit::testing::write_file(engine_.folders.blobs_dir, "not a folder");
  auto reply = post(R"({"printer_name":"Office",)" + kDoc + "}");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header("retry-after"), "30");
  EXPECT_TRUE(reply.body.starts_with("The document could not be written (Failed to ")) << reply.body;
  EXPECT_TRUE(rows().empty());
}

TEST_F(PrintApiTest, ClosedQueueLeavesTheQueuedRow) {
  {
    auto receiver = engine_.jobs.receiver->blocking_lock();
    *receiver = async::Receiver<PrintJob>();
  }
  zembrit::testing::LogCapture logs;
  auto reply = post(R"({"printer_name":"Office",)" + kDoc + "}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(logs.contains("Failed to send job to worker: channel closed"));
  auto saved = rows();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].status, "queued");
}

TEST_F(PrintApiTest, CallersOnOtherMachinesMayOnlyNameWebOrInlineDocuments) {
  auto local = dir_ / "secret.txt";
  zembrit::testing::write_file(local, "secret");
  struct Case {
    std::string url;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {local.string(), "", 403},
      {"file://" + local.string(), "", 403},
      {"FILE://" + local.string(), "", 403},
      {"  file://" + local.string(), "", 403},
      {"file://" + local.string(), "given", 403},
      {"not a url", "", 403},
      {"data:text/plain,hello", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.path);
    nlohmann::json body = {{"printer_name", "Office"}, {"document", {{"url", c.url}, {"path", c.path}}}};
    HttpRequest request;
    request.method = "POST";
    request.body = body.dump();
    request.peer_address = "192.0.2.7";
    request.peer_is_loopback = false;
    auto reply = zembrit::testing::run_task(print(deps_, request));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Documents sent from another machine must be http, https or data URLs");
      EXPECT_EQ(blob_count(), 0u);
    }
  }
  EXPECT_EQ(rows().size(), 1u);
  // The same local file from this machine is taken.
  auto from_here = post(R"({"printer_name":"Office","document":{"url":")" + local.string() + R"("}})");
  EXPECT_EQ(from_here.status, 200);
  queued();
}

// The job saved last (equal creation times leave the order of rows() open).
PrintJob newest(const std::vector<PrintJob>& jobs) {
  return *std::max_element(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

HttpRequest print_request(const nlohmann::json& body, bool loopback, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request;
  request.method = "POST";
  request.body = body.dump();
  request.peer_address = loopback ? "127.0.0.1" : "192.0.2.7";
  request.peer_is_loopback = loopback;
  request.headers = std::move(headers);
  return request;
}

TEST_F(PrintApiTest, AnotherMachinesJobsFollowTheJobHandlingMode) {
  struct Case {
    JobHandlingMode mode;
    std::string status;  // "" = none named
    bool loopback;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {JobHandlingMode::Confirm, "queued", false, "pending"},
      {JobHandlingMode::Confirm, "completed", false, "pending"},
      {JobHandlingMode::Confirm, "processing", false, "pending"},
      {JobHandlingMode::Confirm, "", false, "pending"},
      {JobHandlingMode::Silent, "completed", false, "queued"},
      {JobHandlingMode::Silent, "pending", false, "queued"},
      // This machine's senders keep what the API defines.
      {JobHandlingMode::Confirm, "queued", true, "queued"},
      {JobHandlingMode::Confirm, "completed", true, "completed"},
      {JobHandlingMode::Silent, "completed", true, "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.loopback ? " from here" : " from another machine") + " mode " +
                 std::to_string(int(c.mode)));
    ASSERT_TRUE(engine_.job_handling->set(c.mode));
    nlohmann::json body = {{"printer_name", "Office"}, {"document", {{"url", "data:text/plain,hello"}}}};
    if (!c.status.empty()) body["status"] = c.status;
    auto reply = zembrit::testing::run_task(print(deps_, print_request(body, c.loopback)));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto saved = rows();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(newest(saved).status, c.saved);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["status"], c.saved);
    EXPECT_EQ(queued().size(), c.saved == "queued" ? 1u : 0u);
    auto remote = database::is_remote_print_job(engine_.db, newest(saved).id);
    ASSERT_TRUE(remote);
    EXPECT_EQ(*remote, !c.loopback);
  }
}

TEST_F(PrintApiTest, ARequestFromAWebPageMayNotNameLocalFiles) {
  auto local = dir_ / "secret.txt";
  zembrit::testing::write_file(local, "secret");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
    int status;
  };
  const std::vector<std::pair<std::string, std::string>> evil = {{"Origin", "https://evil.example"}};
  const std::vector<Case> cases = {
      {evil, "file://" + local.string(), 403},
      {evil, local.string(), 403},
      {{{"origin", "null"}}, "file://" + local.string(), 403},
      {{{"ORIGIN", ""}}, local.string(), 403},
      {evil, "data:text/plain,hello", 200},
      {evil, "https://example.invalid/doc.pdf", 200},
      {evil, "http://example.invalid/doc.pdf", 200},
      {{}, "file://" + local.string(), 200},
      {{}, local.string(), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.headers.empty() ? " without Origin" : " with Origin"));
    nlohmann::json body = {{"printer_name", "Office"}, {"document", {{"url", c.url}}}};
    const auto before = rows().size();
    auto reply = zembrit::testing::run_task(print(deps_, print_request(body, true, c.headers)));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(rows().size(), before + (c.status == 200 ? 1 : 0));
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Documents sent from a web page must be http, https or data URLs");
    }
    queued();
  }
  // Over the listener, as a browser sends it.
  auto file = dir_ / "body-origin";
  zembrit::testing::write_file(file, R"({"printer_name":"Office","document":{"url":"file://)" + local.string() + R"("}})");
  auto reply = curl({"-H", "Content-Type: application/json", "-H", "Origin: https://evil.example", "--data-binary",
                     "@" + file.string(), server_->url("/api/print")});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
}

TEST_F(PrintApiTest, AnotherMachineMayNotNameThisMachinesOwnAddresses) {
  struct Case {
    std::string url;
    int status;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8999/secret.prn", 403},
      {"http://127.1.2.3/secret.prn", 403},
      {"http://localhost:8999/secret.prn", 403},
      {"https://LOCALHOST/secret.prn", 403},
      {"http://[::1]:8999/secret.prn", 403},
      {"http://[::ffff:127.0.0.1]/secret.prn", 403},
      {"http://0.0.0.0:8999/secret.prn", 403},
      {"http://[::]/secret.prn", 403},
      {"http://169.254.169.254/latest/meta-data", 403},
      {"http://[fe80::1]/secret.prn", 403},
      {"http://2130706433/secret.prn", 403},
      {"http://0x7f.1/secret.prn", 403},
      {"http://192.0.2.1/doc.pdf", 200},
      {"https://[2001:db8::1]/doc.pdf", 200},
      {"http://name.invalid/doc.pdf", 200},  // does not resolve: the download checks its connects
      {"data:text/plain,hello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    nlohmann::json body = {{"printer_name", "Office"}, {"document", {{"url", c.url}}}};
    const auto before = rows().size();
    auto reply = zembrit::testing::run_task(print(deps_, print_request(body, false)));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(rows().size(), before + (c.status == 200 ? 1 : 0));
    if (c.status == 403) {
      EXPECT_EQ(reply.body,
                "Documents sent from another machine may not come from this machine or a link-local address");
    }
    queued();
  }
  // This machine's own senders name them as before.
  nlohmann::json body = {{"printer_name", "Office"}, {"document", {{"url", "http://127.0.0.1:8999/secret.prn"}}}};
  auto reply = zembrit::testing::run_task(print(deps_, print_request(body, true)));
  EXPECT_EQ(reply.status, 200);
  auto remote = database::is_remote_print_job(engine_.db, newest(rows()).id);
  ASSERT_TRUE(remote);
  EXPECT_FALSE(*remote);
  queued();
}

// A megabyte document sent inline: the request logs the same lines at the same levels as any
// other, in their order and all from the request's own thread, the document shown by its media
// type and length.
TEST_F(PrintApiTest, ALargeInlineDocumentLogsItsLinesInOrderFromTheRequestsThread) {
  ASSERT_TRUE(engine_.job_handling->set(JobHandlingMode::Confirm));
  std::string content(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const std::string encoded = digest::base64(content);
  zembrit::testing::LogCapture logs;
  auto reply = post(R"({"printer_name":"Office","document":{"url":"data:application/pdf;base64,)" + encoded +
                    R"("}})");
  ASSERT_EQ(reply.status, 200);
  const auto saved = rows();
  ASSERT_EQ(saved.size(), 1u);

  const std::string shown = fmt::format("\"data:application/pdf;base64,<{} bytes>\"", encoded.size());
  const std::string integrity = "sha512-" + digest::base64url(digest::sha512(content));
  const std::string blob = (engine_.folders.blobs_dir / (integrity + ".pdf")).string();
  struct Line {
    log::Level level;
    std::string target;
    std::string message;  // the whole message, or its start when it ends in "..."
  };
  const std::vector<Line> want = {
      {log::Level::Debug, "zembrit::webapp", "started processing request"},
      {log::Level::Debug, "zembrit::webapp",
       R"(Print job: PrintJob { id: 0, name: "Untitled Job", printer_id: 0, printer_name: "Office", )"
       R"(preset_id: None, preset_name: None, status: "pending", error: None, document: Document { url: )" +
           shown + R"(, path: "", data: "null", mime_type: "application/pdf" }, pages: 0, ...)"},
      {log::Level::Debug, "zembrit::webapp",
       "doc: Document { url: " + shown + ", path: " + shown + R"(, data: "null", mime_type: "application/pdf" })"},
      {log::Level::Debug, "zembrit::types", "integrity: " + integrity},
      {log::Level::Debug, "zembrit::types", "scheme: data"},
      {log::Level::Debug, "zembrit::types", "\u21b3 `" + blob + "'"},
      {log::Level::Debug, "zembrit::types", "path: " + integrity + ".pdf"},
      {log::Level::Info, "zembrit::webapp", fmt::format("Print job saved to database with ID: {}", saved[0].id)},
      {log::Level::Debug, "zembrit::webapp", "finished processing request"},
  };
  std::vector<zembrit::testing::CapturedRecord> got;
  for (auto& r : logs.records())
    if (r.target == "zembrit::webapp" || r.target == "zembrit::types") got.push_back(std::move(r));
  ASSERT_EQ(got.size(), want.size()) << logs.text().substr(0, 4000);
  const auto thread = [](const std::string& line) { return line.substr(line.find(" ThreadId("), 14); };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].level, want[i].level);
    EXPECT_EQ(got[i].target, want[i].target);
    if (want[i].message.ends_with("..."))
      EXPECT_TRUE(got[i].message.starts_with(want[i].message.substr(0, want[i].message.size() - 3)))
          << got[i].message.substr(0, 2000);
    else
      EXPECT_EQ(got[i].message, want[i].message);
    EXPECT_LE(got[i].line.size(), 2048u);
    EXPECT_EQ(thread(got[i].line), thread(got[1].line)) << got[i].line.substr(0, 300);
  }
}

}  // namespace
}  // namespace zembrit::webapp
