#pragma once
// Sending bytes to a print queue unchanged: one "RAW" spooler document per copy.

#include <chrono>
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

// A spooler that refuses a copy because it holds as many jobs as it takes is waited for while
// it drains: the copy is offered again after growing pauses (kFullSpoolerFirstPause up to
// kFullSpoolerLongestPause), and the call gives up when none was taken for kFullSpoolerPatience.
inline constexpr std::chrono::milliseconds kFullSpoolerFirstPause{100};
inline constexpr std::chrono::milliseconds kFullSpoolerLongestPause{2000};
inline constexpr std::chrono::milliseconds kFullSpoolerPatience{60'000};

// The end of the failure text of a job of several copies some of which were sent:
// "...; 552 of 600 copies were sent".
inline constexpr std::string_view kCopiesSentSuffix = " copies were sent";

// Submits `data` to `printer_name` as `options.copies` RAW documents named `job_name`
// (nothing at all for 0 copies). The first failing copy ends the call (a full spooler is waited
// for first, see above); copies submitted before it stay in the queue, and the error says how
// many there are when the job has several ("...; 2 of 5 copies were sent"). Errors: "Failed to
// open printer: {name}", "Failed to start print job: {system error}", "Failed to start print
// page: {..}", "Failed to write print data: {..}".
Result<void> print_raw(std::string_view printer_name, std::span<const std::uint8_t> data, std::string_view job_name,
                       const PrintOptions& options);
Result<void> print_raw(platform::Spooler& spooler, std::string_view printer_name, std::span<const std::uint8_t> data,
                       std::string_view job_name, const PrintOptions& options,
                       std::uint64_t max_write = kMaxWriteBytes,
                       std::chrono::milliseconds full_patience = kFullSpoolerPatience);

}  // namespace zembrit::winprint
