#include "pdf/library_loader.h"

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

}  // namespace

Result<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  auto library = platform::DynamicLibrary::open(path);
  if (library) return LoadedLibrary(std::move(*library));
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
