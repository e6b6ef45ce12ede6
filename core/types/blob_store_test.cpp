#include "types/blob_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/helper_threads.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "types/debug.h"
#include "types/digest.h"

namespace zembrit::document {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kPdf = "%PDF-1.4\n%fake\n";
std::string b64u_sha(std::string_view bytes) { return digest::base64url(digest::sha512(bytes)); }

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> name_of(std::string_view text) {
  return blob_file_name(ZEMBRIT_TRY(url::Url::parse(text)));
}

TEST(FromUrlOrPath, UrlsAndTheirPaths) {
  struct Case {
    const char* text;
    const char* url;
    const char* path;
  } cases[] = {
      {"https://h/dir/report.pdf?x=1", "https://h/dir/report.pdf?x=1", "report.pdf?x=1"},
      {"https://h/dir/", "https://h/dir/", ""},
      {"http://Example.COM:80/a b.pdf", "http://example.com/a%20b.pdf", "a b.pdf"},
      {"data:application/pdf;base64,JVBERg==", "data:application/pdf;base64,JVBERg==",
       "data:application/pdf;base64,JVBERg=="},
      {"file:///tmp/My%20Doc.pdf", "file:///tmp/My%20Doc.pdf", "/tmp/My Doc.pdf"},
      {"file://localhost/tmp/x.pdf", "file:///tmp/x.pdf", "/tmp/x.pdf"},
  };
  for (const auto& c : cases) {
    auto doc = from_url_or_path(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message;
    EXPECT_EQ(doc->url, c.url);
    EXPECT_EQ(doc->path, c.path);
    EXPECT_EQ(doc->mime_type, "application/pdf");
    EXPECT_FALSE(doc->data);
  }
}

TEST(FromUrlOrPath, Failures) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"HTTPS://h/x.pdf", "Failed to canonicalize path: No such file or directory"},
      {" https://h/x.pdf", "Failed to canonicalize path: No such file or directory"},
      {"/no/such/file.pdf", "Failed to canonicalize path: No such file or directory"},
      {"http://a b/", "Failed to parse URL: invalid domain character"},
      {"https://", "Failed to parse URL: empty host"},
  };
  for (const auto& c : cases) {
    auto doc = from_url_or_path(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.error);
  }
  EXPECT_FALSE(from_url_or_path("file://server/share/x.pdf"));
}

TEST(FromUrlOrPath, RelativeLocalPathBecomesAbsolute) {
  TempDir dir;
  write_file(dir / "sub" / "a b.pdf", kPdf);
  fs::create_symlink(dir / "sub", dir / "link");
  fs::path canonical = fs::canonical(dir.path()) / "sub" / "a b.pdf";
  // Back to where it was before the folder goes: later tests start programs from here.
  struct Return {
    fs::path to = fs::current_path();
    ~Return() { fs::current_path(to); }
  } back;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto doc = from_url_or_path("link/a b.pdf");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->path, canonical.string());
  EXPECT_EQ(doc->url, url::from_file_path(canonical)->as_str());
  EXPECT_NE(doc->url.find("a%20b.pdf"), std::string::npos);
}

TEST(BlobFileName, HttpNames) {
  const std::string digest = b64u_sha("x");
  const std::string standard = digest::base64(digest::sha512("x"));
  std::string percent;  // the standard form, percent-encoded for a query
  for (char c : standard) percent += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  struct Case {
    std::string url;
    std::string name;
  } cases[] = {
      {"https://h/r.pdf?integrity=sha512-" + digest, "sha512-" + digest + ".pdf"},
      {"https://h/r.pdf?a=1&integrity=sha512-" + percent + "&integrity=x", "sha512-" + digest + ".pdf"},
      {"https://h/r.pdf?integrity=sha256-AAAA", "sha256-AAAA.pdf"},
      {"https://PrintServer/Files/My%20Report.PDF", "https-printserver-files-my-20report-pdf.PDF"},
      {"https://h/api/download", "https-h-api-download.download"},
      {"https://h/dir/", "https-h-dir."},
      {"http://h/r.pdf?integrity=nodash", "http-h-r-pdf-integrity-nodash.pdf"},
      // The algorithm word must not lead out of the blob folder.
      {"https://h/r.pdf?integrity=..%2F..%2Fetc-AAAA", "https-h-r-pdf-integrity-2f-2fetc-aaaa.pdf"},
  };
  for (const auto& c : cases) {
    auto name = name_of(c.url);
    ASSERT_TRUE(name) << c.url;
    EXPECT_EQ(*name, c.name) << c.url;
  }
}

