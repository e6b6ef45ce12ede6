#include "updater/manifest.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "log/log.h"
#include "updater/log_target.h"

namespace zembrit::updater {
namespace {

using json = nlohmann::json;

struct Invalid {
  std::string text;
};

const json& member(const json& object, const char* key, std::string_view where) {
  if (!object.is_object()) throw Invalid{fmt::format("invalid type: expected {}", where)};
  auto it = object.find(key);
  if (it == object.end()) throw Invalid{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string string_member(const json& object, const char* key, std::string_view where) {
  const json& v = member(object, key, where);
  if (!v.is_string()) throw Invalid{fmt::format("invalid type: {}, expected a string at `{}`", v.type_name(), key)};
  return v.get<std::string>();
}

}  // namespace

Result<ReleaseManifest> parse_manifest(std::string_view text) {
  if (auto deep = json_depth::check(text); !deep)
    return std::unexpected(Error{"error decoding response body: " + deep.error().message});
  // Duplicate keys are found while parsing: one set of keys per open object.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: if (!open_objects.empty()) open_objects.pop_back(); break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(Error{fmt::format("error decoding response body: {}", e.what())});
  }
  if (!duplicate.empty())
    return std::unexpected(Error{fmt::format("error decoding response body: duplicate field `{}`", duplicate)});
  try {
    ReleaseManifest m;
    m.tag_name = string_member(doc, "tag_name", "struct ReleaseManifest");
    m.name = string_member(doc, "name", "struct ReleaseManifest");
    m.body = string_member(doc, "body", "struct ReleaseManifest");
    const json& pre = member(doc, "prerelease", "struct ReleaseManifest");
    if (!pre.is_boolean()) throw Invalid{fmt::format("invalid type: {}, expected a boolean at `prerelease`", pre.type_name())};
    m.prerelease = pre.get<bool>();
    const json& assets = member(doc, "assets", "struct ReleaseManifest");
    if (!assets.is_array()) throw Invalid{fmt::format("invalid type: {}, expected a sequence at `assets`", assets.type_name())};
    for (const json& a : assets) {
      ReleaseAsset asset;
      asset.name = string_member(a, "name", "struct ReleaseAsset");
      asset.download_url = string_member(a, "browser_download_url", "struct ReleaseAsset");
      const json& size = member(a, "size", "struct ReleaseAsset");
      if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<std::int64_t>() >= 0))
        throw Invalid{fmt::format("invalid type: {}, expected u64 at `size`", size.type_name())};
      asset.size = size.get<std::uint64_t>();
      m.assets.push_back(std::move(asset));
    }
    return m;
  } catch (const Invalid& e) {
    return std::unexpected(Error{"error decoding response body: " + e.text});
  }
}

std::optional<ReleaseAsset> choose_asset(const std::vector<ReleaseAsset>& assets) {
  if (assets.empty()) return std::nullopt;
  for (const ReleaseAsset& a : assets) {
    std::string lower = a.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.ends_with(".dmg") || lower.find("macos") != std::string::npos ||
        lower.find("darwin") != std::string::npos)
      return a;
  }
  log::warn(kTarget, "No macOS-specific asset found, using first available: {}", assets.front().name);
  return assets.front();
}

}  // namespace zembrit::updater
