#include "modules/module_file.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"

namespace zembrit::modules {
namespace {

constexpr std::string_view kTarget = "zembrit::modules";

std::filesystem::path module_path(std::string_view file) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path folder = ec ? std::filesystem::path(".") : exe.parent_path();
  return (folder / ".." / "lib" / file).lexically_normal();
}

}  // namespace

Result<void*> open_module(std::string_view file, std::string_view entry) {
  const std::filesystem::path path = module_path(file);
  auto failure = [&](std::string_view cause) {
    return std::unexpected(Error(fmt::format("Failed to load the module {}: {}", path.string(), cause)));
  };
  // Global, as if the program were linked with it: native add-ons that scripts load look up
  // Node's functions in the process's global scope.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* text = ::dlerror();
    return failure(text ? text : "dlopen failed");
  }
  void* function = ::dlsym(handle, std::string(entry).c_str());
  if (!function) return failure(fmt::format("it has no function {}", entry));
  log::debug(kTarget, "Loaded the module {}", path.string());
  return function;
}

}  // namespace zembrit::modules