TEST(BlobFileName, RawPlusInStandardDigestFallsBackToSlug) {
  testing::LogCapture logs;
  auto name = name_of("https://h/r.pdf?integrity=sha512-ab+c/d==");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "https-h-r-pdf-integrity-sha512-ab-c-d.pdf");
  EXPECT_TRUE(logs.contains("integrity: sha512-ab c/d==")) << logs.text();
  EXPECT_TRUE(logs.contains("hash: ab c/d==")) << logs.text();
  EXPECT_TRUE(logs.contains("Failed to process integrity, using fallback method")) << logs.text();
}

TEST(BlobFileName, LongUrlSlugIsCutAt100) {
  auto name = name_of("https://example.com/" + std::string(300, 'a') + "/file.pdf");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind('.'), 100u);
  EXPECT_EQ(name->substr(0, 20), "https-example-com-aa");
}

TEST(BlobFileName, DataAndFileNames) {
  TempDir dir;
  write_file(dir / "doc.pdf", kPdf);
  write_file(dir / "trailing.", kPdf);
  const std::string h = b64u_sha(kPdf);
  struct Case {
    std::string url;
    std::optional<std::string> name;  // nullopt: refused
  } cases[] = {
      {"data:application/pdf;base64," + digest::base64(kPdf), "sha512-" + h + ".pdf"},
      {"data:," + kPdf.substr(0, 4), "sha512-" + b64u_sha("%PDF") + ".plain;charset=US-ASCII"},
      {"data:text/plain;name=a/b,x", "sha512-" + b64u_sha("x") + ".b\""},  // name="a/b"
      {"data:text/plain;name=\"a\\\\b\",x", std::nullopt},  // a backslash in the name
      {"data:application/pdf;base64,%%%", std::nullopt},
      {"data:no-comma", std::nullopt},
      {url::from_file_path(dir / "doc.pdf")->as_str(), "sha512-" + h + ".pdf"},
      {url::from_file_path(dir / "trailing.")->as_str(), "sha512-" + h + "."},
      {"mailto:someone@example.com", "someone@example.com"},
      {"foo:..", "foo."},
      {"ftp://h/a/b.pdf", "ftp-h-a-b-pdf.pdf"},
  };
  for (const auto& c : cases) {
    auto name = name_of(c.url);
    if (c.name) {
      ASSERT_TRUE(name) << c.url << ": " << name.error().message;
      EXPECT_EQ(*name, *c.name) << c.url;
      EXPECT_TRUE(is_plain_file_name(*name));
    } else {
      EXPECT_FALSE(name) << c.url << " gave " << name.value_or("");
    }
  }
}

