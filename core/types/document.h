#pragma once
// The document of a print job: where it comes from, where it lies, and its bytes when in memory.
// Storing and fetching (the blob store) live beside this record in their own files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/debug.h"
#include "types/describe.h"

namespace zembrit {

struct Document {
  std::string url;                               // required when read from JSON
  std::string path;                              // local path or blob name
  std::optional<std::vector<std::uint8_t>> data; // the bytes when held in memory
  std::string mime_type;                         // "application/pdf" when a JSON document lacks it

  // The document of a stored print-job row: url "file://" + path (plain concatenation, nothing
  // escaped), the path and MIME type as given, no data. Never fails.
  static Document from_stored_path(std::string path, std::string mime_type);

  bool operator==(const Document&) const = default;
};

ZEMBRIT_DESCRIBE_RECORD(Document, (url, path, data, mime_type))

// Document { url: "..", path: "..", data: "<summary>", mime_type: ".." } where the summary is
// "null", the byte values when at most 20, else the first 20 followed by "... (N bytes)".
void fmt_debug(const Document& document, std::string& out);

// The data summary alone ("null", "[1, 2, 3]", "[...]... (21 bytes)").
std::string document_data_summary(const std::optional<std::vector<std::uint8_t>>& data);

}  // namespace zembrit
