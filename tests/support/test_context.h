#pragma once
// An engine context over a temporary working folder, with the default command line. Header only:
// only tests that already link the context module include it.

#include <filesystem>
#include <memory>

#include "context/context.h"

namespace zembrit::testing {

inline Result<std::shared_ptr<AppContext>> make_test_context(const std::filesystem::path& working_dir) {
  ContextOptions options;
  options.cli = Cli{};
  options.working_dir = working_dir;
  return AppContext::create(std::move(options));
}

}  // namespace zembrit::testing
