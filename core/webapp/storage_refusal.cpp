/*
 * Turns an Error from saving a job into a StorageRefusal, then renders that refusal as a plain
 * HTTP reply or as an IPP response. storage_refusal picks a fault in one of two ways: for a
 * document it matches the blob store's message text, and for the catalogue it asks
 * database::storage_fault. It maps Locked, Full and Io to statuses, a text quoting the error, and
 * an optional retry delay, while None gives nullopt. refusal_reply and refusal_response each take
 * the refusal it returns.
 */
#include "webapp/storage_refusal.h"

#include <string_view>

#include "database/sqlite.h"

namespace zembrit::webapp {
namespace {

// A catalogue held by another program is usually let go of within seconds; a failing disk
// takes longer to mend.
constexpr int kLockedRetrySeconds = 5;
constexpr int kFailingDiskRetrySeconds = 30;
// IPP limits a text value to 1023 octets (RFC 8011 text(MAX)).
constexpr std::size_t kStatusMessageBytes = 1023;

bool mentions(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// The blob store's failures to make, write, sync or rename the document's file (not those of a
// document it cannot read or decode).
std::optional<database::StorageFault> document_fault(const Error& error) {
  const std::string& m = error.message;
  // Full is tested first, so a write failure whose message also reports a full disk or quota comes
  // out as Full, not Io.
  if (mentions(m, "No space left on device") || mentions(m, "Disk quota exceeded")) return database::StorageFault::Full;
  if (m.starts_with("Failed to write blob file") || m.starts_with("Failed to create blob file") ||
      m.starts_with("Failed to create blob folder") || mentions(m, "Read-only file system"))
    return database::StorageFault::Io;
  return std::nullopt;
}

}  // namespace

std::optional<StorageRefusal> storage_refusal(const Error& error, bool document) {
  // A document error that matches none of the patterns becomes None, so the function returns
  // nullopt for it.
  const database::StorageFault fault =
      document ? document_fault(error).value_or(database::StorageFault::None) : database::storage_fault(error);
  const std::string what = document ? "The document could not be written" : "The job catalogue could not be written";
  switch (fault) {
    case database::StorageFault::Locked:
      return StorageRefusal{503, ipp::status::server_error_busy,
                            "The job catalogue is in use by another program (" + error.message +
                                "). The job was not saved and will not print; send it again later.",
                            kLockedRetrySeconds};
    // No retry delay is given, because a full disk does not clear in a fixed time, so no
    // Retry-After header is sent.
    case database::StorageFault::Full:
      return StorageRefusal{507, ipp::status::server_error_internal_error,
                            "The disk is full (" + error.message +
                                "). The job was not saved and will not print; send it again once there is space.",
                            std::nullopt};
    case database::StorageFault::Io:
      // Only the Io text names which store failed, through `what`.
      return StorageRefusal{503, ipp::status::server_error_internal_error,
                            what + " (" + error.message + "). The job was not saved and will not print; send it again later.",
                            kFailingDiskRetrySeconds};
    case database::StorageFault::None:
      break;
  }
  return std::nullopt;
}

HttpResponse refusal_reply(const StorageRefusal& refusal) {
  HttpResponse reply = text_reply(refusal.http_status, kPlainText, refusal.text + "\n");
  // The header is added only when a delay is set, so a Full refusal gets none.
  if (refusal.retry_after_seconds) reply.headers.emplace_back("retry-after", std::to_string(*refusal.retry_after_seconds));
  return reply;
}

ipp::Message refusal_response(ipp::Message response, const StorageRefusal& refusal) {
  response.code = refusal.ipp_status;
  std::string text = refusal.text;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so stepping back past them stops on a
  // lead byte, and resizing there drops that whole character. For example, if a two-byte character
  // sits at bytes 1022 and 1023, cut moves to 1022 and 1022 bytes remain.
  if (text.size() > kStatusMessageBytes) {
    // Cut on a character boundary.
    size_t cut = kStatusMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  ipp::Group* operation = response.group(ipp::group_tag::operation);
  // The group is added only when it is missing, so an existing operation group keeps its other
  // attributes.
  if (operation == nullptr) operation = &response.add_group(ipp::group_tag::operation);
  operation->set("status-message", ipp::Value::text(std::move(text)));
  return response;
}

}  // namespace zembrit::webapp
