/*
 * Parses the release manifest in two stages. While nlohmann's parser runs, its callback keeps a
 * stack of open objects and arrays and records the first key the manifest reads that repeats
 * within its own object. After parsing, the tree is read field by field. Invalid exceptions carry
 * the reason, and parse_manifest turns each one into an error that starts with "error decoding
 * response body". choose_asset then picks the installer asset by its name alone.
 */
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

// Thrown only by the helpers below and caught only in parse_manifest, where its text becomes the
// error's tail.
struct Invalid {
  std::string text;
};

// A non-object gives a type error naming `where`, the expected struct; an absent key gives
// "missing field".
const json& member(const json& object, const char* key, std::string_view where) {
  if (!object.is_object()) throw Invalid{fmt::format("invalid type: expected {}", where)};
  auto it = object.find(key);
  if (it == object.end()) throw Invalid{fmt::format("missing field `{}`", key)};
  return *it;
}

// A null, number or boolean gives, for example, "invalid type: null, expected a string at
// `tag_name`".
std::string string_member(const json& object, const char* key, std::string_view where) {
  const json& v = member(object, key, where);
  if (!v.is_string()) throw Invalid{fmt::format("invalid type: {}, expected a string at `{}`", v.type_name(), key)};
  return v.get<std::string>();
}

// Where an object or array sits in the manifest: the release object, its "assets" array, one
// asset object, or anywhere else.
enum class Place { Release, Assets, Asset, Other };

// Only keys that parse_manifest reads take part in the duplicate check; the assets array and Other
// places have none.
bool listed_key(Place place, std::string_view key) {
  if (place == Place::Release)
    return key == "tag_name" || key == "name" || key == "body" || key == "prerelease" || key == "assets";
  if (place == Place::Asset) return key == "name" || key == "browser_download_url" || key == "size";
  return false;
}

}  // namespace

Result<ReleaseManifest> parse_manifest(std::string_view text) {
  // Refuses over-deep texts before nlohmann's recursive parser ever sees them.
  if (auto deep = json_depth::check(text); !deep)
    return std::unexpected(Error{"error decoding response body: " + deep.error().message});
  // Duplicate keys are found while parsing. Only a key the manifest reads, given twice in the
  // object that holds it, makes it invalid; other keys may repeat (they are ignored anyway).
  struct Open {
    Place place;
    std::string last_key;
    std::set<std::string> listed_keys;
  };
  // Mirrors the nesting while parsing; back() is the innermost open container.
  std::vector<Open> open;
  std::string duplicate;
  auto place_of_new = [&](bool object) {
    // A top-level object is the Release. A top-level array such as [1,2] is Other, so it gets no
    // key tracking and fails later in member.
    if (open.empty()) return object ? Place::Release : Place::Other;
    const Open& parent = open.back();
    if (object && parent.place == Place::Assets) return Place::Asset;
    // For {"assets":[{...}]}, the array opens while the Release's last_key is still "assets",
    // because the key event comes before its value's start event. So the array is Assets, and each
    // object in it becomes an Asset. An object under "extra" stays Other.
    if (!object && parent.place == Place::Release && parent.last_key == "assets") return Place::Assets;
    return Place::Other;
  };
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.push_back({place_of_new(true), {}, {}}); break;
      case json::parse_event_t::array_start: open.push_back({place_of_new(false), {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Ends always match starts in text the parser accepts; the guard only protects the pop.
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open.empty()) break;
        Open& object = open.back();
        object.last_key = parsed.get<std::string>();
        // insert fails on a repeat. Only the first duplicate is kept: in an asset
        // {"name":"a","name":"b"} it is "name".
        if (listed_key(object.place, object.last_key) && !object.listed_keys.insert(object.last_key).second &&
            duplicate.empty())
          duplicate = object.last_key;
        break;
      }
      default: break;
    }
    // Returning true keeps every value; the callback only observes.
    return true;
  };
  json doc;
  try {
    // Syntax errors, such as a truncated {"tag_name":"v1", throw here and are reported before any
    // duplicate check.
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(Error{fmt::format("error decoding response body: {}", e.what())});
  }
  // Checked after a complete parse, so a duplicate is refused even when every field is otherwise
  // valid.
  if (!duplicate.empty())
    return std::unexpected(Error{fmt::format("error decoding response body: duplicate field `{}`", duplicate)});
  try {
    ReleaseManifest m;
    m.tag_name = string_member(doc, "tag_name", "struct ReleaseManifest");
    m.name = string_member(doc, "name", "struct ReleaseManifest");
    m.body = string_member(doc, "body", "struct ReleaseManifest");
    const json& pre = member(doc, "prerelease", "struct ReleaseManifest");
    // Only a JSON boolean passes; "no" or 0 is refused.
    if (!pre.is_boolean()) throw Invalid{fmt::format("invalid type: {}, expected a boolean at `prerelease`", pre.type_name())};
    m.prerelease = pre.get<bool>();
    const json& assets = member(doc, "assets", "struct ReleaseManifest");
    if (!assets.is_array()) throw Invalid{fmt::format("invalid type: {}, expected a sequence at `assets`", assets.type_name())};
    for (const json& a : assets) {
      ReleaseAsset asset;
      asset.name = string_member(a, "name", "struct ReleaseAsset");
      asset.download_url = string_member(a, "browser_download_url", "struct ReleaseAsset");
      const json& size = member(a, "size", "struct ReleaseAsset");
      // Accepts an integer that is not negative, whether stored as unsigned or signed: -1, 1.5 and
      // "1" are all refused.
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

// Scans in list order, so the first matching asset wins even when later ones also match.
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
  // With no match, the first asset is taken and named in the warning.
  log::warn(kTarget, "No macOS-specific asset found, using first available: {}", assets.front().name);
  return assets.front();
}

}  // namespace zembrit::updater
