/*
 * Talks to the CUPS scheduler through cups_library(). It opens connections, looks queues up, sends
 * Create-Job and Get-Printer-Attributes requests itself, turns a queue's IPP attributes into
 * QueueCapabilities, and maps libcups's last error to Win32 codes that callers record with
 * set_last_error. Queue addresses come from QueueUri, built only from names that plausible_name
 * accepts. describe and keep share a small locked cache of descriptions, keyed by queue name and
 * printer-config-change-time, so that a describe after a keep can skip cupsCopyDestInfo while the
 * queue's configuration is unchanged.
 */
#include "platform/cups_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <cups/adminutil.h>

#include "log/log.h"
#include "platform/log_target.h"
#include "platform/paper_table.h"
#include "platform/win32_error.h"

namespace zembrit::platform::cups_queue {

namespace {}

// Connects in blocking mode to the server and port that libcups is set to, waiting up to 30000 ms.
// Only a connection that was made gets the 120-second timeout, set with no callback; a null one
// comes back as an empty Http.
Http connect() {
  http_t* http = cups_library().httpConnect2(cups_library().cupsServer(), cups_library().ippPort(), nullptr, AF_UNSPEC,
                                             cups_library().cupsEncryption(), 1, 30000, nullptr);
  if (http) cups_library().httpSetTimeout(http, 120.0, nullptr, nullptr);
  return Http(http);
}

// Reads cupsLastError afresh on each use, so it must run right after the failing libcups call,
// before any other libcups call on the thread. The three success codes return fallback, so a call
// that reported success but gave nothing still gets the caller's own code; find, for example,
// passes kErrorInvalidPrinterName.
uint32_t last_win32_error(uint32_t fallback) {
  // The Win32 code loses CUPS's own reason: keep it in the log.
  log::debug(kTarget, "CUPS request failed: {} ({})", cups_library().ippErrorString(cups_library().cupsLastError()),
             cups_library().cupsLastErrorString());
  // Statuses above OK_CONFLICTING are the failures, and their text is kept as the spooler reason;
  // an absent text is kept as "".
  if (cups_library().cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    const char* reason = cups_library().cupsLastErrorString();
    set_last_spooler_reason(reason ? reason : "");
  }
  switch (cups_library().cupsLastError()) {
    case IPP_STATUS_OK:
    case IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED:
    case IPP_STATUS_OK_CONFLICTING: return fallback;
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_GONE: return kErrorInvalidPrinterName;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: return kErrorInvalidPrinterState;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED: return kErrorAccessDenied;
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED: return kErrorInvalidDatatype;
    case IPP_STATUS_ERROR_JOB_CANCELED: return kErrorPrintCancelled;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE: return kErrorServerUnavailable;
    // The scheduler holds as many jobs as it takes (MaxJobs: "Too many active jobs."): room
    // comes as they finish.
    case IPP_STATUS_ERROR_NOT_POSSIBLE: return kErrorPrintQueueFull;
    case IPP_STATUS_ERROR_BUSY:
    case IPP_STATUS_ERROR_TEMPORARY: return kErrorNotReady;
    case IPP_STATUS_ERROR_BAD_REQUEST:
    case IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES:
    case IPP_STATUS_ERROR_REQUEST_VALUE: return kErrorInvalidParameter;
    // Any status not listed above, for example an internal scheduler error, becomes
    // kErrorGenFailure.
    default: return kErrorGenFailure;
  }
}

bool server_shares_printers(http_t* http) {
  if (!http) return false;
  // A settings file the user may not read is fetched from the scheduler, which asks for a
  // password: the program has none to give and never prompts on a terminal.
  cups_library().cupsSetPasswordCB2(
      [](const char*, http_t*, const char*, const char*, void*) -> const char* { return nullptr; }, nullptr);
  int count = 0;
  cups_option_t* settings = nullptr;
  if (!cups_library().cupsAdminGetServerSettings(http, &count, &settings)) {
    log::debug(kTarget, "Failed to read the scheduler's settings: {}; its queues count as not shared",
               cups_library().cupsLastErrorString());
    return false;
  }
  const char* share = cups_library().cupsGetOption(CUPS_SERVER_SHARE_PRINTERS, count, settings);
  // Only the exact value "1" counts as sharing; a missing key or any other value gives false. The
  // options are freed on this path only, because the failed read above returned before any were
  // handed back.
  const bool shares = share && std::string_view(share) == "1";
  cups_library().cupsFreeOptions(count, settings);
  return shares;
}

namespace {

// Whether `name` can be a queue's name at all (and its address be made from it).
bool plausible_name(const std::string& name) {
  // A NUL would cut the name short in c_str() calls, and a slash would add a segment to
  // /printers/NAME, so either one makes callers reject the name before any request is sent.
  return !name.empty() && name.find('\0') == std::string::npos && name.find('/') == std::string::npos;
}

}  // namespace

// The two early returns set the error without asking the scheduler. When cupsGetNamedDest returns
// null, the error comes from last_win32_error, whose fallback covers a status that still reads as
// success.
Dest find(http_t* http, const std::string& name) {
  if (!http) {
    set_last_error(kErrorServerUnavailable);
    return nullptr;
  }
  if (!plausible_name(name)) {
    set_last_error(kErrorInvalidPrinterName);
    return nullptr;
  }
  Dest dest(cups_library().cupsGetNamedDest(http, name.c_str(), nullptr));
  if (!dest) set_last_error(last_win32_error(kErrorInvalidPrinterName));
  return dest;
}

namespace {

// "ipp://localhost/printers/NAME" and its resource, encoded as libcups encodes them.
struct QueueUri {
  // Both buffers are HTTP_MAX_URI bytes. The URI is assembled fully encoded and split again only
  // to obtain the resource.
  char uri[HTTP_MAX_URI];
  char resource[HTTP_MAX_URI];