TEST(BlobFileName, FilesWithoutAContentName) {
  TempDir dir;
  write_file(dir / "noext", kPdf);
  write_file(dir / ".hidden", kPdf);
  write_file(dir / "doc.pdf", kPdf);
  fs::create_symlink(dir / "loop-b.pdf", dir / "loop-a.pdf");
  fs::create_symlink(dir / "loop-a.pdf", dir / "loop-b.pdf");
  ASSERT_EQ(mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  auto file = [&](const char* name) { return url::from_file_path(dir / name)->as_str(); };
  struct Case {
    std::string url;
    std::string error;  // a part of the message
  } cases[] = {
      {file("missing.pdf"), "No such file or directory"},
      {file("doc.pdf") + "/x.pdf", "Not a directory"},
      {file("loop-a.pdf"), "Too many levels of symbolic links"},
      {url::from_file_path(dir.path())->as_str(), "Is a directory"},
      {file("pipe.pdf"), "not a regular file"},  // would block the store
      {"file:///dev/zero", "not a regular file"},  // would be read without end
      {file("noext"), "File has no extension"},
      {file(".hidden"), "File has no extension"},
      {"file://server/share/x.pdf", "File URL names another host"},
  };
  for (const auto& c : cases) {
    auto name = name_of(c.url);
    ASSERT_FALSE(name) << c.url << " gave " << *name;
    EXPECT_NE(name.error().message.find(c.error), std::string::npos)
        << c.url << ": " << name.error().message;
  }
}

TEST(BlobFileName, PlainFileNames) {
  for (const char* ok : {"a", "sha512-x.pdf", "..a", "a..", "-x"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", ".", "..", "/etc/passwd", "a/b", "a\\b",
                                                   std::string("a\0b", 3)})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path blobs = dir / "data" / "blobs";
};

TEST_F(StoreTest, FileAndDataWithTheSameBytesShareOneBlob) {
  write_file(dir / "in" / "doc.pdf", kPdf);
  auto file_doc = from_url_or_path((dir / "in" / "doc.pdf").string()).value();
  Document data_doc = from_url_or_path("data:application/pdf;base64," + digest::base64(kPdf)).value();

  testing::LogCapture logs;
  auto stored = store(file_doc, blobs);
  ASSERT_TRUE(stored) << stored.error().message;
  const std::string name = "sha512-" + b64u_sha(kPdf) + ".pdf";
  EXPECT_EQ(*stored, (blobs / name).string());
  EXPECT_EQ(file_doc.path, name);
  EXPECT_EQ(file_doc.url, "file://" + (blobs / name).string());
  EXPECT_EQ(read_file(blobs / name), kPdf);
  EXPECT_EQ(read_file(dir / "in" / "doc.pdf"), kPdf);  // copied, not moved
  EXPECT_TRUE(logs.contains("scheme: file"));
  EXPECT_TRUE(logs.contains("\u21b3 `" + (blobs / name).string() + "'")) << logs.text();
  EXPECT_TRUE(logs.contains("path: " + name));

  auto again = store(data_doc, blobs);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *stored);
  EXPECT_EQ(data_doc.url, file_doc.url);
  EXPECT_EQ(data_doc.path, name);
  EXPECT_EQ(folder_entries(blobs), std::vector<std::string>{name});  // no temporary left behind
  EXPECT_EQ(read_file(blobs / name), kPdf);
}

// A data: URL read straight from its text and one the URL parser has to rewrite first end in the
// same blob, and failures read the same either way.
TEST_F(StoreTest, EveryFormOfADataUrlGivesTheSameBlob) {
  std::string bytes = kPdf;
  for (int i = 0; i < 4000; ++i) bytes += static_cast<char>((i * 7919) >> 3);
  const std::string b64 = digest::base64(bytes);
  ASSERT_EQ(b64.back(), '=');
  std::string escaped = b64.substr(0, b64.find('='));
  for (std::size_t pad = b64.find('='); pad < b64.size(); ++pad) escaped += "%3D";
  std::string spaced = b64;
  spaced.insert(100, " ");
  spaced.insert(10, "\n");
  const std::string forms[] = {
      "data:application/pdf;base64," + b64,
      "data:application/pdf;base64," + b64.substr(0, b64.find('=')),
      "data:application/pdf;base64," + spaced,
      "data:application/pdf;base64," + escaped,
      "data:application/pdf;base64," + b64 + "#page=2",
      "DATA:application/pdf;base64," + b64,
      "  data:application/pdf;base64," + b64 + " ",
  };
  const std::string name = "sha512-" + b64u_sha(bytes) + ".pdf";
  for (const auto& form : forms) {
    Document doc{form, form, std::nullopt, "application/pdf"};
    testing::LogCapture logs;
    auto stored = store(doc, blobs);
    ASSERT_TRUE(stored) << form.substr(0, 60) << ": " << stored.error().message;
    EXPECT_EQ(*stored, (blobs / name).string());
    EXPECT_EQ(doc.path, name);
    EXPECT_EQ(doc.url, "file://" + (blobs / name).string());
    EXPECT_EQ(read_file(blobs / name), bytes);
    EXPECT_TRUE(logs.contains("scheme: data"));
    fs::remove(blobs / name);
  }
  const std::pair<std::string, std::string> failures[] = {
      {"data:application/pdf;base64,Zm9v=", "Invalid data URL (bad base64 body): data:application/pdf;base64,Zm9v="},
      {"data:application/pdf;base64,Z", "Invalid data URL (bad base64 body): data:application/pdf;base64,Z"},
      {"data:application/pdf;base64,Zm9v ?x y", "Invalid data URL (bad base64 body): data:application/pdf;base64,Zm9v ?x%20y"},
      {"data:application/pdf;base64", "Invalid data URL (no comma): data:application/pdf;base64"},
  };
  for (const auto& [text, message] : failures) {
    Document doc{text, "x", std::nullopt, "application/pdf"};
    auto stored = store(doc, blobs);
    ASSERT_FALSE(stored) << text;
    EXPECT_EQ(stored.error().message, message);
  }
  EXPECT_TRUE(folder_entries(blobs).empty());
}

