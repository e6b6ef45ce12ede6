#pragma once
// Run-time loading of a shared library (LoadLibraryExW / GetProcAddress / FreeLibrary on
// Windows; dlopen / dlsym / dlclose here). The library is closed when the object goes away.
//
//   auto lib = platform::DynamicLibrary::open(path);
//   if (!lib) return lib.error().context("Failed to load PDFium library: ");
//   auto init = lib->function<void()>("FPDF_InitLibrary");
//   if (!init) return init.error();        // "undefined symbol: FPDF_InitLibrary" style text
//   (*init)();

#include <filesystem>
#include <string>

#include "base/error.h"

namespace zembrit::platform {

// Codes attached to the errors, as Windows reports them.
inline constexpr long kErrorModNotFound = 126;   // ERROR_MOD_NOT_FOUND
inline constexpr long kErrorProcNotFound = 127;  // ERROR_PROC_NOT_FOUND

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Loads the library with every symbol resolved now, kept local to it. The error text is the
  // loader's ("libx.so: cannot open shared object file: No such file or directory").
  static Result<DynamicLibrary> open(const std::filesystem::path& path);

  // The address of an exported symbol; an error names the symbol.
  Result<void*> symbol(const std::string& name) const;
  template <class Signature>
  Result<Signature*> function(const std::string& name) const {
    return reinterpret_cast<Signature*>(ZEMBRIT_TRY(symbol(name)));
  }

  bool is_open() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }
  // Unloads now (also done by the destructor).
  void close();

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace zembrit::platform
