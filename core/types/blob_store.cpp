#include "types/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/helper_threads.h"
#include "log/log.h"
#include "log/redact.h"
#include "types/data_url.h"
#include "types/digest.h"
#include "types/log_target.h"
#include "types/slug.h"

namespace zembrit::document {
namespace {

constexpr std::size_t kSlugLength = 100;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string os_error(int err) { return std::strerror(err); }

// The text after the last "." of the URL's last path segment (still percent-encoded); a segment
// without "." is taken whole.
std::string url_extension(const url::Url& url) {
  if (url.has_opaque_path() || url.path_segments().empty()) return "";
  const std::string& last = url.path_segments().back();
  auto dot = last.rfind('.');
  return dot == std::string::npos ? last : last.substr(dot + 1);
}

std::string slug_name(const url::Url& url) {
  std::string slug = slug::slugify(url.as_str());
  if (slug.size() > kSlugLength) slug.resize(kSlugLength);
  return slug + "." + url_extension(url);
}

// A file name of the document that `document_url` names, as the log shows it. The blob name of a
// web document is made of its whole URL (or ends in the extension of its last segment, parameters
// included); a secret part of the URL is shown in neither.
std::string shown_file_name(std::string_view document_url, std::string_view name) {
  if (!starts_with(document_url, "http://") && !starts_with(document_url, "https://")) return std::string(name);
  auto url = url::Url::parse(document_url);
  if (url) {
    std::string shown_text;
    log::append_redacted_urls(shown_text, url->as_str());
    if (shown_text == url->as_str()) return std::string(name);
    if (auto shown = url::Url::parse(shown_text)) {
      if (name == slug_name(*url)) return slug_name(*shown);
      // The text after the URL's last "/", which may lie in its query or fragment.
      const std::string& href = url->as_str();
      if (name == std::string_view(href).substr(href.rfind('/') + 1)) return shown_text.substr(shown_text.rfind('/') + 1);
    }
  }
  // The URL's last segment (with its parameters and query), or a name that ends in its extension.
  return std::string(log::without_query(name));
}

Result<std::string> plain_or_refuse(std::string name, std::string_view what) {
  if (!is_plain_file_name(name)) return failf("Refusing blob name `{}' from {}", name, what);
  return name;
}

Result<std::string> http_blob_name(const url::Url& url) {
  const std::string ext = url_extension(url);
  std::optional<std::string> integrity;
  if (url.query()) {
    for (auto& [key, value] : url::parse_form_urlencoded(*url.query())) {
      if (key == "integrity") {
        integrity = std::move(value);
        break;
      }
    }
  }
  if (integrity) {
    log::debug(kTarget, "integrity: {}", *integrity);
    auto dash = integrity->find('-');
    if (dash != std::string::npos) {
      std::string algorithm = integrity->substr(0, dash);
      std::string hash = integrity->substr(dash + 1);
      log::debug(kTarget, "hash: {}", hash);
      auto bytes = digest::decode_base64url(hash);
      if (!bytes) bytes = digest::decode_base64(hash);
      if (bytes) {
        std::string b64u = digest::base64url(*bytes);
        log::debug(kTarget, "integrity: {}", b64u);
        log::debug(kTarget, "sha512sum: {}", digest::hex(*bytes));
        std::string name = algorithm + "-" + b64u + "." + ext;
        // The algorithm word is outside input: it must not lead out of the blob folder.
        if (is_plain_file_name(name)) return name;
      }
    }
    log::debug(kTarget, "Failed to process integrity, using fallback method");
  }
  return plain_or_refuse(slug_name(url), "the URL");
}

// An open source file, checked on the descriptor itself: a file swapped for a FIFO or a device
// between checks cannot block the store or be read without end.
class SourceFile {
 public:
  static Result<SourceFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failf("Failed to read file `{}': {}", path.string(), os_error(errno));
    SourceFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return failf("Failed to read file `{}': {}", path.string(), os_error(errno));
    if (S_ISDIR(st.st_mode)) return failf("Failed to read file `{}': {}", path.string(), os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return failf("Failed to read file `{}': not a regular file", path.string());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
  }
  SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Reads from the start to the end, handing each piece to `sink`; the SHA-512 of what was read.
  template <class Sink>
  Result<digest::Sha512> read_all(const std::filesystem::path& path, Sink&& sink) const {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return failf("Failed to read file `{}': {}", path.string(), os_error(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
    std::string buffer(64 * 1024, '\0');
    while (true) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failf("Failed to read file `{}': {}", path.string(), os_error(errno));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
      ZEMBRIT_TRY(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    digest::Sha512 sum{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), sum.data(), &len);
    return sum;
  }

 private:
  explicit SourceFile(int fd) : fd_(fd) {}
  int fd_;
};

Result<> no_sink(std::string_view) { return {}; }

// The content name of an open file: "sha512-<base64url>.<extension>".
Result<std::string> file_blob_name(const std::filesystem::path& path, const SourceFile& file) {
  const digest::Sha512 sum = ZEMBRIT_TRY(file.read_all(path, no_sink));
  std::string integrity = "sha512-" + digest::base64url(sum);
  log::debug(kTarget, "integrity: {}", integrity);
  log::debug(kTarget, "sha512sum: {}", digest::hex(sum));
  std::string file_name = path.filename().string();
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return failf("File has no extension: {}", path.string());
  return plain_or_refuse(integrity + "." + file_name.substr(dot + 1), "the file name");
}

Result<std::string> file_blob_name(const url::Url& url) {
  const std::filesystem::path path = ZEMBRIT_TRY(url::to_file_path(url));
  const SourceFile file = ZEMBRIT_TRY(SourceFile::open(path));
  return file_blob_name(path, file);
}

// The content name "sha512-<base64url>.<extension>" of a digest worked out already.
std::string digest_blob_name(const digest::Sha512& sum, std::string_view extension) {
  std::string integrity = "sha512-" + digest::base64url(sum);
  log::debug(kTarget, "integrity: {}", integrity);
  return fmt::format("{}.{}", integrity, extension);
}

Result<std::string> data_blob_name(const data_url::DataUrl& data, const digest::Sha512& sum) {
  std::string mime = data.mime_type.serialize();
  return plain_or_refuse(digest_blob_name(sum, mime.substr(mime.rfind('/') + 1)), "the data URL's media type");
}

Result<std::string> data_blob_name(const data_url::DataUrl& data) {
  return data_blob_name(data, digest::sha512(data.body));
}

Result<std::string> data_blob_name(const url::Url& url) {
  const auto data = ZEMBRIT_TRY(data_url::process(url));
  return data_blob_name(data);
}

// Writes a blob: content goes to a fresh temporary file in the blob folder, is flushed to disk,
// and is then renamed over the blob name, so readers see the old blob or the whole new one.
class BlobWriter {
 public:
  explicit BlobWriter(const std::filesystem::path& dir) {
    unsigned char random[12];
    RAND_bytes(random, sizeof random);
    temp_ = dir / (".tmp-" + digest::hex(std::string_view(reinterpret_cast<char*>(random), sizeof random)));
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = errno;
  }
  ~BlobWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ec;
      std::filesystem::remove(temp_, ec);
    }
  }
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  Result<> write(std::string_view bytes) {
    if (fd_ < 0) return failf("Failed to create blob file: {}", os_error(error_));
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failf("Failed to write blob file: {}", os_error(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Has the kernel start putting what was written on disk, without waiting for it: a flush that
  // comes later then waits only for what is left.
  void start_writeback() {
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  // Flushes what was written to disk and closes the file. The content, now on disk, is read again
  // at most once (when its job prints): its pages leave the cache, so that every stored document
  // does not take fresh memory of its size, which costs more than writing it where memory is
  // handed out on first use (virtual machines).
  Result<> flush() {
    if (fd_ < 0) return failf("Failed to create blob file: {}", os_error(error_));
    if (::fsync(fd_) != 0) return failf("Failed to write blob file: {}", os_error(errno));
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return failf("Failed to write blob file: {}", os_error(errno));
    flushed_ = true;
    return {};
  }

  // Puts the flushed file in place under its name. A blob it replaces is held open, so that the
  // rename does not free its blocks, and goes to `replaced` (let go of by its holder).
  Result<> rename_to(const std::filesystem::path& target, ReplacedBlobs& replaced) {
    if (!flushed_) return fail("Failed to write blob file: not flushed");
    const int old = ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (::rename(temp_.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (old >= 0) ::close(old);
      return failf("Failed to write blob file {}: {}", target.string(), os_error(err));
    }
    if (old >= 0) replaced.keep(old);
    committed_ = true;
    // The new name is on disk only once the folder is: without a journal to carry it, a power
    // loss could otherwise keep the job's row and lose its document.
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) {
      const int err = errno;
      if (folder >= 0) ::close(folder);
      return failf("Failed to write blob file {}: {}", target.string(), os_error(err));
    }
    ::close(folder);
    return {};
  }

  Result<> commit(const std::filesystem::path& target, ReplacedBlobs& replaced) {
    ZEMBRIT_TRY(flush());
    return rename_to(target, replaced);
  }

 private:
  std::filesystem::path temp_;
  int fd_ = -1;
  int error_ = 0;
  bool flushed_ = false;
  bool committed_ = false;
};

// The SHA-512 of a blob's content, worked out on a helper thread while the caller writes the
// content and waits for its flush (hashing a megabyte takes about as long as writing and syncing
// it, and the flush is mostly waiting for the disk). get() does the hashing itself when no helper
// has begun it, so a helper that is slow to be scheduled does not hold up the caller.
class DigestBeside {
 public:
  explicit DigestBeside(std::string_view content) : work_(std::make_shared<Work>(content)) {
    handed_ = helper_threads::try_run([work = work_] { work->run(); });
  }
  // A hashing under way is waited for (it reads the caller's content); one not begun never runs.
  ~DigestBeside() { work_->stop(); }
  DigestBeside(const DigestBeside&) = delete;
  DigestBeside& operator=(const DigestBeside&) = delete;

  // Whether a helper took the hashing (else get() does it).
  bool handed() const { return handed_; }

  digest::Sha512 get() {
    work_->run();
    std::unique_lock lock(work_->mutex);
    work_->changed.wait(lock, [this] { return work_->state == State::Done; });
    return work_->sum;
  }

 private:
  enum class State { NotBegun, Running, Done, Stopped };
  // Shared with the helper, which may come to it after the caller is done: it then finds the
  // hashing stopped and touches nothing else.
  struct Work {
    explicit Work(std::string_view content) : content(content) {}
    void run() {
      {
        std::lock_guard lock(mutex);
        if (state != State::NotBegun) return;
        state = State::Running;
      }
      const digest::Sha512 result = digest::sha512(content);
      {
        std::lock_guard lock(mutex);
        sum = result;
        state = State::Done;
      }
      changed.notify_all();
    }
    void stop() {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return state != State::Running; });
      if (state == State::NotBegun) state = State::Stopped;
    }
    const std::string_view content;
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::NotBegun;
    digest::Sha512 sum{};
  };

  std::shared_ptr<Work> work_;
  bool handed_ = false;
};

// Content below this size is hashed in line, and a replaced blob below it let go of in line:
// handing either to a helper costs more than it saves.
constexpr std::size_t kHashBesideBytes = 64 * 1024;
constexpr off_t kLargeReplacedBytes = 64 * 1024;

// Copies the open file into the blob, checking that what was copied is what was named.
Result<> copy_file_blob(const std::filesystem::path& source, const SourceFile& file,
                        const std::filesystem::path& target, std::string_view name,
                        const std::filesystem::path& blobs_dir, ReplacedBlobs& replaced) {
  BlobWriter writer(blobs_dir);
  const digest::Sha512 sum =
      ZEMBRIT_TRY(file.read_all(source, [&](std::string_view piece) { return writer.write(piece); }));
  if (!starts_with(name, "sha512-" + digest::base64url(sum) + "."))
    return failf("File `{}' changed while it was being stored", source.string());
  return writer.commit(target, replaced);
}

Result<> write_in_line(const std::filesystem::path& blobs_dir, const std::filesystem::path& target,
                       std::string_view content, ReplacedBlobs& replaced) {
  BlobWriter writer(blobs_dir);
  ZEMBRIT_TRY(writer.write(content));
  return writer.commit(target, replaced);
}

Result<> ensure_folder(const std::filesystem::path& blobs_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(blobs_dir, ec)) {
    std::filesystem::create_directories(blobs_dir, ec);
    if (ec) return failf("Failed to create blob folder {}: {}", blobs_dir.string(), ec.message());
    // The stored documents are one user's private data.
    std::filesystem::permissions(blobs_dir, std::filesystem::perms::owner_all, ec);
  }
  return {};
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string content_blob_name(std::string_view content, std::string_view extension) {
  return digest_blob_name(digest::sha512(content), extension);
}

Result<> write_blob(const std::filesystem::path& blobs_dir, std::string_view name, std::string_view content) {
  if (!is_plain_file_name(name)) return failf("Refusing blob name `{}'", name);
  ZEMBRIT_TRY(ensure_folder(blobs_dir));
  ReplacedBlobs replaced;
  return write_in_line(blobs_dir, blobs_dir / name, content, replaced);
}

void ReplacedBlobs::release() {
  for (const int fd : fds_) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kLargeReplacedBytes &&
        helper_threads::try_run([fd] { ::close(fd); }))
      continue;
    ::close(fd);
  }
  fds_.clear();
}

Result<Document> from_url_or_path(std::string text) {
  Document doc;
  std::optional<url::Url> parsed;
  if (starts_with(text, "http://") || starts_with(text, "https://") || starts_with(text, "data:") ||
      starts_with(text, "file://")) {
    auto u = url::Url::parse(text);
    if (!u) return std::unexpected(u.error().context("Failed to parse URL: "));
    parsed = std::move(*u);
  } else {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(text), ec);
    if (ec) return failf("Failed to canonicalize path: {}", ec.message());
    auto u = url::from_file_path(canonical);
    if (!u) return fail("Failed to create URL from file path");
    parsed = std::move(*u);
  }
  const std::string& scheme = parsed->scheme();
  if (scheme == "http" || scheme == "https") {
    auto slash = text.rfind('/');
    doc.path = text.substr(slash + 1);
  } else if (scheme == "file") {
    doc.path = ZEMBRIT_TRY(url::to_file_path(*parsed)).string();
  } else {
    doc.path = std::move(text);
  }
  doc.url = std::move(*parsed).into_string();
  doc.mime_type = "application/pdf";
  return doc;
}

Result<std::string> blob_file_name(url::Url url) {
  const std::string& scheme = url.scheme();
  if (scheme == "http" || scheme == "https") return http_blob_name(url);
  if (scheme == "file") return file_blob_name(url);
  if (scheme == "data") return data_blob_name(url);
  std::string path = url.path();
  if (is_plain_file_name(path)) return path;
  return plain_or_refuse(slug_name(url), "the URL");
}

Result<std::string> store(Document& document, const std::filesystem::path& blobs_dir,
                          ReplacedBlobs* replaced) {
  ReplacedBlobs replaced_here;
  ReplacedBlobs& replaced_blobs = replaced ? *replaced : replaced_here;
  ZEMBRIT_TRY(ensure_folder(blobs_dir));
  // A data: URL is decoded once, for its name and its content; one that the URL parser would
  // keep as it is, straight from the document's text.
  std::optional<data_url::DataUrl> data = data_url::process_plain(document.url);
  std::optional<url::Url> parsed;
  if (!data) {
    auto u = url::Url::parse(document.url);
    if (!u) return std::unexpected(u.error().context("Failed to parse URL: "));
    parsed = std::move(*u);
  }
  const std::string_view scheme = parsed ? std::string_view(parsed->scheme()) : "data";
  // A file is checked, named and copied through one open descriptor.
  std::optional<SourceFile> source_file;
  std::filesystem::path source_path;
  if (scheme == "file") {
    source_path = ZEMBRIT_TRY(url::to_file_path(*parsed));
    source_file.emplace(ZEMBRIT_TRY(SourceFile::open(source_path)));
  }
  if (!data && scheme == "data") data.emplace(ZEMBRIT_TRY(data_url::process(*parsed)));
  // A large data: document goes to disk, and is flushed, while a helper hashes it for its name.
  std::optional<BlobWriter> data_write;
  std::optional<digest::Sha512> data_sum;
  if (data && data->body.size() >= kHashBesideBytes) {
    DigestBeside hashing(data->body);
    data_write.emplace(blobs_dir);
    ZEMBRIT_TRY(data_write->write(data->body));
    data_write->start_writeback();
    // Without a helper, the hashing goes first, while the disk takes what was written.
    if (!hashing.handed()) data_sum = hashing.get();
    ZEMBRIT_TRY(data_write->flush());
    data_sum = hashing.get();
  }
  const std::string name = ZEMBRIT_TRY(source_file ? file_blob_name(source_path, *source_file)
                                       : data_sum  ? data_blob_name(*data, *data_sum)
                                       : data      ? data_blob_name(*data)
                                                   : blob_file_name(*parsed));
  const std::filesystem::path blob_path = blobs_dir / name;

  if (document.path.size() <= 254) log::debug(kTarget, "{}", shown_path(document));
  log::debug(kTarget, "scheme: {}", scheme);

  std::optional<std::string> new_url;
  if (scheme == "file" || scheme == "data") {
    if (scheme == "file") {
      // The file that was named (hashed) is the one copied.
      ZEMBRIT_TRY(copy_file_blob(source_path, *source_file, blob_path, name, blobs_dir, replaced_blobs));
    } else if (data_write) {
      // The name is a plain one (data_blob_name refuses others).
      ZEMBRIT_TRY(data_write->rename_to(blob_path, replaced_blobs));
    } else {
      ZEMBRIT_TRY(write_in_line(blobs_dir, blob_path, data->body, replaced_blobs));
    }
    log::debug(kTarget, "\u21b3 `{}'", blob_path.string());
    // The blob's file URL, percent-encoded, so that a folder name holding "#", "?" or "%"
    // still parses back to this path.
    auto file_url = url::from_file_path(blob_path);
    new_url = file_url ? file_url->as_str() : "file://" + blob_path.string();
  } else {
    log::debug(kTarget, "Blob file: {}", shown_file_path(document, blob_path));
  }

  if (new_url) document.url = std::move(*new_url);
  document.path = name;
  log::debug(kTarget, "path: {}", shown_path(document));
  return (blobs_dir / document.path).string();
}

std::string shown_path(const Document& document) {
  const std::string& path = document.path;
  const auto slash = path.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name_at) + shown_file_name(document.url, std::string_view(path).substr(name_at));
}

std::string shown_file_path(const Document& document, const std::filesystem::path& path) {
  return (path.parent_path() / shown_file_name(document.url, path.filename().string())).string();
}

Result<url::Url> to_url(const Document& document) {
  const std::string& u = document.url;
  if (u.size() >= 7 && (starts_with(u, "http://") || starts_with(u, "https://") || starts_with(u, "file://")))
    return url::Url::parse(u);
  // The text goes to the job's error and the log: shown without its secret parts.
  return failf("Invalid URL: {}", log::redacted_url(u));
}

std::string fmt_display(const Document& document) {
  std::string data;
  if (!document.data) {
    data = "null,";
  } else {
    const auto& bytes = *document.data;
    data = "[";
    for (std::size_t i = 0; i < bytes.size() && i < 20; ++i) data += fmt::format("{}{}", i ? ", " : "", bytes[i]);
    data += "]";
    if (bytes.size() > 20) data += fmt::format("... ({} bytes)", bytes.size());
    data += ",";
  }
  return fmt::format("Document {{\n    url: {},\n    path: {},\n    data: {}\n    mime_type: {}\n}}",
                     log::redacted_url(document.url), log::redacted(shown_path(document)), data,
                     log::redacted(document.mime_type));
}

}  // namespace zembrit::document