  explicit QueueUri(const std::string& queue) {
    cups_library().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                                    cups_library().ippPort(), "/printers/%s", queue.c_str());
    // The split keeps the encoding, so queue "Office Laser" gives the resource
    // "/printers/Office%20Laser". A status below HTTP_URI_STATUS_OK leaves the resource as "/".
    char scheme[32], user[256], host[256];
    int port = 0;
    if (cups_library().httpSeparateURI(HTTP_URI_CODING_NONE, uri, scheme, sizeof scheme, user, sizeof user, host,
                                       sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
      std::snprintf(resource, sizeof resource, "/");
  }
};

}  // namespace

// The probe is sent to "/" and asks only for printer-name. No response, an error status or a
// missing printer-name falls through to find, as does an unusable connection or name; find then
// sets the last error (kErrorServerUnavailable, kErrorInvalidPrinterName, ...) whenever the queue
// is not found.
bool exists(http_t* http, const std::string& name) {
  if (http && plausible_name(name)) {
    const QueueUri target(name);
    ipp_t* request = cups_library().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, target.uri);
    cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                                cups_library().cupsUser());
    cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                                "printer-name");
    ipp_t* response = cups_library().cupsDoRequest(http, request, "/");
    const bool found = response && cups_library().cupsLastError() <= IPP_STATUS_OK_CONFLICTING &&
                       cups_library().ippFindAttribute(response, "printer-name", IPP_TAG_NAME) != nullptr;
    cups_library().ippDelete(response);
    if (found) return true;
  }
  return find(http, name) != nullptr;
}

// No connection or name check is made here. A status at or below OK_CONFLICTING counts as success,
// and only then is the integer job-id read; 0 stands for both a failed request and a reply without
// a job-id.
int create_job(http_t* http, const std::string& queue, const std::string& title) {
  // The request goes to the queue's own resource, as libcups sends it.
  const QueueUri target(queue);
  ipp_t* request = cups_library().ippNewRequest(IPP_OP_CREATE_JOB);
  cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, target.uri);
  cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                              cups_library().cupsUser());
  cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ipp_t* response = cups_library().cupsDoRequest(http, request, target.resource);
  int job = 0;
  if (cups_library().cupsLastError() <= IPP_STATUS_OK_CONFLICTING) {
    if (ipp_attribute_t* id = cups_library().ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
      job = cups_library().ippGetInteger(id, 0);
  }
  cups_library().ippDelete(response);
  return job;
}