TEST_F(StoreTest, StoredUrlLeadsBackToTheBlob) {
  // Characters that a URL reads as delimiters stay part of the path.
  const fs::path odd = dir / "my blobs #1?";
  Document doc = from_url_or_path("data:application/pdf;base64," + digest::base64(kPdf)).value();
  auto stored = store(doc, odd);
  ASSERT_TRUE(stored) << stored.error().message;
  auto parsed = to_url(doc);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(url::to_file_path(*parsed).value(), fs::path(*stored));
}

TEST_F(StoreTest, HttpDocumentOnlyGetsItsName) {
  Document doc = from_url_or_path("https://h/r.pdf?x=1").value();
  testing::LogCapture logs;
  auto stored = store(doc, blobs);
  ASSERT_TRUE(stored);
  EXPECT_EQ(doc.url, "https://h/r.pdf?x=1");
  EXPECT_EQ(doc.path, "https-h-r-pdf-x-1.pdf");
  EXPECT_EQ(*stored, (blobs / doc.path).string());
  EXPECT_TRUE(fs::is_directory(blobs));
  EXPECT_TRUE(folder_entries(blobs).empty());
  // The query is part of the blob's name, not of its name as the log shows it.
  EXPECT_TRUE(logs.contains("Blob file: " + (blobs / "https-h-r-pdf.pdf").string())) << logs.text();
}

// The parts of a web document's URL that may hold a secret (user info, path parameters, query,
// fragment) stay out of every text that names the document or its blob; the blob keeps the name
// made of the whole URL.
TEST_F(StoreTest, TheSecretPartsOfAUrlStayOutOfTheLog) {
  const std::string digest = b64u_sha("x");
  struct Case {
    std::string url;
    std::string shown_before;  // the path before the store, as shown
    std::string shown_name;    // the blob name, as shown
  } cases[] = {
      {"http://user:PWSECRET@127.0.0.1:8999/doc.pdf?sig=QSECRET#FSECRET", "doc.pdf", "http-127-0-0-1-8999-doc-pdf.pdf"},
      {"https://h/app;jsessionid=JSECRET/doc.pdf;jsessionid=JSECRET?x=QSECRET", "doc.pdf", "https-h-app-doc-pdf.pdf"},
      // The text after the last "/" lies in the query.
      {"https://h/doc.pdf?next=/a/QSECRET", "doc.pdf", "https-h-doc-pdf.pdf"},
      {"https://h/r.pdf;s=JSECRET?integrity=sha512-" + digest, "r.pdf", "sha512-" + digest + ".pdf"},
      {"https://h/plain.pdf", "plain.pdf", "https-h-plain-pdf.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    testing::LogCapture logs;
    Document doc = from_url_or_path(c.url).value();
    std::string shown = shown_path(doc) + "\n" + fmt_display(doc) + "\n" + debug_string(doc) + "\n";
    EXPECT_EQ(shown_path(doc), c.shown_before);
    auto stored = store(doc, blobs);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(doc.path, name_of(c.url).value());
    EXPECT_EQ(shown_path(doc), c.shown_name);
    EXPECT_EQ(shown_file_path(doc, *stored), (blobs / c.shown_name).string());
    EXPECT_TRUE(logs.contains("Blob file: " + (blobs / c.shown_name).string())) << logs.text();
    shown += fmt_display(doc) + "\n" + debug_string(doc) + "\n" + logs.text();
    std::string lower = shown;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* secret : {"pwsecret", "qsecret", "fsecret", "jsecret"})
      EXPECT_EQ(lower.find(secret), std::string::npos) << secret << " in:\n" << shown;
  }
}

