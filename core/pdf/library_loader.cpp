#include "pdf/library_loader.h"

#include <dlfcn.h>

#include <string_view>

#include "log/log.h"

namespace zembrit::pdf {
namespace {

constexpr std::string_view kTarget = "zembrit::pdf";

// dlopen reports only a text; sort it into the code Windows would give.
long load_error_code(std::string_view text, bool file_exists) {
  if (!file_exists) return kErrorModNotFound;
  if (text.find("invalid ELF header") != std::string_view::npos ||
      text.find("wrong ELF class") != std::string_view::npos ||
      text.find("file too short") != std::string_view::npos ||
      text.find("ELF file") != std::string_view::npos) {
    return kErrorBadExeFormat;
  }
  if (text.find("undefined symbol") != std::string_view::npos) return kErrorProcNotFound;
  return kErrorModNotFound;
}

}  // namespace

Result<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle) return LoadedLibrary(handle);
  const char* reason = dlerror();
  if (!reason) return fail("LoadLibraryExW failed, but system did not report the error");
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  log::debug(kTarget, "dlopen {}: {}", path.string(), reason);
  return fail("LoadLibraryExW failed", load_error_code(reason, exists));
}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_) dlclose(handle_);
}

Result<void*> LoadedLibrary::symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address) return address;
  return fail("GetProcAddress failed", kErrorProcNotFound);
}

}  // namespace zembrit::pdf
