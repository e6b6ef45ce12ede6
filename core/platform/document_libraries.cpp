/*
 * Opens libmagic and qpdf on the first call to magic_library or qpdf_library and fills a struct of
 * function members by applying the resolve macro to each name in the header's function lists.
 */
#include "platform/document_libraries.h"

namespace zembrit::platform {
namespace {

MagicLibrary load_magic() {
  constexpr const char* kFile = "libmagic.so.1";
  constexpr const char* kWhat = "file type";
  MagicLibrary out;
  void* handle = open_system_library(kFile, kWhat);
  ZEMBRIT_MAGIC_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_RESOLVE)
  return out;
}

QpdfLibrary load_qpdf() {
  constexpr const char* kFile = "libqpdf.so.29";
  constexpr const char* kWhat = "PDF";
  QpdfLibrary out;
  void* handle = open_system_library(kFile, kWhat);
  ZEMBRIT_QPDF_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_RESOLVE)
  return out;
}

}  // namespace

const MagicLibrary& magic_library() {
  // A function-local static: C++ runs load_magic once, even under concurrent first calls, and
  // every later call gets that same object.
  static const MagicLibrary library = load_magic();
  return library;
}

const QpdfLibrary& qpdf_library() {
  static const QpdfLibrary library = load_qpdf();
  return library;
}

}  // namespace zembrit::platform