TEST_F(StoreTest, FailuresLeaveTheDocumentUnchanged) {
  write_file(dir / "gone.pdf", kPdf);
  Document deleted = from_url_or_path((dir / "gone.pdf").string()).value();
  fs::remove(dir / "gone.pdf");
  Document bad_data{"data:application/pdf;base64,***", "x", std::nullopt, "application/pdf"};
  Document unparsable{"not a url", "p", std::nullopt, "application/pdf"};
  Document empty{"", "", std::nullopt, "application/pdf"};
  for (Document doc : {deleted, bad_data, unparsable, empty}) {
    Document before = doc;
    auto stored = store(doc, blobs);
    EXPECT_FALSE(stored) << doc.url;
    EXPECT_EQ(doc, before);
  }
  Document again = deleted;
  EXPECT_NE(store(again, blobs).error().message.find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(folder_entries(blobs).empty());
}

TEST_F(StoreTest, BlobFolderThatCannotBeCreated) {
  write_file(dir / "data", "a file where the folder should be");
  Document doc = from_url_or_path("data:,x").value();
  auto stored = store(doc, blobs);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().message.find("Failed to create blob folder"), std::string::npos);
}

TEST_F(StoreTest, AWriteThatFailsMidwayLeavesNoBlob) {
  // Limit file sizes so that the write fails with EFBIG after the first bytes.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(100000, 'z');
  Document doc = from_url_or_path("data:application/pdf;base64," + digest::base64(big)).value();
  Document before = doc;
  auto stored = store(doc, blobs);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().message.find("Failed to write blob file"), std::string::npos)
      << stored.error().message;
  EXPECT_EQ(doc, before);
  EXPECT_TRUE(folder_entries(blobs).empty());
  // The next try writes the whole blob.
  ASSERT_TRUE(store(doc, blobs));
  EXPECT_EQ(read_file(blobs / doc.path), big);
}

// A small document is written in line, a large one while its name is worked out: both fail
// with the same errors, leave the document as it was and leave no temporary file.
TEST_F(StoreTest, FailingWritesReadTheSameForSmallAndLargeDocuments) {
  std::signal(SIGXFSZ, SIG_IGN);
  for (const std::size_t size : {std::size_t{3000}, std::size_t{1} << 20}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
    const std::string name = "sha512-" + b64u_sha(bytes) + ".pdf";
    const Document original = from_url_or_path("data:application/pdf;base64," + digest::base64(bytes)).value();
    const auto attempt = [&](const fs::path& folder, const std::string& expected, const char* what) {
      Document doc = original;
      auto stored = store(doc, folder);
      ASSERT_FALSE(stored) << what << ", " << size << " bytes";
      EXPECT_EQ(stored.error().message, expected) << what << ", " << size << " bytes";
      EXPECT_EQ(doc, original) << what;
    };
    {
      const TempDir case_dir;
      write_file(case_dir / "blobs", "a file where the blob folder should be");
      attempt(case_dir / "blobs", "Failed to create blob file: Not a directory", "folder is a file");
    }
    {
      const TempDir case_dir;
      fs::create_directories(case_dir / "blobs" / name / "x");
      attempt(case_dir / "blobs",
              "Failed to write blob file " + (case_dir / "blobs" / name).string() + ": Is a directory",
              "a folder holds the blob's name");
      EXPECT_EQ(folder_entries(case_dir / "blobs"), std::vector<std::string>{name});
    }
    {
      const TempDir case_dir;
      rlimit old{};
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      small.rlim_cur = size / 2;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      attempt(case_dir / "blobs", "Failed to write blob file: File too large", "the write stops halfway");
      setrlimit(RLIMIT_FSIZE, &old);
      EXPECT_TRUE(folder_entries(case_dir / "blobs").empty());
    }
  }
}

