#pragma once
// The encoder as it was on libcups, kept for tests only: they check ipp::encode against it.

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "ipp/message.h"

namespace zembrit::ipp {

// The bytes libcups writes for the message, or the refusal the libcups-based encoder gave.
Result<std::vector<uint8_t>> libcups_encode(const Message& message);

}  // namespace zembrit::ipp
