#pragma once
// The bytes of a job's document: what a hook put into it, else its local copy in the blob
// folder, else a download over HTTP(S) that becomes the local copy for later jobs.
//
// The local copy is always a file directly inside the blob folder (a blob name, or the full path
// of a blob): an empty path, any other absolute path, or one with folders or ".." is refused
// before anything is read or downloaded. A downloaded copy remembers its URL (in a file beside it named by
// kSourceUrlSuffix) and serves only documents of that same URL.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "executor/http_client.h"
#include "types/document.h"

namespace zembrit::executor {

inline constexpr std::string_view kSourceUrlSuffix = ".source-url";

struct FetchPlace {
  std::filesystem::path blobs_dir;
  std::string_view user_agent;
  HttpSettings http;
  // A job that another machine sent: its http(s) document is always downloaded (never taken from
  // a local copy, which a job of this machine may have fetched from a local address), and from
  // no address of this machine or a link-local one.
  bool public_addresses_only = false;
};

// The fetch step of job execution: the document's own data when it has some, else
// fetch_document. Sets the document's data on success.
Result<std::vector<std::uint8_t>> fetch_step(Document& document, const FetchPlace& place);

// The blob store and network part (Document::fetch).
Result<std::vector<std::uint8_t>> fetch_document(Document& document, const FetchPlace& place);

// The local copy of `path` inside `blobs_dir`, or the error that refuses it.
Result<std::filesystem::path> local_copy_path(const std::filesystem::path& blobs_dir, std::string_view path);

}  // namespace zembrit::executor
