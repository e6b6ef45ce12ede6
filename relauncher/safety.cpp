/*
 * Guards a replace by comparing paths component by component. Every path is checked both as
 * written, made absolute, and with links resolved, so a link to a protected folder or into the
 * source is refused as well.
 */
#include "safety.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "folders.h"

namespace fs = std::filesystem;

namespace zembrit::relauncher {
namespace {

// The absolute, lexically normal form without a trailing separator.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::absolute(path, ec).lexically_normal();
  if (ec) result = path.lexically_normal();
  // Drops the empty last component left by a trailing separator, so "/a/b/" becomes "/a/b"; "/"
  // has no relative part and stays.
  if (result.has_relative_path() && result.filename().empty()) result = result.parent_path();
  return result;
}

// The forms a path can take: as written and with every link resolved.
std::vector<fs::path> forms(const std::string& path) {
  std::vector<fs::path> result{normal(path)};
  std::error_code ec;
  // On any error only the written form is checked.
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (!ec && normal(resolved) != result.front()) result.push_back(normal(resolved));
  return result;
}

// Whole components are compared, so "/a/b" is inside "/a" but "/ab" is not.
bool inside_or_equal(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool protected_folder(const fs::path& path) {
  // Components after the root: 0 is "/", 1 a top-level folder.
  size_t depth = 0;
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (*it != "/") ++depth;
  }
  // For example, "/" counts 0 and "/usr" counts 1, so both are protected; "/usr/bin" counts 2 and
  // is caught by its parent below.
  if (depth <= 1) return true;
  constexpr std::array<std::string_view, 2> kSystemParents{"/usr", "/var"};
  if (depth == 2) {
    for (std::string_view parent : kSystemParents) {
      if (path.parent_path() == parent) return true;
    }
  }
  if (auto home = home_folder()) {
    for (const fs::path& home_form : forms(home->string())) {
      // Home lying inside or equal to path means path holds the home folder.
      if (inside_or_equal(home_form, path)) return true;
    }
  }
  return false;
}

}  // namespace

Result<> check_target_allowed(const std::string& target) {
  for (const fs::path& form : forms(target)) {
    if (protected_folder(form)) return fail("拒绝替换受保护的目录: " + target);
  }
  return {};
}

Result<> check_paths_apart(const std::string& source, const std::string& target) {
  for (const fs::path& s : forms(source)) {
    for (const fs::path& t : forms(target)) {
      if (inside_or_equal(s, t) || inside_or_equal(t, s)) {
        return fail("源路径与目标路径相互包含: " + source + " -> " + target);
      }
    }
  }
  return {};
}

}  // namespace zembrit::relauncher