namespace {

bool has_keyword(ipp_attribute_t* attr, const char* keyword) {
  return attr && cups_library().ippContainsString(attr, keyword);
}

// PWG sizes are in hundredths of a millimetre and are divided by 10 for dm_paper_by_size.
// iso_a4_210x297mm, 21000 x 29700, is passed as 2100 x 2970. An unknown or null keyword gives
// nullopt.
std::optional<DmPaper> paper_for_keyword(const char* keyword) {
  pwg_media_t* pwg = keyword ? cups_library().pwgMediaForPWG(keyword) : nullptr;
  if (!pwg) return std::nullopt;
  return dm_paper_by_size(pwg->width / 10, pwg->length / 10);
}

}  // namespace

// Any unit other than dots per centimetre passes through unchanged. The 64-bit product keeps value
// * 254 from overflowing: 118 * 254 = 29972, plus 50 is 30022, and divided by 100 this gives 300.
int dots_per_inch(int value, ipp_res_t units) {
  if (units != IPP_RES_PER_CM) return value;
  // 2.54 cm to the inch, rounded: 118 dots per cm is the 300 dpi printers report.
  return static_cast<int>((static_cast<int64_t>(value) * 254 + 50) / 100);
}

QueueCapabilities capabilities(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  QueueCapabilities caps;
  caps.paper_ids.clear();
  // Each media keyword takes one of three paths. custom_min_ and custom_max_ set the custom-size
  // bounds (the range is created zeroed by whichever of them comes first); any other keyword known
  // to the paper table adds its id once; the rest are dropped. The ids are then sorted.
  if (ipp_attribute_t* media = cups_library().cupsFindDestSupported(http, dest, info, "media")) {
    int count = cups_library().ippGetCount(media);
    for (int i = 0; i < count; ++i) {
      const char* kw = cups_library().ippGetString(media, i, nullptr);
      if (!kw) continue;
      pwg_media_t* pwg = cups_library().pwgMediaForPWG(kw);
      // 11 is the length of both "custom_min_" and "custom_max_". A prefix that pwgMediaForPWG
      // cannot size falls through to the paper table.
      if (!std::strncmp(kw, "custom_min_", 11) && pwg) {
        if (!caps.custom) caps.custom = QueueCapabilities::CustomRange{0, 0, 0, 0};
        caps.custom->min_width = pwg->width / 10;
        caps.custom->min_height = pwg->length / 10;
      } else if (!std::strncmp(kw, "custom_max_", 11) && pwg) {
        if (!caps.custom) caps.custom = QueueCapabilities::CustomRange{0, 0, 0, 0};
        caps.custom->max_width = pwg->width / 10;
        caps.custom->max_height = pwg->length / 10;
      } else if (auto paper = paper_for_keyword(kw)) {
        if (std::find(caps.paper_ids.begin(), caps.paper_ids.end(), paper->id) == caps.paper_ids.end()) {
          caps.paper_ids.push_back(paper->id);
        }
      }
    }
    std::sort(caps.paper_ids.begin(), caps.paper_ids.end());
  }
  // A default that the paper table knows gives its id and that paper's size. One the table does
  // not know, but that pwgMediaForPWG can size, becomes kDmPaperUser with its size divided by 10.
  // Otherwise the constructed defaults stay.
  if (ipp_attribute_t* def = cups_library().cupsFindDestDefault(http, dest, info, "media")) {
    const char* kw = cups_library().ippGetString(def, 0, nullptr);
    if (auto paper = paper_for_keyword(kw)) {
      caps.default_paper = paper->id;
      caps.default_width = paper->width;
      caps.default_height = paper->height;
    } else if (pwg_media_t* pwg = kw ? cups_library().pwgMediaForPWG(kw) : nullptr) {
      caps.default_paper = kDmPaperUser;
      caps.default_width = pwg->width / 10;
      caps.default_height = pwg->length / 10;
    }
  }
  caps.resolutions.clear();
  // Each reported value is converted to dots per inch, and any pair with a non-positive axis is
  // dropped.
  if (ipp_attribute_t* res = cups_library().cupsFindDestSupported(http, dest, info, "printer-resolution")) {
    for (int i = 0, n = cups_library().ippGetCount(res); i < n; ++i) {
      ipp_res_t units;
      int y = 0;
      int x = cups_library().ippGetResolution(res, i, &y, &units);
      x = dots_per_inch(x, units);
      y = dots_per_inch(y, units);
      if (x > 0 && y > 0) caps.resolutions.emplace_back(x, y);
    }
  }
  // A reported default wins, though one that reads as non-positive keeps the constructed value
  // rather than falling back. Without a default, the first supported resolution is used. When none
  // was supported, the list gets the default as its only entry, so it is never empty.
  if (ipp_attribute_t* res = cups_library().cupsFindDestDefault(http, dest, info, "printer-resolution")) {
    ipp_res_t units;
    int y = 0;
    int x = cups_library().ippGetResolution(res, 0, &y, &units);
    x = dots_per_inch(x, units);
    y = dots_per_inch(y, units);
    if (x > 0 && y > 0) caps.default_resolution = {x, y};
  } else if (!caps.resolutions.empty()) {
    caps.default_resolution = caps.resolutions.front();
  }
  if (caps.resolutions.empty()) caps.resolutions.push_back(caps.default_resolution);
  ipp_attribute_t* color = cups_library().cupsFindDestSupported(http, dest, info, "print-color-mode");
  // A queue that reports no print-color-mode counts as colour-capable. Colour is the default only
  // on such a queue, and only when its default is color, auto or not reported.
  caps.color = !color || has_keyword(color, "color");
  ipp_attribute_t* color_default = cups_library().cupsFindDestDefault(http, dest, info, "print-color-mode");
  caps.default_color = caps.color &&
                       (!color_default || has_keyword(color_default, "color") || has_keyword(color_default, "auto"));
  ipp_attribute_t* sides = cups_library().cupsFindDestSupported(http, dest, info, "sides");
  // has_keyword accepts null, so a queue without sides reports no duplex and defaults to
  // kDmDupSimplex.
  caps.duplex = has_keyword(sides, "two-sided-long-edge") || has_keyword(sides, "two-sided-short-edge");
  ipp_attribute_t* sides_default = cups_library().cupsFindDestDefault(http, dest, info, "sides");
  caps.default_duplex = has_keyword(sides_default, "two-sided-long-edge")    ? kDmDupVertical
                        : has_keyword(sides_default, "two-sided-short-edge") ? kDmDupHorizontal
                                                                             : kDmDupSimplex;
  // Copies the queue makes itself: the upper bound of copies-supported (a range), and collated
  // when multiple-document-handling-supported offers it.
  if (ipp_attribute_t* copies = cups_library().cupsFindDestSupported(http, dest, info, "copies")) {
    // upper starts at 1, so a value tag other than range or integer gives 1. The clamp turns a
    // range of 1-65535 into 32767 and a range of 1-99 into 99. Without a copies attribute,
    // max_copies keeps its constructed value.
    int upper = 1;
    if (cups_library().ippGetValueTag(copies) == IPP_TAG_RANGE) {
      cups_library().ippGetRange(copies, 0, &upper);
    } else if (cups_library().ippGetValueTag(copies) == IPP_TAG_INTEGER) {
      upper = cups_library().ippGetInteger(copies, 0);
    }
    caps.max_copies = std::clamp(upper, 1, 32767);  // dmCopies is 16 bits
  }
  caps.collate = has_keyword(cups_library().cupsFindDestSupported(http, dest, info, "multiple-document-handling"),
                             "separate-documents-collated-copies");
  return caps;
}