// Storing a document again replaces its blob, small or large, also one that was damaged, and
// one that is open elsewhere keeps its bytes for whoever reads it.
TEST_F(StoreTest, StoringADocumentAgainReplacesItsBlobWhole) {
  for (const std::size_t size : {std::size_t{3000}, std::size_t{1} << 20}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    const std::string name = "sha512-" + b64u_sha(bytes) + ".pdf";
    const Document original = from_url_or_path("data:application/pdf;base64," + digest::base64(bytes)).value();
    for (const std::string& before : {std::string(), bytes, bytes.substr(0, size / 2), std::string(size, 'x')}) {
      const TempDir case_dir;
      const fs::path folder = case_dir / "blobs";
      std::optional<std::ifstream> reader;
      if (!before.empty()) {
        write_file(folder / name, before);
        reader.emplace(folder / name, std::ios::binary);
      }
      Document doc = original;
      auto stored = store(doc, folder);
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(read_file(folder / name), bytes) << size << " bytes over " << before.size();
      EXPECT_EQ(folder_entries(folder), std::vector<std::string>{name});
      if (reader) {
        const std::string old((std::istreambuf_iterator<char>(*reader)), std::istreambuf_iterator<char>());
        EXPECT_EQ(old, before);
      }
    }
  }
}

// Open descriptors of this process that name a removed file of `folder`.
int removed_files_held(const fs::path& folder) {
  int held = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) ++held;
  }
  return held;
}

// A blob that a store replaces stays open (its blocks not yet freed) until the caller's holder
// lets go of it; the new blob is in place at once.
TEST_F(StoreTest, AReplacedBlobIsHeldUntilItsHolderLetsGo) {
  for (const std::size_t size : {std::size_t{3000}, std::size_t{1} << 20}) {
    const std::string bytes(size, 'b');
    const std::string name = "sha512-" + b64u_sha(bytes) + ".pdf";
    const TempDir case_dir;
    const fs::path folder = case_dir / "blobs";
    write_file(folder / name, std::string(size, 'x'));
    Document doc = from_url_or_path("data:application/pdf;base64," + digest::base64(bytes)).value();
    {
      ReplacedBlobs replaced;
      auto stored = store(doc, folder, &replaced);
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(read_file(folder / name), bytes);
      EXPECT_EQ(removed_files_held(folder), 1) << size;
    }
    // A large one is let go of on a helper thread.
    EXPECT_TRUE(zembrit::testing::eventually([&] { return removed_files_held(folder) == 0; })) << size;
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{name});
  }
}

// Large documents are hashed on a few kept helper threads beside their writing; callers that
// find every helper busy hash in line. Eight stores at once, of four documents twice each, with
// every helper held busy for the first round, all end with whole blobs and nothing else.
TEST_F(StoreTest, LargeDocumentsStoredAtOnceEachGetTheirWholeBlob) {
  std::vector<std::string> contents;
  for (int k = 0; k < 4; ++k) {
    std::string bytes(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * (k + 3)) >> 4);
    contents.push_back(std::move(bytes));
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  int held = 0;
  while (helper_threads::try_run([&] {
    std::unique_lock lock(mutex);
    ++held;
    changed.wait(lock, [&] { return !hold; });
    --held;
  })) {
  }
  for (const bool helpers_busy : {true, false}) {
    if (!helpers_busy) {
      std::lock_guard lock(mutex);
      hold = false;
      changed.notify_all();
    }
    const TempDir case_dir;
    const fs::path folder = case_dir / "blobs";
    std::vector<Result<std::string>> stored(8, fail("not run"));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < stored.size(); ++t) {
      threads.emplace_back([&, t] {
        Document doc = from_url_or_path("data:application/pdf;base64," + digest::base64(contents[t % 4])).value();
        stored[t] = store(doc, folder);
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> names;
    for (std::size_t t = 0; t < stored.size(); ++t) {
      ASSERT_TRUE(stored[t]) << stored[t].error().message;
      EXPECT_EQ(read_file(*stored[t]), contents[t % 4]) << "helpers busy: " << helpers_busy;
      names.push_back(fs::path(*stored[t]).filename().string());
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(folder_entries(folder), names) << "helpers busy: " << helpers_busy;
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held == 0; }));
}

// The order that lets a stored document survive a power loss: the temporary file is synced,
// then renamed to the blob's name, then the folder holding the name is synced. Seen with strace on
// this test's own process, which stores one large and one small document when told to.
TEST_F(StoreTest, ABlobIsSyncedThenNamedThenItsFolderSynced) {
  if (const char* into = std::getenv("ZEMBRIT_STORE_INTO")) {
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3000}}) {
      Document doc = from_url_or_path("data:application/pdf;base64," + digest::base64(std::string(size, 'b'))).value();
      ASSERT_TRUE(store(doc, into));
    }
    return;
  }
  const fs::path trace = dir / "trace";
  const fs::path folder = dir / "traced";
  fs::create_directories(folder);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // In a sanitizer build the traced copy runs without LeakSanitizer, which cannot work under ptrace.
  const auto run = testing::run_program(
      {"env", "ZEMBRIT_STORE_INTO=" + folder.string(), "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-o", trace.string(),
       "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", self,
       "--gtest_filter=StoreTest.ABlobIsSyncedThenNamedThenItsFolderSynced"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Per store: "fsync(<...tmp->)", "rename(...tmp-..., ...sha512-...)", "fsync(<folder>)".
  std::vector<std::string> steps;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("fsync(") != std::string::npos && line.find("/.tmp-") != std::string::npos) steps.push_back("sync file");
    else if (line.find("rename") != std::string::npos && line.find("/.tmp-") != std::string::npos) steps.push_back("rename");
    else if (line.find("fsync(") != std::string::npos && line.find("<" + folder.string() + ">") != std::string::npos)
      steps.push_back("sync folder");
  }
  const std::vector<std::string> once{"sync file", "rename", "sync folder"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(steps, twice) << read_file(trace);
}

