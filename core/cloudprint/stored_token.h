#pragma once
// Signing out of the stored sign-in: the token file the next start would load again.

#include <filesystem>

#include "base/error.h"

namespace zembrit::cloudprint {

// Removes the stored OAuth token of the preference folder; no file is no failure.
Result<> forget_stored_token(const std::filesystem::path& preference_dir);

}  // namespace zembrit::cloudprint