// An empty string means that no media came back or that the media has no keyword; page_for then
// skips the margin look-up.
std::string media_keyword(int width, int height) {
  pwg_media_t* pwg = cups_library().pwgMediaForSize(width, height);
  return pwg && pwg->pwg ? pwg->pwg : "";
}

// The margins, in the order left, top, right, bottom, come from the queue's own entry for that
// keyword. When the keyword is empty or the queue does not list it, the margins that page_setup
// gave stay.
PageSetup page_for(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, const QueueCapabilities& caps,
                   const DevMode& settings) {
  PageSetup page = page_setup(caps, settings);
  std::string keyword = media_keyword(page.width, page.height);
  cups_size_t size{};
  if (!keyword.empty() &&
      cups_library().cupsGetDestMediaByName(http, dest, info, keyword.c_str(), CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
    page.margins[0] = size.left;
    page.margins[1] = size.top;
    page.margins[2] = size.right;
    page.margins[3] = size.bottom;
  }
  return page;
}

namespace {

// Descriptions handed back by device contexts, newest last; each is used by one at a time. Never
// destroyed: a device context may still end while the process exits.
struct Kept {
  std::mutex mutex;
  std::vector<std::pair<std::string, Description>> descriptions;
};
// The object is created once on first use and never deleted, as the comment on Kept requires.
Kept& kept() {
  static auto* k = new Kept;
  return *k;
}
// keep never lets the cache hold more than this many entries; at eight, the oldest entry (the
// front) gives way to the new one.
constexpr std::size_t kKeptDescriptions = 8;

// The queue's printer-config-change-time, and whether the configuration had been settled for at
// least a second when it was asked (printer-up-time, the scheduler's clock): only then does any
// later change give another time.
std::optional<std::pair<int, bool>> config_time(http_t* http, const std::string& queue) {
  const QueueUri target(queue);
  ipp_t* request = cups_library().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, target.uri);
  cups_library().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                              cups_library().cupsUser());
  static const char* const kWanted[] = {"printer-config-change-time", "printer-up-time"};
  cups_library().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                               kWanted);
  ipp_t* response = cups_library().cupsDoRequest(http, request, target.resource);
  std::optional<std::pair<int, bool>> stamp;
  // No response, an error status or a missing attribute gives no stamp; describe then neither
  // reuses a kept description nor marks the new one keepable.
  if (response && cups_library().cupsLastError() <= IPP_STATUS_OK_CONFLICTING) {
    ipp_attribute_t* changed = cups_library().ippFindAttribute(response, "printer-config-change-time", IPP_TAG_INTEGER);
    ipp_attribute_t* now = cups_library().ippFindAttribute(response, "printer-up-time", IPP_TAG_INTEGER);
    // The flag needs up-time to be strictly greater than change-time. Change 1000 and up 1000
    // gives false, since another change in that same second could carry the same time; up 1001
    // gives true.
    if (changed && now)
      stamp = std::pair{cups_library().ippGetInteger(changed, 0),
                        cups_library().ippGetInteger(now, 0) > cups_library().ippGetInteger(changed, 0)};
  }
  cups_library().ippDelete(response);
  return stamp;
}

}  // namespace

