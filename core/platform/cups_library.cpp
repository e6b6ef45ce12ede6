#include "platform/cups_library.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#ifndef ZEMBRIT_CUPS_SONAME
#define ZEMBRIT_CUPS_SONAME "libcups.so.2"
#endif

namespace zembrit::platform {
namespace {

constexpr const char* kFile = ZEMBRIT_CUPS_SONAME;
constexpr const char* kWhat = "spooler";
// The loading thread's nice value (the process's threads have 0).
constexpr int kLoaderNice = 10;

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
  std::thread([] {
    // Beside the start's own steps, which mostly wait (for the disk): below them, so that each of
    // them runs at once when its wait ends instead of after the loader's time slice. The thread
    // ends with the load.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLoaderNice);
    (void)cups_library();
  }).detach();
}

}  // namespace zembrit::platform
