#pragma once
// What a document's bytes are, and how many pages a PDF has.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zembrit::executor {

// The printing format of a document: data beginning "%PDF-" is "application/pdf"; other valid
// UTF-8 (empty data included) is "text/plain", which a path ending in ".zpl" turns into
// "application/vnd.cups-raw"; anything else is what its content signature says, or
// `current_mime_type` when no signature matches.
std::string detect_format(std::span<const std::uint8_t> data, std::string_view path,
                          std::string_view current_mime_type);

// The MIME type that the content signatures give, or nothing.
struct SniffedType {
  std::string mime_type;
  std::string extension;
  std::string kind;  // "Image", "Document", "Archive", ...
};
std::optional<SniffedType> sniff(std::span<const std::uint8_t> data);

// The number of pages in the PDF's page tree, or nothing when the data are no readable PDF.
std::optional<std::int64_t> pdf_page_count(std::span<const std::uint8_t> data);

}  // namespace zembrit::executor
