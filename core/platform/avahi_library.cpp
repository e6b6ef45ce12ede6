/*
 * Fills one AvahiLibrary from two libraries: each block opens its own file and resolves that
 * file's function list into out. avahi_library keeps the result in a static that is loaded on the
 * first call.
 */
#include "platform/avahi_library.h"

namespace zembrit::platform {
namespace {

AvahiLibrary load() {
  constexpr const char* kWhat = "mDNS";
  AvahiLibrary out;
  {
    constexpr const char* kFile = "libavahi-common.so.3";
    void* handle = open_system_library(kFile, kWhat);
    ZEMBRIT_AVAHI_COMMON_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_RESOLVE)
  }
  {
    constexpr const char* kFile = "libavahi-client.so.3";
    void* handle = open_system_library(kFile, kWhat);
    ZEMBRIT_AVAHI_CLIENT_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_RESOLVE)
  }
  return out;
}

}  // namespace

const AvahiLibrary& avahi_library() {
  static const AvahiLibrary library = load();
  return library;
}

}  // namespace zembrit::platform
