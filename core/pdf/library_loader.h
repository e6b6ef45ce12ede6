#pragma once
// The library loading of the PDFium binding over the platform layer, with the Windows texts and
// error codes that the binding reports.

#include <filesystem>

#include "base/error.h"
#include "platform/dynamic_library.h"

namespace zembrit::pdf {

// Win32 codes attached to load and lookup errors.
inline constexpr long kErrorModNotFound = platform::kErrorModNotFound;    // file or a dependency missing
inline constexpr long kErrorProcNotFound = platform::kErrorProcNotFound;  // a symbol is missing
inline constexpr long kErrorBadExeFormat = 193;  // not a library for this machine

// A loaded library, freed when the object goes away.
class LoadedLibrary {
 public:
  // Errors: "LoadLibraryExW failed" with one of the codes above; the loader's own text is
  // logged at DEBUG.
  static Result<LoadedLibrary> load(const std::filesystem::path& path);

  // The address of an exported function. Error: "GetProcAddress failed" (code 127).
  Result<void*> symbol(const char* name) const;

 private:
  explicit LoadedLibrary(platform::DynamicLibrary library) : library_(std::move(library)) {}
  platform::DynamicLibrary library_;
};

}  // namespace zembrit::pdf
