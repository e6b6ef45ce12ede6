#pragma once
// An engine context over a temporary working folder, with the default command line. All its
// folders lie below that folder (the per-user folders are hidden from it, so tests never touch
// the real home). Header only: only tests that already link the context module include it.

#include <filesystem>
#include <memory>

#include "context/context.h"
#include "platform/folders.h"

namespace zembrit::testing {

inline Result<std::shared_ptr<AppContext>> make_test_context(const std::filesystem::path& working_dir) {
  ContextOptions options;
  options.cli = Cli{};
  options.working_dir = working_dir;
  platform::ScopedKnownFolders none{platform::unavailable_known_folders()};
  return AppContext::create(std::move(options));
}

}  // namespace zembrit::testing
