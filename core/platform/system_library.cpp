#include "platform/system_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/log_target.h"

namespace zembrit::platform {
namespace {

[[noreturn]] void unusable(const char* file, const char* what, const std::string& cause) {
  const std::string text = fmt::format("Failed to load the {} library {}: {}", what, file, cause);
  log::error(kTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  // Other threads may be running: no exit handlers.
  std::_Exit(1);
}

}  // namespace

void* open_system_library(const char* file, const char* what) {
  // Bound lazily, as a linked library is: each function is looked up at its first call, so the
  // load does not resolve every function of the library and of those it pulls in.
  void* handle = ::dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    unusable(file, what, text ? text : "dlopen failed");
  }
  return handle;
}

void* system_library_function(void* handle, const char* file, const char* what, const char* name) {
  void* function = ::dlsym(handle, name);
  if (!function) unusable(file, what, fmt::format("missing function {}", name));
  return function;
}

}  // namespace zembrit::platform