// Only a stamp lets the cache be read, and the search runs under its lock. An entry for the queue
// with the same change time is moved out and removed, so only one caller holds it at a time. An
// entry with another time is dropped, and the queue is described afresh.
Description describe(http_t* http, const std::string& queue) {
  Description description;
  std::optional<std::pair<int, bool>> stamp;
  if (http && plausible_name(queue)) stamp = config_time(http, queue);
  if (stamp) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    auto& all = k.descriptions;
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->first != queue) continue;
      if (it->second.config_time == stamp->first) {
        description = std::move(it->second);
        all.erase(it);
        return description;
      }
      all.erase(it);  // the queue was changed since
      break;
    }
  }
  // find sets the last error when the queue is not found. A failed cupsCopyDestInfo maps libcups's
  // error, with kErrorGenFailure as the fallback, and returns the description with its dest but no
  // info.
  description.dest = find(http, queue);
  if (!description.dest) return description;
  description.info.reset(cups_library().cupsCopyDestInfo(http, description.dest.get()));
  if (!description.info) {
    set_last_error(last_win32_error(kErrorGenFailure));
    return description;
  }
  // Only a stamp whose up-time passed the change time makes the new description keepable; keep()
  // refuses any other.
  if (stamp && stamp->second) {
    description.config_time = stamp->first;
    description.keepable = true;
  }
  return description;
}

// A description that is not keepable, or that lacks its dest or info, is not stored and is freed
// by its deleters here. An existing entry for the queue is replaced, and the new entry goes last,
// so the front is always the oldest.
void keep(const std::string& queue, Description description) {
  if (!description.keepable || !description.info || !description.dest) return;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  auto& all = k.descriptions;
  std::erase_if(all, [&](const auto& entry) { return entry.first == queue; });
  if (all.size() >= kKeptDescriptions) all.erase(all.begin());
  all.emplace_back(queue, std::move(description));
}

}  // namespace zembrit::platform::cups_queue
