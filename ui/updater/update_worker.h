#pragma once
// The worker side of the updater: the update check and the download. Both run on short-lived
// threads of their own and report only through the update channel.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "updater/http_client.h"
#include "updater/update_status.h"
#include "updater/version.h"

namespace zembrit::updater {

// The largest manifest read; a longer one fails the check.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Reads the manifest (at most kMaxManifestBytes), compares its tag with `current` and picks the
// file. Sends exactly one CheckCompleted.
void check_for_updates(std::string manifest_url, std::shared_ptr<const HttpClient> client, Version current,
                       UpdateChannel::Sender sender);

// Streams the file into a new, uniquely named file "zembrit_update_<random>_<last segment>" in
// `temp_dir`, reporting progress per chunk when the size is known. Only a file of exactly `size`
// bytes (the manifest's) counts as downloaded: it then replaces the last one downloaded,
// "zembrit_update_<last segment>", and the install step runs with it. A download that fails, is
// cut off, or is shorter or longer than `size` removes its file and is logged with its cause.
// Sends exactly one DownloadCompleted.
void download_update(std::string download_url, std::uint64_t size, std::shared_ptr<const HttpClient> client,
                     UpdateChannel::Sender sender,
                     std::filesystem::path temp_dir = std::filesystem::temp_directory_path());

// The install step; on this platform: "DMG installation not supported on this platform".
Result<std::filesystem::path> install_dmg(const std::filesystem::path& file);

// The text after the last "/" of an address (query and fragment included).
std::string last_segment(std::string_view url);

}  // namespace zembrit::updater
