#include "pdf/library_loader.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "log/log.h"
#include "pdf/log_target.h"

namespace zembrit::pdf {
namespace {

// The loader reports only a text; sort it into the code Windows would give.
long load_error_code(std::string_view text, bool file_exists) {
  if (!file_exists) return kErrorModNotFound;
  for (std::string_view bad_format : {"invalid ELF header", "wrong ELF class", "file too short",
                                      "ELF file", "not a dynamic"}) {
    if (text.find(bad_format) != std::string_view::npos) return kErrorBadExeFormat;
  }
  if (text.find("undefined symbol") != std::string_view::npos) return kErrorProcNotFound;
  return kErrorModNotFound;
}

// Opening libpdfium and closing it again costs 10-20 ms each on this kind of machine, and a job
// loads it twice (the availability check, then the renderer): a library that loaded once stays
// mapped for the rest of the process, so that later loads only count a reference.
void keep_mapped(const std::filesystem::path& path) {
  static std::mutex mutex;
  static auto* kept = new std::map<std::string, platform::DynamicLibrary>;  // never unloaded
  std::lock_guard lock(mutex);
  if (kept->contains(path.string())) return;
  if (auto again = platform::DynamicLibrary::open(path)) kept->emplace(path.string(), std::move(*again));
}

}  // namespace

Result<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  auto library = platform::DynamicLibrary::open(path);
  if (library) {
    keep_mapped(path);
    return LoadedLibrary(std::move(*library));
  }
  const std::string& reason = library.error().message;
  if (reason.empty()) return fail("LoadLibraryExW failed, but system did not report the error");
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  log::debug(kTarget, "dlopen {}: {}", path.string(), reason);
  return fail("LoadLibraryExW failed", load_error_code(reason, exists));
}

Result<void*> LoadedLibrary::symbol(const char* name) const {
  auto address = library_.symbol(name);
  if (address) return *address;
  return fail("GetProcAddress failed", kErrorProcNotFound);
}

}  // namespace zembrit::pdf
