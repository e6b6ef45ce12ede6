#pragma once
// Writing a file that holds the user's settings or secrets: readable by the user only, and never
// left half written.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zembrit::app_state {

// Creates the parent folder (with missing parents) and makes it private (0700); writes `text` to
// a temporary file (0600) beside `path`, flushes it to disk and renames it over `path`, so readers
// see the old file or the new one, never a mix. On failure the old file is left as it was.
Result<> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zembrit::app_state
