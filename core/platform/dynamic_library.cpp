#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace zembrit::platform {

namespace {

// dlerror's text for the last failure on this thread (and clears it).
std::string last_loader_error(std::string_view fallback) {
  const char* text = dlerror();
  return text && *text ? std::string(text) : std::string(fallback);
}

}  // namespace

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
  if (path.empty()) return fail("No library path given", kErrorModNotFound);
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return fail(last_loader_error(path.string() + ": the library could not be loaded"),
                kErrorModNotFound);
  DynamicLibrary lib;
  lib.handle_ = handle;
  lib.path_ = path;
  return lib;
}

Result<void*> DynamicLibrary::symbol(const std::string& name) const {
  if (!handle_) return failf("{}: the library is not loaded", name);
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  // A symbol whose value is null is of no use to a caller either: both are failures.
  if (!address) return fail(last_loader_error(name + ": symbol not found"), kErrorProcNotFound);
  return address;
}

void DynamicLibrary::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace zembrit::platform
