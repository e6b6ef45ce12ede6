#pragma once
// A system library the program opens (dlopen) when first needed instead of linking it, so that
// `--help` and a start's first answers do not map it and the libraries it pulls in. Without the
// library (or one of its functions) the program cannot do its work: the cause goes to the log and
// stderr and the process ends with status 1, as when the dynamic loader misses a linked library.
//
// A library's functions are listed once in an X-macro; ZEMBRIT_SYSTEM_LIBRARY_MEMBER declares the
// function-pointer members of its table and ZEMBRIT_SYSTEM_LIBRARY_RESOLVE fills them.

namespace zembrit::platform {

// The library's handle (never closed); ends the process when it cannot be opened.
void* open_system_library(const char* file, const char* what);
// One function of it; ends the process when it is missing.
void* system_library_function(void* handle, const char* file, const char* what, const char* name);

}  // namespace zembrit::platform

#define ZEMBRIT_SYSTEM_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define ZEMBRIT_SYSTEM_LIBRARY_RESOLVE(name) \
  out.name = reinterpret_cast<decltype(&::name)>(system_library_function(handle, kFile, kWhat, #name));
