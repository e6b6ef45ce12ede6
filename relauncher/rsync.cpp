/*
 * Builds the rsync command from two paths and turns the tool's standard error into a one-line
 * message.
 */
#include "rsync.h"

#include <filesystem>
#include <system_error>

#include "base/utf8.h"

namespace zembrit::relauncher {

std::string absolute_text(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // If the path cannot be made absolute, it is returned as given.
  return ec ? path : absolute.string();
}

Result<ProgramOutput> run_rsync(const std::string& from, const std::string& to) {
  return run_program(kCopyProgram, {"-a", "--delete", "--force", "--ignore-errors", "--", from, to});
}

std::string rsync_error_text(const ProgramOutput& output) {
  std::string text = utf8::lossy(output.err);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A run killed by a signal with empty stderr still gets a message.
  if (text.empty() && output.signal != 0) text = "rsync ended by signal " + std::to_string(output.signal);
  return text;
}

}  // namespace zembrit::relauncher
