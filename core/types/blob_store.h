#pragma once
// Documents and the blob store: making a document from a URL or a local path, keeping its
// content in the flat blob folder under a name derived from the content, and its text forms.
//
// Every blob name is a plain file name inside the blob folder: names built from outside input
// (an "integrity" value, a URL path, a data: media type) that would contain a separator or be
// "." or ".." fall back to the slug name or are refused. Blobs are written under a temporary
// name and renamed into place, so a partly written blob is never taken for a complete one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/document.h"
#include "types/url.h"

namespace zembrit::document {

// A text beginning with "http://", "https://", "data:" or "file://" is parsed as a URL; any
// other text is a local path, resolved to its canonical absolute form. mime_type is
// "application/pdf", data none. Touches no blob.
// The text is taken over: a data: URL's text becomes the path without a copy.
Result<Document> from_url_or_path(std::string text);

// The blob name for the document a URL names (see the blob store's naming table). Reads the
// file of a "file" URL.
Result<std::string> blob_file_name(url::Url url);

// The blob name of content that is kept as it is: derived from its SHA-512 digest, then "." and
// the extension. Equal content always gets the same name.
std::string content_blob_name(std::string_view content, std::string_view extension);

// Writes content under a plain blob name in the blob folder (created when missing); the blob
// appears whole or not at all.
Result<> write_blob(const std::filesystem::path& blobs_dir, std::string_view name, std::string_view content);

// The blob files that stores replaced, let go of when this goes. Freeing a large file's blocks
// takes about as long as writing them on a disk that is told of every freed block, and it
// competes with the syncs a job waits for; a caller that saves the job's row after storing its
// document holds one of these until the row is saved, so the old blob is let go of afterwards.
class ReplacedBlobs {
 public:
  ReplacedBlobs() = default;
  ~ReplacedBlobs() { release(); }
  ReplacedBlobs(const ReplacedBlobs&) = delete;
  ReplacedBlobs& operator=(const ReplacedBlobs&) = delete;

  // Lets go of them now; a large one on a helper thread when one is free.
  void release();
  // Takes over an open descriptor of a replaced blob.
  void keep(int fd) { fds_.push_back(fd); }

 private:
  std::vector<int> fds_;
};

// Puts the document's content into the blob folder (created when missing) and updates the
// document in place: path becomes the blob name; a file or data document's url becomes the
// blob's file URL. Returns the blob file's full path. On failure the document is unchanged.
// A blob file that the store replaces goes to `replaced` when one is given, else it is let go
// of before the store returns.
Result<std::string> store(Document& document, const std::filesystem::path& blobs_dir,
                          ReplacedBlobs* replaced = nullptr);

// Only "http://", "https://" and "file://" texts are parsed; others fail "Invalid URL: {url}",
// the url shown as log::redacted_url shows it.
Result<url::Url> to_url(const Document& document);

// The document's path as log lines show it. A web document's path is the last segment of its URL
// with its parameters and query, or after the store a blob name made of the whole URL; both are
// shown without the URL's user info, path parameters, query and fragment, as its URL is (a blob
// name as the URL that the log shows would have made it).
std::string shown_path(const Document& document);

// `path` (a blob of the document, or the document's path) with its file name shown as
// shown_path shows the document's.
std::string shown_file_path(const Document& document, const std::filesystem::path& path);

// The six-line text form for logs ("Document {" ... "}").
std::string fmt_display(const Document& document);

// A name that stays inside a folder when joined to it: not empty, not "." or "..", and without
// "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace zembrit::document
