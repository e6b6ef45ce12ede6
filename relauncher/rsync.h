#pragma once
// The copying tool: "rsync -a --delete --force --ignore-errors -- <from> <to>". Both paths are
// made absolute and follow "--", so a path beginning with "-" cannot become an option and a
// path holding ":" cannot name a remote host.

#include <string>

#include "process.h"
#include "result.h"

namespace zembrit::relauncher {

inline constexpr const char* kCopyProgram = "rsync";

// `path` made absolute against the working folder, as text (not normalised further).
std::string absolute_text(const std::string& path);

// Runs the tool on the two arguments as given (absolute paths, possibly with a trailing "/").
// Fails only when the tool cannot be started; the caller judges the exit code.
Result<ProgramOutput> run_rsync(const std::string& from, const std::string& to);

// The tool's standard error as UTF-8 text without trailing line breaks.
std::string rsync_error_text(const ProgramOutput& output);

}  // namespace zembrit::relauncher