// Stored documents are one user's private data.
TEST_F(StoreTest, BlobFolderAndBlobsArePrivate) {
  write_file(dir / "in" / "doc.pdf", kPdf);
  auto doc = from_url_or_path((dir / "in" / "doc.pdf").string()).value();
  ASSERT_TRUE(store(doc, blobs));
  EXPECT_EQ(fs::status(blobs).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(blobs / doc.path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A pipe in place of the document neither blocks the store nor is read without end.
TEST_F(StoreTest, PipeNamedAsTheDocumentIsRefusedAtOnce) {
  fs::create_directories(dir / "in");
  const fs::path fifo = dir / "in" / "doc.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Document doc;
  doc.url = "file://" + fifo.string();
  doc.path = fifo.string();
  auto stored = store(doc, blobs);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "Failed to read file `" + fifo.string() + "': not a regular file");
}

TEST(DocumentToUrl, OnlyHttpAndFileTextsAreParsed) {
  auto ok = [](const char* u) { return to_url(Document{u, "", std::nullopt, ""}); };
  EXPECT_EQ(ok("https://H/x")->as_str(), "https://h/x");
  EXPECT_EQ(ok("file:///tmp/a b")->as_str(), "file:///tmp/a%20b");
  // The error is logged and kept with the job: the URL shows without its secret parts.
  EXPECT_EQ(ok("data:,x").error().message, "Invalid URL: data:,<1 bytes>");
  EXPECT_EQ(ok("ftp://us er:PW@h/x?sig=a SECRET#f").error().message, "Invalid URL: ftp://h/x");
  EXPECT_EQ(ok("http:/").error().message, "Invalid URL: http:/");
  EXPECT_EQ(ok("ftp://h/x").error().message, "Invalid URL: ftp://h/x");
  EXPECT_EQ(ok("http://").error().message, "empty host");
}

TEST(DocumentDisplay, DataSummary) {
  std::vector<std::uint8_t> twenty(20, 7), twentyone(21, 7);
  twenty[0] = twentyone[0] = 37;
  Document doc{"file:///x.pdf", "x.pdf", std::nullopt, "application/pdf"};
  EXPECT_EQ(fmt_display(doc),
            "Document {\n    url: file:///x.pdf,\n    path: x.pdf,\n    data: null,\n"
            "    mime_type: application/pdf\n}");
  doc.data = twenty;
  EXPECT_NE(fmt_display(doc).find("    data: [37, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7],\n"),
            std::string::npos);
  doc.data = twentyone;
  EXPECT_NE(fmt_display(doc).find("    data: [37, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]... (21 bytes),\n"),
            std::string::npos);
  doc.data = std::vector<std::uint8_t>{};
  EXPECT_NE(fmt_display(doc).find("    data: [],\n"), std::string::npos);
}

}  // namespace
}  // namespace zembrit::document
