#pragma once
// The Avahi client library (mDNS announcements), opened (dlopen) when the first shared printer is
// announced; system_library.h says why and what happens without it.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "platform/system_library.h"

namespace zembrit::platform {

#define ZEMBRIT_AVAHI_COMMON_FUNCTIONS(X)                                                            \
  X(avahi_address_parse) X(avahi_strerror) X(avahi_string_list_add_pair) X(avahi_string_list_free)   \
  X(avahi_threaded_poll_free) X(avahi_threaded_poll_get) X(avahi_threaded_poll_lock)                \
  X(avahi_threaded_poll_new) X(avahi_threaded_poll_start) X(avahi_threaded_poll_stop)              \
  X(avahi_threaded_poll_unlock)

#define ZEMBRIT_AVAHI_CLIENT_FUNCTIONS(X)                                                             \
  X(avahi_client_errno) X(avahi_client_free) X(avahi_client_new) X(avahi_entry_group_add_address)    \
  X(avahi_entry_group_add_service_strlst) X(avahi_entry_group_add_service_subtype)                  \
  X(avahi_entry_group_commit) X(avahi_entry_group_free) X(avahi_entry_group_new) X(avahi_entry_group_reset)

struct AvahiLibrary {
  ZEMBRIT_AVAHI_COMMON_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_MEMBER)
  ZEMBRIT_AVAHI_CLIENT_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_MEMBER)
};

// Loaded once per process on the first call (thread-safe).
const AvahiLibrary& avahi_library();

}  // namespace zembrit::platform
