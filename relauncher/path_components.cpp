/*
 * Splits a path on '/' into components, dropping empty pieces and every "." except a leading one,
 * and records whether the path began with '/'. last_component and parent_of both work from that
 * split: the first refuses an empty result, "." and "..", and the second drops the last part and
 * rejoins the rest with single separators, starting with "/" for an absolute path.
 */
#include "path_components.h"

#include <string_view>
#include <vector>

namespace zembrit::relauncher {
namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // a leading "." is kept, later ones are dropped
};

Components split(std::string_view path) {
  Components result;
  result.absolute = path.starts_with('/');
  size_t start = 0;
  // `<=` gives the text after the final separator its own turn, so "./a//b/" yields {".", "a",
  // "b"} and its empty pieces are dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // Only a "." that starts a relative path counts as a component.
    if (!part.empty() && (part != "." || start == 0)) result.parts.push_back(part);
    start = end + 1;
  }
  return result;
}

}  // namespace

std::optional<std::string> last_component(const std::string& path) {
  Components c = split(path);
  if (c.parts.empty()) return std::nullopt;
  std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> parent_of(const std::string& path) {
  Components c = split(path);
  if (c.parts.empty()) return std::nullopt;
  c.parts.pop_back();
  std::string result = c.absolute ? "/" : "";
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) result += '/';
    result += c.parts[i];
  }
  return result;
}

}  // namespace zembrit::relauncher
