#pragma once
// libmagic (the type of a document) and qpdf (a PDF's page count), opened (dlopen) when the first
// document is looked at; system_library.h says why and what happens without them.

#include <magic.h>
#include <qpdf/qpdf-c.h>

#include "platform/system_library.h"

namespace zembrit::platform {

#define ZEMBRIT_MAGIC_FUNCTIONS(X) X(magic_open) X(magic_close) X(magic_load) X(magic_buffer) X(magic_setflags)

#define ZEMBRIT_QPDF_FUNCTIONS(X)                                                                     \
  X(qpdf_init) X(qpdf_cleanup) X(qpdf_silence_errors) X(qpdf_set_suppress_warnings) X(qpdf_read_memory) \
  X(qpdf_get_error) X(qpdf_get_num_pages) X(qpdf_has_error)

struct MagicLibrary {
  ZEMBRIT_MAGIC_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_MEMBER)
};

struct QpdfLibrary {
  ZEMBRIT_QPDF_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_MEMBER)
};

// Each loaded once per process on the first call (thread-safe).
const MagicLibrary& magic_library();
const QpdfLibrary& qpdf_library();

}  // namespace zembrit::platform
