#pragma once
// data: URLs as the Fetch Standard's data: URL processor reads them, with the MIME type parser
// and serialiser of the MIME Sniffing Standard.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "types/url.h"

namespace zembrit::data_url {

struct MimeType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case, in order

  // type "/" subtype, then ";" name "=" value per parameter (quoted where needed).
  std::string serialize() const;
};

// Parses a MIME type; nullopt when it is not one.
std::optional<MimeType> parse_mime_type(std::string_view text);

struct DataUrl {
  MimeType mime_type;  // text/plain;charset=US-ASCII when the URL gives no valid one
  std::string body;    // decoded bytes
};

// Fails for a URL that is not a data: URL, has no comma, or whose base64 body does not decode.
Result<DataUrl> process(const url::Url& url);

// For a text the URL parser keeps byte for byte ("data:" and printable ASCII without "?" or
// "#") whose body is base64 of the alphabet alone: process(Url::parse(text)), in one pass over
// the text and without a parse or a copy of it. Nothing for any other text, failing ones
// included: process() reads those.
std::optional<DataUrl> process_plain(std::string_view text);

}  // namespace zembrit::data_url
