#pragma once
// libcups helpers the CUPS spooler and the raster device share: connections, queue look-up,
// the queue's capabilities in DEVMODE terms, and CUPS failures as Win32 codes.

#include <cups/cups.h>

#include "platform/cups_library.h"

#include <memory>
#include <string>

#include "platform/queue_settings.h"

namespace zembrit::platform::cups_queue {

struct HttpClose {
  void operator()(http_t* http) const { cups_library().httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
  void operator()(cups_dest_t* dest) const { cups_library().cupsFreeDests(1, dest); }
};
using Dest = std::unique_ptr<cups_dest_t, DestFree>;

struct DinfoFree {
  void operator()(cups_dinfo_t* info) const { cups_library().cupsFreeDestInfo(info); }
};
using Dinfo = std::unique_ptr<cups_dinfo_t, DinfoFree>;

// A connection to the scheduler libcups is set to (cupsServer, ippPort); null when it cannot
// be reached.
Http connect();

// The queue, or null (last error set: kErrorInvalidPrinterName, kErrorServerUnavailable, ...).
Dest find(http_t* http, const std::string& name);

// Whether the queue exists (last error set as by find when it does not). A local queue is
// confirmed by one Get-Printer-Attributes asking for its name alone; any other answer is
// settled by find, which also knows the printers libcups discovers on the network.
bool exists(http_t* http, const std::string& name);

// Whether the scheduler serves its shared queues to the network, as cupsctl reads it (the
// server setting _share_printers); false when the setting cannot be read (no connection, no
// right to read the server's settings). A queue is shared by the system only where this and
// its own printer-is-shared flag both hold.
bool server_shares_printers(http_t* http);

// A new job on the queue with the given name, by one Create-Job request: its job id, or 0 (the
// reason in cupsLastError). libcups's cupsCreateJob looks the queue up twice and fetches all its
// attributes before the same request.
int create_job(http_t* http, const std::string& queue, const std::string& title);

// A queue's description (what cupsCopyDestInfo gives), the queue as it was found for it, and the
// queue configuration it holds. Only the description is read from `dest` (the calls that take
// both read the description); the state and counters that the queue's listing carried are not.
struct Description {
  Dest dest;
  Dinfo info;
  int config_time = 0;    // the queue's printer-config-change-time
  bool keepable = false;  // whether it may be used again while that time is unchanged
};
// The queue's description: one kept by keep() while the queue's configuration has not changed
// since (asked in one small request, which also finds the queue there: it is not looked up
// again), else the queue looked up (find) and a new description. libcups reads the description's
// answer a few bytes per system call, about 1,700 calls for a PPD queue; a kept one costs none of
// them. No info: the last error is set (as find sets it when the queue is not there).
Description describe(http_t* http, const std::string& queue);
// Keeps a description for the next describe() of its queue; each is used by one caller at a time.
void keep(const std::string& queue, Description description);

// The Win32 code for libcups's last error (cupsLastError).
uint32_t last_win32_error(uint32_t fallback);

// A printer-resolution value in dots per inch (dots per centimetre are converted, rounded).
int dots_per_inch(int value, ipp_res_t units);

// What the queue can do, from its IPP attributes (media, resolution, colour, sides).
QueueCapabilities capabilities(http_t* http, cups_dest_t* dest, cups_dinfo_t* info);

// The PWG media keyword for a paper of width x height hundredths of a millimetre.
std::string media_keyword(int width, int height);

// The page for `settings` on this queue, with the unprintable margins the queue reports.
PageSetup page_for(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, const QueueCapabilities& caps,
                   const DevMode& settings);

}  // namespace zembrit::platform::cups_queue
