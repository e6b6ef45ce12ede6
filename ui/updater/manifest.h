#pragma once
// The release manifest: one JSON object describing the newest release and its files. Every key
// listed here is required; other keys are ignored; a listed key given twice in its object makes
// the manifest invalid (other keys may repeat). Texts nested deeper than json_depth::kMaxDepth
// are refused before they are parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zembrit::updater {

struct ReleaseAsset {
  std::string name;
  std::string download_url;  // "browser_download_url"
  std::uint64_t size = 0;
};

struct ReleaseManifest {
  std::string tag_name;
  std::string name;
  std::string body;
  bool prerelease = false;
  std::vector<ReleaseAsset> assets;
};

Result<ReleaseManifest> parse_manifest(std::string_view json);

// The first asset for this kind of installer (name ending in ".dmg" or containing "macos" or
// "darwin", case-insensitive); else the first asset, with a WARN line; none without assets.
std::optional<ReleaseAsset> choose_asset(const std::vector<ReleaseAsset>& assets);

}  // namespace zembrit::updater
