#include "executor/fetch.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/http_status.h"
#include "executor/log_target.h"
#include "log/log.h"
#include "types/blob_store.h"
#include "types/url.h"

namespace zembrit::executor {
namespace {

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail(std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  // Read in blocks into a buffer of the file's size (a large document is not grown and copied
  // byte by byte); a file that changes meanwhile is read to its end all the same.
  std::vector<std::uint8_t> bytes;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) bytes.reserve(size);
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    bytes.insert(bytes.end(), block, block + in.gcount());
  }
  if (in.bad()) return fail(std::strerror(errno));
  return bytes;
}

std::filesystem::path source_url_file(const std::filesystem::path& local) {
  std::filesystem::path out = local;
  out += std::string(kSourceUrlSuffix);
  return out;
}

// A downloaded copy serves only the URL it was downloaded from.
bool belongs_to(const std::filesystem::path& local, const std::string& url) {
  std::ifstream in(source_url_file(local), std::ios::binary);
  if (!in) return false;
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return recorded == url;
}

// A failure that names the local copy, naming it as the log shows it (the failure reaches the
// log and the job's error).
Error shown_failure(Error error, const std::filesystem::path& local, const std::string& shown) {
  const std::string shown_name = std::filesystem::path(shown).filename().string();
  for (auto [real, seen] : {std::pair{local.string(), shown}, std::pair{local.filename().string(), shown_name}}) {
    for (std::size_t at = 0; (at = error.message.find(real, at)) != std::string::npos; at += seen.size())
      error.message.replace(at, real.size(), seen);
  }
  return error;
}

bool is_http(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

// Reads the local copy for the document; an http(s) document only takes a copy of its own URL.
Result<std::vector<std::uint8_t>> read_local_copy(const std::filesystem::path& local,
                                                 const std::optional<url::Url>& parsed) {
  if (parsed && is_http(*parsed) && !belongs_to(local, parsed->as_str())) {
    std::error_code ec;
    if (std::filesystem::exists(local, ec)) return fail("the local copy was downloaded from another URL");
    return fail(std::strerror(ENOENT));
  }
  return read_whole_file(local);
}

}  // namespace

Result<std::filesystem::path> local_copy_path(const std::filesystem::path& blobs_dir, std::string_view path) {
  if (path.empty()) return fail("Invalid document path: the path is empty");
  // A blob name, or the full path of a blob: a file directly inside the blob folder.
  const std::filesystem::path given(path);
  std::filesystem::path name = given;
  if (given.is_absolute()) {
    const auto rel = given.lexically_normal().lexically_relative(blobs_dir.lexically_normal());
    name = rel.empty() ? given : rel;
  }
  if (!document::is_plain_file_name(name.string())) {
    return failf("Invalid document path `{}': the document must lie inside the blob folder", path);
  }
  return blobs_dir / name;
}

Result<std::vector<std::uint8_t>> fetch_document(Document& document, const FetchPlace& place) {
  const std::filesystem::path local_path = ZEMBRIT_TRY(local_copy_path(place.blobs_dir, document.path));
  const std::string local = local_path.string();
  // The local copy's name as the log shows it: a web document's is made of its URL.
  const std::string shown = document::shown_file_path(document, local_path);
  auto parsed = document::to_url(document);
  std::optional<url::Url> url;
  if (parsed) url = *parsed;

  const bool download_only = place.public_addresses_only && url && is_http(*url);

  // 1. The local copy first.
  log::debug(kTypesTarget, "Attempting to load local file from path: `{}'", shown);
  if (download_only) {
    log::debug(kTypesTarget, "The job came from another machine: its document is downloaded");
  } else if (auto bytes = read_local_copy(local_path, url)) {
    document.data = *bytes;
    log::debug(kTypesTarget, "Loaded local file for path: {}", shown);
    return bytes;
  } else {
    log::trace(kTypesTarget, "Failed to read file: `{}' - Error: {}", shown, bytes.error().message);
  }

  // 2. The address.
  if (!parsed) return std::unexpected(parsed.error());
  log::debug(kTypesTarget, "Loading document from URL: {}", url->as_str());

  if (is_http(*url)) {
    if (!download_only) {
      if (auto bytes = read_local_copy(local_path, url)) {
        document.data = *bytes;
        log::debug(kTypesTarget, "Loaded local file for HTTP URL: {}", shown);
        return bytes;
      }
    }
    log::debug(kTypesTarget, "Local file not found, downloading from URL: {}", url->as_str());
    HttpRequest request;
    request.url = url->as_str();
    request.headers.push_back("User-Agent: " + std::string(place.user_agent));
    request.follow_redirects = true;
    request.public_addresses_only = place.public_addresses_only;
    const auto response = ZEMBRIT_TRY(send_request(request, place.http));
    if (!is_success(response.status)) {
      return failf("Failed to download document: HTTP {}", http_status_text(static_cast<int>(response.status)));
    }
    log::debug(kTypesTarget, "on_fetch HTTP status: {}", http_status_text(static_cast<int>(response.status)));
    std::vector<std::uint8_t> body(response.body.begin(), response.body.end());
    document.data = body;
    // The old URL record goes first and the new one comes last: a copy is only ever taken
    // with the record of the URL it came from.
    const std::string name = local_path.filename().string();
    std::error_code ec;
    std::filesystem::remove(source_url_file(local_path), ec);
    if (ec) return failf("Failed to replace the local copy `{}': {}", shown, ec.message());
    auto save = [&](const std::string& blob, std::string_view content) -> Result<> {
      if (auto written = document::write_blob(place.blobs_dir, blob, content); !written)
        return std::unexpected(shown_failure(written.error(), local_path, shown));
      return {};
    };
    ZEMBRIT_TRY(save(name, response.body));
    ZEMBRIT_TRY(save(name + std::string(kSourceUrlSuffix), url->as_str()));
    log::debug(kTypesTarget, "Saved local file for HTTP URL: {}", shown);
    return body;
  }

  // file: the local copy is the document.
  log::debug(kTypesTarget, "Loading local file from URL path: {}", shown);
  if (auto bytes = read_whole_file(local_path)) {
    document.data = *bytes;
    log::debug(kTypesTarget, "Loaded local file for path: {}", shown);
    return bytes;
  }
  return failf("Failed to read file: `{}'", shown);
}

Result<std::vector<std::uint8_t>> fetch_step(Document& document, const FetchPlace& place) {
  if (document.data) {
    log::debug(kTarget, "Using on_fetch from user, data bytesize: {}", document.data->size());
    return *document.data;
  }
  auto bytes = fetch_document(document, place);
  if (!bytes) return bytes;
  log::debug(kTarget, "Using on_fetch, data bytesize: {}", bytes->size());
  return bytes;
}

}  // namespace zembrit::executor
