#pragma once
// Sending bytes to a print queue unchanged: one "RAW" spooler document per copy.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/spooler.h"
#include "types/print_options.h"

namespace zembrit::winprint {

// WritePrinter takes a 32-bit count: data longer than this goes out in several writes of at
// most this many bytes, never truncated.
inline constexpr std::uint64_t kMaxWriteBytes = 0xFFFFFFFFu;

// Submits `data` to `printer_name` as `options.copies` RAW documents named `job_name`
// (nothing at all for 0 copies). The first failing copy ends the call; copies submitted before
// it stay in the queue. Errors: "Failed to open printer: {name}", "Failed to start print job:
// {system error}", "Failed to start print page: {..}", "Failed to write print data: {..}".
Result<void> print_raw(std::string_view printer_name, std::span<const std::uint8_t> data, std::string_view job_name,
                       const PrintOptions& options);
Result<void> print_raw(platform::Spooler& spooler, std::string_view printer_name, std::span<const std::uint8_t> data,
                       std::string_view job_name, const PrintOptions& options,
                       std::uint64_t max_write = kMaxWriteBytes);

}  // namespace zembrit::winprint
