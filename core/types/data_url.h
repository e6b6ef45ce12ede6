#pragma once
// data: URLs as the Fetch Standard's data: URL processor reads them, with the MIME type parser
// and serialiser of the MIME Sniffing Standard.

#include <string>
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

}  // namespace zembrit::data_url
