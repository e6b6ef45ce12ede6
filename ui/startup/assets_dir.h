#pragma once
// Where the UI loads its assets from: "Resources" beside the executable's folder when it exists
// (an installed bundle), else "assets" under the working directory (a development checkout).

#include <filesystem>

namespace zembrit::startup {

std::filesystem::path assets_base_dir();
// The same rule for a given executable path (empty: unknown).
std::filesystem::path assets_base_dir_for(const std::filesystem::path& executable);

}  // namespace zembrit::startup
