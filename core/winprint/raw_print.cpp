/*
 * Sends a byte buffer unchanged to a print queue as one RAW spooler document per copy. print_raw
 * loops over the copies and calls print_one_copy for each. That helper opens the printer, starts a
 * document and a page, writes the data in pieces no larger than a 32-bit count, then ends the page
 * and the document and closes the handle. On failure it unwinds only the steps already taken, in
 * reverse. It reports a queue-full refusal through its `full` out-parameter. print_raw uses that
 * flag to retry the same copy with doubling pauses until the patience runs out.
 */
#include "winprint/raw_print.h"

#include <algorithm>
#include <thread>

#include "log/log.h"
#include "platform/wide_string.h"
#include "platform/win32_error.h"
#include "winprint/log_target.h"

namespace zembrit::winprint {
namespace {

// One spooler document with the whole data; the handle is closed on every path. `full` tells
// whether the spooler refused the document because it holds as many jobs as it takes.
Result<void> print_one_copy(platform::Spooler& spooler, std::string_view printer_name,
                            const std::u16string& wide_printer, std::span<const std::uint8_t> data,
                            const std::u16string& wide_job, std::uint64_t max_write, bool& full) {
  using platform::SystemError;
  full = false;
  platform::PrinterHandle handle = 0;
  // A zero or invalid handle counts as a failed open even if OpenPrinterW reported success.
  // Nothing was opened, so nothing is closed.
  if (!spooler.open_printer(wide_printer, &handle) || handle == 0 || handle == platform::kInvalidHandle) {
    log::error(kTarget, "Failed to open printer: {}", printer_name);
    return failf("Failed to open printer: {}", printer_name);
  }

  // Level-1 document info with no output file and the "RAW" datatype, so the spooler passes the
  // bytes through without a driver rendering them.
  platform::DocInfo1 doc{wide_job, std::nullopt, u"RAW"};
  if (spooler.start_doc_printer(handle, 1, doc) == 0) {
    // Only a StartDocPrinterW refusal with the queue-full code sets `full`. Every later failure
    // leaves it false, so it ends the job without waiting.
    full = platform::get_last_error() == platform::kErrorPrintQueueFull;
    const auto error = SystemError::last();
    log::error(kTarget, "StartDocPrinterW failed: {}", error.debug());
    spooler.close_printer(handle);
    return failf("Failed to start print job: {}", error.debug());
  }
  if (!spooler.start_page_printer(handle)) {
    const auto error = SystemError::last();
    log::error(kTarget, "StartPagePrinter failed: {}", error.debug());
    spooler.end_doc_printer(handle);
    spooler.close_printer(handle);
    return failf("Failed to start print page: {}", error.debug());
  }

  // One WritePrinter call for anything below 4 GiB; larger data in pieces, each fully written.
  std::uint64_t sent = 0;
  do {
    // The piece is the rest of the data, capped at max_write. For example, 10 bytes with max_write
    // 4 give pieces of 4, 4 and 2. Empty data still makes one write of 0 bytes, because this is a
    // do-while.
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(data.size() - sent, max_write));
    std::uint32_t written = 0;
    const bool ok = spooler.write_printer(handle, data.subspan(sent, piece), &written);
    // A short write fails the copy even when the call returned success. The log reports the bytes
    // sent so far plus those of this call.
    if (!ok || written != piece) {
      const auto error = SystemError::last();
      log::error(kTarget, "WritePrinter failed: wrote {}/{} bytes: {}", sent + written, data.size(), error.debug());
      // Unwinds in reverse order of what was started: page, document, handle.
      spooler.end_page_printer(handle);
      spooler.end_doc_printer(handle);
      spooler.close_printer(handle);
      return failf("Failed to write print data: {}", error.debug());
    }
    sent += piece;
  } while (sent < data.size());

  spooler.end_page_printer(handle);
  // On the spooler the document is committed here: a refusal (the scheduler cut the data off,
  // the queue went away) means nothing printed.
  if (!spooler.end_doc_printer(handle)) {
    const auto error = SystemError::last();
    log::error(kTarget, "EndDocPrinter failed: {}", error.debug());
    spooler.close_printer(handle);
    return failf("Failed to finish print job: {}", error.debug());
  }
  spooler.close_printer(handle);
  log::debug(kTarget, "RAW print job successfully submitted to printer: {}", printer_name);
  return {};
}

}  // namespace

Result<void> print_raw(platform::Spooler& spooler, std::string_view printer_name, std::span<const std::uint8_t> data,
                       std::string_view job_name, const PrintOptions& options, std::uint64_t max_write,
                       std::chrono::milliseconds full_patience) {
  log::debug(kTarget, "Starting RAW print job to printer: {}", printer_name);
  log::debug(kTarget, "Print options: copies={}, color={}, duplex={}, media={}, quality={}", options.copies,
             options.color, options.duplex, options.media_size, options.quality);
  const std::u16string wide_printer = platform::to_utf16(printer_name);
  // Zero copies return success before any spooler call; only the printer name has been converted.
  if (options.copies == 0) return {};
  const std::u16string wide_job = platform::to_utf16(job_name);
  // A max_write of 0 becomes 1 so each piece advances. The upper bound keeps each piece within the
  // 32-bit count WritePrinter takes.
  max_write = std::clamp<std::uint64_t>(max_write, 1, kMaxWriteBytes);
  for (std::uint32_t copy = 0; copy < options.copies; ++copy) {
    bool full = false;
    auto done = print_one_copy(spooler, printer_name, wide_printer, data, wide_job, max_write, full);
    if (full) {
      // The spooler takes more once its jobs finish: offer the copy again until it is taken or
      // the spooler has taken nothing for the whole patience.
      log::warn(kTarget, "The spooler holds as many jobs as it takes: waiting for it to print some ({} of {} copies sent)",
                copy, options.copies);
      // The patience is counted from this copy's first refusal and starts afresh for each copy
      // that finds the spooler full.
      const auto give_up = std::chrono::steady_clock::now() + full_patience;
      auto pause = kFullSpoolerFirstPause;
      while (full && std::chrono::steady_clock::now() < give_up) {
        // Pauses run 100, 200, 400, 800, 1600 ms, then stay at 2000 ms. Each sleep is cut short so
        // the last one ends at the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, give_up - std::chrono::steady_clock::now()));
        pause = std::min(pause * 2, kFullSpoolerLongestPause);
        done = print_one_copy(spooler, printer_name, wide_printer, data, wide_job, max_write, full);
      }
      // If the deadline passes while the spooler is still full, `done` keeps the last refusal and
      // falls to the failure branch below.
      if (done) log::info(kTarget, "The spooler takes jobs again: sending copy {} of {}", copy + 1, options.copies);
    }
    if (!done) {
      // A one-copy job returns the helper's error unchanged. Otherwise `copy`, the zero-based
      // index of the failing copy, equals the copies already sent, e.g. "...; 2 of 5 copies were
      // sent".
      if (options.copies == 1) return done;
      return failf("{}; {} of {}{}", done.error().message, copy, options.copies, kCopiesSentSuffix);
    }
  }
  return {};
}

Result<void> print_raw(std::string_view printer_name, std::span<const std::uint8_t> data, std::string_view job_name,
                       const PrintOptions& options) {
  return print_raw(platform::default_spooler(), printer_name, data, job_name, options);
}

}  // namespace zembrit::winprint
