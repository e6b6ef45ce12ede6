#pragma once
// The answer to a job that could not be kept because of the disk or the catalogue: a status
// that says whether and when to send it again, and a text that says why.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "ipp/message.h"
#include "webapp/router.h"

namespace zembrit::webapp {

struct StorageRefusal {
  std::uint16_t http_status = 503;
  std::uint16_t ipp_status = 0;
  std::string text;
  std::optional<int> retry_after_seconds;  // sent as Retry-After when set
};

// For a failure to save a job's row (a catalogue error) or, with `document`, to write its
// document file. nullopt when the failure is not the storage's.
std::optional<StorageRefusal> storage_refusal(const Error& error, bool document = false);

// 507 or 503 with the text as a plain-text body (and Retry-After where a retry can succeed).
HttpResponse refusal_reply(const StorageRefusal& refusal);

// The IPP refusal: its status, and the text as the operation group's status-message.
ipp::Message refusal_response(ipp::Message response, const StorageRefusal& refusal);

}  // namespace zembrit::webapp
