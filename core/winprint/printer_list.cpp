/*
 * Lists the local and connected print queues through a spooler interface and turns each into a
 * Printer record. get_printers wraps the work so that any exception becomes a logged, failed
 * Result rather than escaping. enumerate initialises COM, asks the spooler for the needed byte
 * count, then fetches the level-1 entries and converts their UTF-16 names. windows_printer_record
 * fills fixed defaults around the name and reads the shared and default flags, while
 * is_virtual_printer decides the pseudo flag.
 */
#include "winprint/printer_list.h"

#include <exception>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "log/log.h"
#include "platform/wide_string.h"
#include "platform/win32_error.h"
#include "winprint/log_target.h"

namespace zembrit::winprint {
namespace {

// Uppercases through ICU with the root locale, so the result does not depend on the machine's
// locale; text goes in and comes out as UTF-8.
std::string upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Rethrows only to recover what() from a std::exception, quoted; any other thrown type gives the
// fixed quoted text.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("\"{}\"", e.what());
  } catch (...) {
    return "\"unknown failure\"";
  }
}

Result<std::vector<Printer>> enumerate(platform::Spooler& spooler) {
  using namespace platform;
  const int32_t co = spooler.co_initialize_ex(kCoinitMultithreaded);
  // A negative HRESULT is a failure and stops before any enumeration; zero or positive results go
  // on.
  if (co < 0) return fail(SystemError::from_hresult(co).debug(), co);

  log::debug(kTarget, "Getting printer list using Windows API");
  constexpr uint32_t kFlags = kPrinterEnumLocal | kPrinterEnumConnections;
  uint32_t needed = 0;
  uint32_t returned = 0;
  // Only the needed byte count of the size query matters; its result is ignored.
  spooler.enum_printers(kFlags, std::nullopt, 1, nullptr, 0, &needed, &returned);
  // A needed count of zero gives an empty list, not an error, whether there are no queues or the
  // size query failed.
  if (needed == 0) {
    log::debug(kTarget, "No printers found or buffer size query failed");
    return std::vector<Printer>{};
  }

  std::vector<PrinterInfo1> entries;
  returned = 0;
  if (!spooler.enum_printers(kFlags, std::nullopt, 1, &entries, needed, &needed, &returned)) {
    const SystemError error = SystemError::last();
    log::error(kTarget, "Failed to get printer information: {} (0x{:X})", error.debug(),
               static_cast<uint32_t>(error.hresult));
    return fail(fmt::format("Failed to get printer information: {}", error.debug()), error.hresult);
  }
  // Trims the entries to the count the spooler reports it returned.
  if (returned < entries.size()) entries.resize(returned);

  std::vector<Printer> printers;
  printers.reserve(entries.size());
  for (const PrinterInfo1& entry : entries) {
    // Each entry has its own try, so a throw skips only that printer. A null name is skipped
    // silently, a name that fails to convert is logged and skipped, and a comment that fails to
    // convert only drops the description.
    try {
      if (!entry.pName) continue;
      auto name = from_utf16(*entry.pName);
      if (!name) {
        log::error(kTarget, "Failed to convert printer name: {}", name.error().message);
        continue;
      }
      std::optional<std::string> description;
      if (entry.pComment) {
        if (auto comment = from_utf16(*entry.pComment)) description = std::move(*comment);
      }
      printers.push_back(windows_printer_record(std::move(*name), std::move(description), entry.Flags));
    } catch (...) {
      log::error(kTarget, "Panic occurred while processing a printer");
    }
  }
  return printers;
}

}  // namespace

bool is_virtual_printer(std::string_view name) {
  const std::string name_upper = upper(name);
  for (std::string_view pattern : kVirtualPrinterPatterns) {
    // A pattern found anywhere in the name, in any letter case, marks the printer virtual.
    if (name_upper.find(upper(pattern)) != std::string::npos) return true;
  }
  return false;
}

Printer windows_printer_record(std::string name, std::optional<std::string> description, std::uint32_t flags) {
  Printer p;
  p.id = 0;
  p.model = "Windows Printer";
  p.path = fmt::format("/printers/{}", name);
  p.uri = fmt::format("ipp://localhost/printers/{}", name);
  p.device_uri = fmt::format("windows://{}", name);
  p.state = "idle";
  p.media_supported = {"iso_a4_210x297mm"};
  p.shared = (flags & platform::kPrinterInfo1Shared) != 0;
  p.is_default = (flags & platform::kPrinterInfo1Default) != 0;
  p.pseudo = is_virtual_printer(name);
  p.description = std::move(description);
  p.uuid = fmt::format("urn:uuid:windows-printer:{}", name);
  p.name = std::move(name);
  return p;
}

Result<std::vector<Printer>> get_printers(platform::Spooler& spooler) {
  try {
    return enumerate(spooler);
  } catch (...) {
    log::error(kTarget, "Panic occurred in get_printers: {}", describe(std::current_exception()));
    return fail("Panic occurred while getting printers");
  }
}

Result<std::vector<Printer>> get_printers() {
  try {
    // This overload also guards default_spooler() itself, which is outside the inner overload's
    // try.
    return get_printers(platform::default_spooler());
  } catch (...) {
    log::error(kTarget, "Panic occurred in get_printers: {}", describe(std::current_exception()));
    return fail("Panic occurred while getting printers");
  }
}

}  // namespace zembrit::winprint
