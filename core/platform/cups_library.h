#pragma once
// libcups, opened (dlopen) when the spooler or the raster device first needs it, or ahead of that
// by preload_cups_library. The program does not link it: `--help` maps neither libcups nor the
// libraries it pulls in (GnuTLS, Kerberos, Avahi, D-Bus, systemd, ...). The declarations come
// from libcups' own headers; every call goes through cups_library().

#include <cups/adminutil.h>
#include <cups/cups.h>
#include <cups/raster.h>

#include "platform/system_library.h"

namespace zembrit::platform {

// The libcups functions the program calls, with their declared types.
#define ZEMBRIT_CUPS_FUNCTIONS(X)                                                                                    \
  X(cupsAddOption)                                                                                                   \
  X(cupsAdminGetServerSettings) X(cupsCancelJob2) X(cupsCopyDestInfo) X(cupsCreateDestJob) X(cupsDoRequest)          \
      X(cupsEncryption) X(cupsFindDestDefault) X(cupsFindDestSupported) X(cupsFinishDocument) X(cupsFreeDestInfo)    \
          X(cupsFreeDests) X(cupsFreeOptions) X(cupsGetDestMediaByName) X(cupsGetDests2) X(cupsGetNamedDest)         \
              X(cupsGetOption) X(cupsLastError) X(cupsLastErrorString) X(cupsRasterClose) X(cupsRasterInitPWGHeader) \
                  X(cupsRasterOpenIO) X(cupsRasterWriteHeader2) X(cupsServer) X(cupsSetPasswordCB2)                  \
                      X(cupsStartDocument) X(cupsUser) X(cupsWriteRequestData) X(httpAssembleURIf) X(httpClose)      \
                          X(httpConnect2) X(httpSeparateURI) X(httpSetTimeout) X(ippAddString) X(ippAddStrings)      \
                              X(ippContainsString) X(ippDelete) X(ippErrorString) X(ippFindAttribute) X(ippGetCount) \
                                  X(ippGetInteger) X(ippGetResolution) X(ippGetRange) X(ippGetString)                \
                                      X(ippGetValueTag) X(ippNewRequest) X(ippPort) X(pwgMediaForPWG)                \
                                          X(pwgMediaForSize)

struct CupsLibrary {
  ZEMBRIT_CUPS_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_MEMBER)
};

// The library, loaded once per process on the first call (thread-safe; system_library.h says
// what happens without it).
const CupsLibrary& cups_library();

// Starts loading the library on a thread of its own, so that the start-up's first use finds it
// loaded (or waits for the rest of it) while the start-up does other work meanwhile.
void preload_cups_library();

}  // namespace zembrit::platform
