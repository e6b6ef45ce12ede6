#include "platform/cups_library.h"

#include <thread>

#ifndef ZEMBRIT_CUPS_SONAME
#define ZEMBRIT_CUPS_SONAME "libcups.so.2"
#endif

namespace zembrit::platform {
namespace {

constexpr const char* kFile = ZEMBRIT_CUPS_SONAME;
constexpr const char* kWhat = "spooler";

CupsLibrary load() {
  CupsLibrary out;
  // Never closed: libcups keeps per-thread and global state for the life of the process.
  void* handle = open_system_library(kFile, kWhat);
  ZEMBRIT_CUPS_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_RESOLVE)
  return out;
}

}  // namespace

const CupsLibrary& cups_library() {
  static const CupsLibrary library = load();
  return library;
}

void preload_cups_library() {
  std::thread([] { (void)cups_library(); }).detach();
}

}  // namespace zembrit::platform
