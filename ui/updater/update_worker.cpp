/*
 * Runs the updater's two background jobs. check_for_updates fetches a JSON manifest through
 * HttpClient with a size cap and parses its tag as a SemVer version. Its result is NoUpdate, an
 * UpdateInfo (tag, download address, size) or an error text. download_update streams the chosen
 * asset into a newly created temp file, checks it against the manifest's size, syncs it, renames
 * it to a fixed kept name and hands it to install_dmg. Each public entry point sends one
 * completion message on the channel; the download also sends progress and status messages on the
 * way.
 */
#include "updater/update_worker.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/http_status.h"
#include "log/log.h"
#include "updater/log_target.h"
#include "updater/manifest.h"

namespace zembrit::updater {
namespace {

// The head callback rejects a non-2xx status, and an announced length over the cap, before any
// body is read. The chunk callback enforces the cap again for bodies that have no length or send
// more than they announced. The result is the whole body as text.
Result<std::string> fetch_manifest(const std::string& url, const HttpClient& client) {
  std::string body;
  const HttpClient::Headers headers = {{"Accept", "application/json"}, {"User-Agent", "Zembrit-Updater/1.0"}};
  const auto too_large = [] {
    return std::unexpected(Error{fmt::format("error reading response body: the manifest is larger than {} bytes",
                                             kMaxManifestBytes)});
  };
  ZEMBRIT_TRY(client.get(
      url, headers, client.options().check_limits,
      [&](const HttpHead& head) -> Result<> {
        if (head.status < 200 || head.status > 299)
          return std::unexpected(Error{"Update server request failed: " + http_status_text(head.status)});
        if (head.content_length && *head.content_length > kMaxManifestBytes) return too_large();
        return {};
      },
      [&](std::string_view chunk) -> Result<> {
        // This compares against the remaining room rather than body.size() + chunk.size(), which
        // cannot overflow because body never exceeds the cap. With 1,048,000 bytes held, 576
        // remain, so a 1000-byte chunk fails.
        if (chunk.size() > kMaxManifestBytes - body.size()) return too_large();
        body.append(chunk);
        return {};
      }));
  return body;
}

// Each failure along the way becomes the outcome's error text; the early returns convert a
// std::string, NoUpdate or UpdateInfo straight into CheckOutcome.
CheckOutcome check(const std::string& manifest_url, const HttpClient& client, const Version& current) {
  log::info(kTarget, "Fetching latest release from: {}", manifest_url);
  auto body = fetch_manifest(manifest_url, client);
  if (!body) return body.error().message;
  auto manifest = parse_manifest(*body);
  if (!manifest) return manifest.error().message;
  // Every leading 'v' is dropped before strict parsing, so "v1.2.0" and "vv1.2.0" both read as
  // 1.2.0. UpdateInfo still carries the unstripped tag_name.
  std::string_view tag = manifest->tag_name;
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  auto release = parse_version(tag);
  if (!release) return release.error().message;
  // An equal or older release means no update. Because build metadata takes part in the ordering,
  // a current 1.0.0 against a release of 1.0.0+b counts as older.
  if (!(current < *release)) {
    log::info(kTarget, "No update available. Current version {} is latest", current.to_string());
    return NoUpdate{};
  }
  log::info(kTarget, "Update found: {} -> {}", current.to_string(), release->to_string());
  auto asset = choose_asset(manifest->assets);
  if (!asset) return std::string("No download assets found in release");
  return UpdateInfo{manifest->tag_name, asset->download_url, asset->size};
}

// Reads errno at call time, so it has to run right after the failing system call, before anything
// else can change errno.
Error os_error() { return Error{fmt::format("{} (os error {})", std::strerror(errno), errno)}; }

// A new file that nobody else can have prepared: O_EXCL with a random part, mode 0600.
Result<std::pair<int, std::filesystem::path>> create_download_file(const std::filesystem::path& dir,
                                                                     const std::string& segment) {
  const std::string suffix = "_" + segment;
  std::string name = (dir / ("zembrit_update_XXXXXX" + suffix)).string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkstemps replaces only the six X's and keeps the last suffix.size() characters, so the name
  // ends in "_<segment>". It writes the chosen name back into the buffer, which is why the buffer
  // is a mutable, NUL-terminated copy and the returned path is read back from it.
  const int fd = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return std::unexpected(os_error());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::pair{fd, std::filesystem::path(buffer.data())};
}

// The cause of a download whose size is not the manifest's, or none.
std::optional<std::string> size_mismatch(std::uint64_t received, std::uint64_t expected) {
  if (received == expected) return std::nullopt;
  return fmt::format("the download has {} bytes where the release names {}", received, expected);
}

// write may store fewer bytes than asked. The loop advances past what was written until nothing is
// left, and it retries a call that a signal interrupted.
Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The transfer runs in an immediately invoked lambda so that every exit from it reaches the shared
// checks and cleanup below. fd and path stay -1 and empty until the head callback has created the
// file.
DownloadOutcome download(const std::string& url, std::uint64_t size, const HttpClient& client,
                         const UpdateChannel::Sender& sender, const std::filesystem::path& temp_dir) {
  log::info(kTarget, "Downloading update from: {}", url);
  std::uint64_t total = 0, received = 0;
  int fd = -1;
  std::filesystem::path path;
  auto done = [&]() -> Result<> {
    if (client.options().https_only && !url.starts_with("https://"))
      return failf("the update address is not an https:// address: {}", url);
    return client.get(
        url, {}, client.options().download_limits,
        [&](const HttpHead& head) -> Result<> {
          if (head.status < 200 || head.status > 299)
            return std::unexpected(Error{"Download failed: " + http_status_text(head.status)});
          // total only drives the progress percentage; 0 (no announced length) turns progress
          // messages off.
          total = head.content_length.value_or(0);
          if (head.content_length && *head.content_length != size)
            return failf("the server announced {} bytes where the release names {}", *head.content_length, size);
          // The file is created only after the head has passed its checks, so a refused response
          // leaves nothing on disk.
          auto file = ZEMBRIT_TRY(create_download_file(temp_dir, last_segment(url)));
          fd = file.first;
          path = std::move(file.second);
          return {};
        },
        [&](std::string_view chunk) -> Result<> {
          // received never exceeds size, so size - received cannot wrap. With size 1000 and 900
          // bytes received, a 200-byte chunk fails.
          if (chunk.size() > size - received)
            return failf("the download is longer than the {} bytes the release names", size);
          ZEMBRIT_TRY(write_all(fd, chunk));
          received += chunk.size();
          if (total != 0) {
            // total equals size whenever it is nonzero, so 250 of 1000 bytes sends 25; the cast
            // truncates the fraction.
            double percent = static_cast<double>(received) * 100.0 / static_cast<double>(total);
            percent = std::clamp(percent, 0.0, 255.0);
            sender.send(message::DownloadProgress{static_cast<std::uint8_t>(percent)});
          }
          return {};
        });
  }();
  // A transfer that ended early without an error from the server (a length shorter than the
  // body, a chunked body cut at a chunk's end) is caught here.
  if (done) {
    if (auto short_or_long = size_mismatch(received, size)) done = std::unexpected(Error{*short_or_long});
  }
  // The data is flushed to disk before the file takes the kept name, so the kept name is only
  // given to synced content.
  if (done && fd >= 0 && ::fsync(fd) != 0) done = std::unexpected(os_error());
  // The one kept download of this file: each completed one replaces the last.
  std::filesystem::path kept = temp_dir / ("zembrit_update_" + last_segment(url));
  // rename replaces an existing file of that name in one step; after it succeeds, the temp path no
  // longer exists.
  if (done && fd >= 0 && ::rename(path.c_str(), kept.c_str()) != 0) done = std::unexpected(os_error());
  // The file is closed on every path where it was created, whether the download succeeded or not.
  if (fd >= 0) ::close(fd);
  if (!done) {
    log::warn(kTarget, "Update download failed: {}", done.error().message);
    // A failed, cut or wrong-sized transfer leaves nothing behind.
    if (!path.empty()) {
      std::error_code ignored;
      // Errors from the removal are ignored; the message reported stays the transfer's own.
      std::filesystem::remove(path, ignored);
    }
    return done.error().message;
  }
  log::info(kTarget, "Download completed: {}", kept.string());
  sender.send(message::SetStatus{status::Installing{}});
  // install_dmg as defined in this file always returns an error, so a completed download ends with
  // that text as its outcome.
  auto installed = install_dmg(kept);
  if (installed) return *installed;
  return installed.error().message;
}

}  // namespace

std::string last_segment(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Result<std::filesystem::path> install_dmg(const std::filesystem::path&) {
  return std::unexpected(Error{"DMG installation not supported on this platform"});
}

void check_for_updates(std::string manifest_url, std::shared_ptr<const HttpClient> client, Version current,
                       UpdateChannel::Sender sender) {
  // The client is held by shared_ptr, so it stays alive for the whole run of this thread.
  CheckOutcome outcome = check(manifest_url, *client, current);
  if (const auto* failure = std::get_if<std::string>(&outcome))
    log::warn(kTarget, "Update check failed: {}", *failure);
  // This is sent for every outcome, success or failure; only a failure is logged first.
  sender.send(message::CheckCompleted{std::move(outcome)});
}

void download_update(std::string download_url, std::uint64_t size, std::shared_ptr<const HttpClient> client,
                     UpdateChannel::Sender sender, std::filesystem::path temp_dir) {
  DownloadOutcome outcome = download(download_url, size, *client, sender, temp_dir);
  // The outcome, either a path or an error text, goes out after any progress and status messages
  // that download sent.
  sender.send(message::DownloadCompleted{std::move(outcome)});
}

}  // namespace zembrit::updater
