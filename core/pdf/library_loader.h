#pragma once
// Loading a shared library at run time and looking up its functions, with the Windows-style
// texts and error codes that the PDFium binding reports.

#include <filesystem>

#include "base/error.h"

namespace zembrit::pdf {

// Win32 codes attached to load and lookup errors.
inline constexpr long kErrorModNotFound = 126;   // the file or one of its dependencies is missing
inline constexpr long kErrorProcNotFound = 127;  // a function (or a dependency's symbol) is missing
inline constexpr long kErrorBadExeFormat = 193;  // not a library for this machine

// A loaded library, freed when the object goes away.
class LoadedLibrary {
 public:
  // Errors: "LoadLibraryExW failed" with one of the codes above.
  static Result<LoadedLibrary> load(const std::filesystem::path& path);

  LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // The address of an exported function. Error: "GetProcAddress failed" (code 127).
  Result<void*> symbol(const char* name) const;

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace zembrit::pdf
