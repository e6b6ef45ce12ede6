/*
 * Works out a document's printing format from its bytes, with libmagic for content signatures and
 * qpdf for PDF page counts, both reached through the platform library tables. detect_format tries
 * the PDF header and then UTF-8 validity, and only then calls sniff, which uses a per-thread
 * libmagic cookie. sniff asks the cookie twice, once for the MIME type and once for an extension,
 * and puts the cookie back in MIME-type mode before it returns. pdf_page_count parses the bytes
 * with qpdf, with errors and warnings silenced.
 */
#include "executor/format.h"

#include <magic.h>
#include <qpdf/qpdf-c.h>

#include "platform/document_libraries.h"

#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "executor/log_target.h"
#include "log/log.h"

namespace zembrit::executor {
namespace {

struct MagicCookie {
  magic_t cookie = nullptr;
  // When the default signature database fails to load, the cookie is closed and left null, and
  // sniff then returns nothing for every call on this thread.
  MagicCookie() {
    // Signatures only: the text checks are done above, by our own rules.
    cookie = platform::magic_library().magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_TOKENS |
                        MAGIC_NO_CHECK_CSV | MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                        MAGIC_NO_CHECK_ELF);
    if (cookie && platform::magic_library().magic_load(cookie, nullptr) != 0) {
      platform::magic_library().magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~MagicCookie() {
    if (cookie) platform::magic_library().magic_close(cookie);
  }
};

// One cookie per thread: libmagic's cookies are not shared between threads.
magic_t cookie() {
  // Created on a thread's first call and closed when that thread exits.
  thread_local MagicCookie c;
  return c.cookie;
}

// Sorts a MIME type into a coarse kind for the debug line only. The prefix tests run first, so
// "image/..." is an Image even if it contains "zip".
std::string kind_of(std::string_view mime) {
  if (mime.starts_with("image/")) return "Image";
  if (mime.starts_with("video/")) return "Video";
  if (mime.starts_with("audio/")) return "Audio";
  if (mime.starts_with("font/")) return "Font";
  if (mime == "application/pdf" || mime == "application/postscript" || mime.find("document") != std::string_view::npos)
    return "Doc";
  if (mime.find("zip") != std::string_view::npos || mime.find("compressed") != std::string_view::npos ||
      mime.find("tar") != std::string_view::npos || mime.find("gzip") != std::string_view::npos)
    return "Archive";
  return "App";
}

bool starts_with_pdf(std::span<const std::uint8_t> data) {
  // Needs at least the five header bytes, so shorter data never count as PDF.
  return data.size() >= 5 && std::memcmp(data.data(), "%PDF-", 5) == 0;
}

}  // namespace

std::optional<SniffedType> sniff(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  magic_t c = cookie();
  if (!c) return std::nullopt;
  const char* mime = platform::magic_library().magic_buffer(c, data.data(), data.size());
  if (!mime) return std::nullopt;
  std::string type(mime);
  // Generic answers are treated as no match, so the caller keeps the type it already had.
  if (type == "application/octet-stream" || type == "text/plain" || type.empty()) return std::nullopt;
  SniffedType out{type, "", kind_of(type)};
  // Extension mode changes what the same cookie returns. The flags are set back below, or this
  // thread's next sniff would get an extension where it expects a MIME type.
  platform::magic_library().magic_setflags(c, MAGIC_EXTENSION | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_TOKENS |
                        MAGIC_NO_CHECK_CSV | MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                        MAGIC_NO_CHECK_ELF);
  if (const char* ext = platform::magic_library().magic_buffer(c, data.data(), data.size()); ext && std::strcmp(ext, "???") != 0) {
    out.extension = ext;
    // libmagic may give several extensions separated by slashes; only the first one is kept.
    if (auto slash = out.extension.find('/'); slash != std::string::npos) out.extension.resize(slash);
  }
  platform::magic_library().magic_setflags(c, MAGIC_MIME_TYPE | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_TOKENS |
                        MAGIC_NO_CHECK_CSV | MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                        MAGIC_NO_CHECK_ELF);
  return out;
}

std::string detect_format(std::span<const std::uint8_t> data, std::string_view path,
                          std::string_view current_mime_type) {
  std::string format(current_mime_type);
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The PDF header is checked before UTF-8, because an ASCII-only PDF is also valid UTF-8 and
  // would otherwise become text/plain.
  if (starts_with_pdf(data)) {
    format = "application/pdf";
  } else if (utf8::valid(text)) {
    format = "text/plain";
  } else if (auto type = sniff(data)) {
    log::debug(kTarget, "Inferred file type: Type {{ matcher_type: {}, mime_type: \"{}\", extension: \"{}\" }}",
               type->kind, type->mime_type, type->extension);
    format = type->mime_type;
  } else {
    log::error(kTarget, "Failed to infer mime type");
  }
  // The suffix check is case-sensitive: "label.zpl" becomes raw, while "label.ZPL" stays
  // text/plain.
  if (format == "text/plain" && path.ends_with(".zpl")) format = "application/vnd.cups-raw";
  return format;
}

std::optional<std::int64_t> pdf_page_count(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  // The deleter calls qpdf_cleanup with the handle's address, which qpdf takes in order to release
  // it.
  std::unique_ptr<std::remove_pointer_t<qpdf_data>, void (*)(qpdf_data)> q(platform::qpdf_library().qpdf_init(), [](qpdf_data d) {
    platform::qpdf_library().qpdf_cleanup(&d);
  });
  if (!q) return std::nullopt;
  platform::qpdf_library().qpdf_silence_errors(q.get());
  platform::qpdf_library().qpdf_set_suppress_warnings(q.get(), QPDF_TRUE);
  const QPDF_ERROR_CODE read = platform::qpdf_library().qpdf_read_memory(q.get(), "document", reinterpret_cast<const char*>(data.data()),
                                                static_cast<unsigned long long>(data.size()), nullptr);
  // Only errors refuse the data; warnings alone still let the pages be counted.
  if (read & QPDF_ERRORS) {
    platform::qpdf_library().qpdf_get_error(q.get());  // handled: refused
    return std::nullopt;
  }
  const int pages = platform::qpdf_library().qpdf_get_num_pages(q.get());
  const bool failed = platform::qpdf_library().qpdf_has_error(q.get());
  if (failed) platform::qpdf_library().qpdf_get_error(q.get());
  // An error while counting still gives the count if some pages were found; a negative count, or
  // zero with an error, gives nothing.
  if (pages < 0 || (failed && pages == 0)) return std::nullopt;
  return pages;
}

}  // namespace zembrit::executor
