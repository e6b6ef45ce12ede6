/*
 * Opens libvips once per process, fills a VipsLibrary with each function from
 * ZEMBRIT_VIPS_FUNCTIONS and starts it with vips_init. vips_library keeps the outcome in a
 * function-local static, so every later call returns the same table or the same error.
 */
#include "pdf/vips_library.h"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "log/log.h"
#include "pdf/log_target.h"

#ifndef ZEMBRIT_VIPS_SONAME
#define ZEMBRIT_VIPS_SONAME "libvips.so.42"
#endif

namespace zembrit::pdf {
namespace {

constexpr const char* kFile = ZEMBRIT_VIPS_SONAME;

struct Loaded {
  VipsLibrary library;
  std::optional<Error> error;
};

Loaded load() {
  Loaded out;
  auto failure = [&](std::string cause) {
    out.error = Error{fmt::format("Failed to load the image library {}: {}", kFile, cause)};
    return std::move(out);
  };
  // Never closed: libvips keeps threads and type registrations for the life of the process.
  void* handle = ::dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    return failure(text ? text : "dlopen failed");
  }
// Each listed name is looked up and cast to its declared type, and the first one that is missing
// ends the load with its name as the cause.
#define ZEMBRIT_VIPS_RESOLVE(name)                                                            \
  out.library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));            \
  if (!out.library.name) return failure("missing function " #name);
  ZEMBRIT_VIPS_FUNCTIONS(ZEMBRIT_VIPS_RESOLVE)
#undef ZEMBRIT_VIPS_RESOLVE
  if (out.library.vips_init("zembrit") != 0) {
    // The text is copied before vips_error_clear empties the buffer, and trailing newlines are
    // then cut.
    std::string cause = out.library.vips_error_buffer();
    out.library.vips_error_clear();
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    return failure(cause.empty() ? "vips_init failed" : cause);
  }
  log::debug(kTarget, "Loaded the image library {}", kFile);
  return out;
}

}  // namespace

Result<const VipsLibrary*> vips_library() {
  static const Loaded loaded = load();
  if (loaded.error) return std::unexpected(*loaded.error);
  return &loaded.library;
}

}  // namespace zembrit::pdf
