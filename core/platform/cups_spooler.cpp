/*
 * Implements the Win32-style spooler calls on top of CUPS. Each open_printer stores an Open record
 * under a new handle in a mutex-guarded map, and later calls fetch it through find, which hands
 * back a shared_ptr so close_printer can drop the entry while another call still uses it. A
 * document runs start_doc_printer (Create-Job), then start_page_printer or write_printer,
 * whichever comes first opening the single CUPS document, then further writes, then
 * end_doc_printer, which finishes or cancels the job. Queue facts come from the destination's
 * options through the small option readers and status_of, and document_properties caches the
 * queue's capabilities per handle.
 */
#include "platform/cups_spooler.h"

#include <limits>

#include "platform/cups_queue.h"
#include "platform/wide_string.h"
#include "platform/win32_error.h"

namespace zembrit::platform {

using cups_queue::Http;

namespace {

// Reads a destination option as UTF-16. A missing or empty option gives nullopt, so the field it
// fills stays empty rather than holding an empty string.
std::optional<std::u16string> option(cups_dest_t* dest, const char* name) {
  const char* v = cups_library().cupsGetOption(name, dest->num_options, dest->options);
  if (!v || !*v) return std::nullopt;
  return to_utf16(v);
}

// A missing or empty option gives fallback. Any other text goes through atoi, so text that is not
// a number reads as 0.
int int_option(cups_dest_t* dest, const char* name, int fallback) {
  const char* v = cups_library().cupsGetOption(name, dest->num_options, dest->options);
  return v && *v ? std::atoi(v) : fallback;
}

// Only the exact text "true" counts. Anything else, or no option at all, is false.
bool bool_option(cups_dest_t* dest, const char* name) {
  const char* v = cups_library().cupsGetOption(name, dest->num_options, dest->options);
  return v && std::string_view(v) == "true";
}

// PRINTER_STATUS_* from printer-state and printer-state-reasons.
uint32_t status_of(cups_dest_t* dest) {
  uint32_t status = 0;
  // A queue without printer-state reads as idle, which adds no flag.
  int state = int_option(dest, "printer-state", IPP_PSTATE_IDLE);
  if (state == IPP_PSTATE_STOPPED) status |= kPrinterStatusPaused;
  if (state == IPP_PSTATE_PROCESSING) status |= kPrinterStatusPrinting;
  const char* reasons = cups_library().cupsGetOption("printer-state-reasons", dest->num_options, dest->options);
  // No reasons option is treated as an empty list, which the loop reads as one empty reason that
  // matches nothing.
  std::string_view all = reasons ? reasons : "";
  // Several IPP reasons fold into the same PRINTER_STATUS flag. Because flags are ORed, a repeated
  // or equivalent reason does no harm.
  struct Map {
    std::string_view reason;
    uint32_t flag;
  } static constexpr kMap[] = {
      {"media-empty", kPrinterStatusPaperOut},      {"media-needed", kPrinterStatusPaperOut},
      {"media-jam", kPrinterStatusPaperJam},        {"offline", kPrinterStatusOffline},
      {"toner-low", kPrinterStatusTonerLow},        {"marker-supply-low", kPrinterStatusTonerLow},
      {"toner-empty", kPrinterStatusNoToner},       {"marker-supply-empty", kPrinterStatusNoToner},
      {"door-open", kPrinterStatusDoorOpen},        {"cover-open", kPrinterStatusDoorOpen},
      {"output-area-full", kPrinterStatusOutputBinFull},
  };
  // Walks the comma-separated reasons. For "media-jam-error,toner-low-warning", the first pass
  // takes "media-jam-error", strips "-error" and sets the paper-jam flag. The second pass takes
  // "toner-low-warning", strips "-warning" and sets toner-low. No comma follows, so the loop ends.
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    // When no comma remains, the slice runs to the end of the string.
    std::string_view r = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    for (auto suffix : {"-error", "-warning", "-report"}) {
      std::string_view s(suffix);
      // The strict size test keeps a reason that is exactly a suffix, such as "-error", whole
      // instead of shrinking it to an empty string.
      if (r.size() > s.size() && r.substr(r.size() - s.size()) == s) r.remove_suffix(s.size());
    }
    for (const auto& m : kMap) {
      if (r == m.reason) status |= m.flag;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return status;
}

}  // namespace

// Per-handle state: the queue name, a connection reused across calls, cached capabilities, and the
// progress of at most one document.
struct CupsSpooler::Open {
  std::string queue;
  Http http;
  std::optional<QueueCapabilities> caps;
  // The CUPS job id from Create-Job. It is 0 when no job is pending.
  int job_id = 0;
  // in_doc spans start_doc_printer to end_doc_printer. document_started becomes true only once
  // Send-Document has been begun for that job.
  bool in_doc = false;
  bool document_started = false;
  uint32_t failure = 0;  // first failure while sending the document
  // The title for Send-Document, kept from start_doc_printer because the document itself begins
  // later.
  std::string doc_name;

  // The pages of a RAW document are one stream of bytes: one CUPS document, begun by the first
  // page or write.
  bool start_document_once();

  // Discards a document in progress and resets the fields so the handle can start another. Outside
  // a document it does nothing.
  void abandon() {
    if (!in_doc) return;
    // Closing the connection breaks off a document being sent; the job is then cancelled.
    http.reset();
    // The cancel goes over a fresh connection because the old one was just closed. If connecting
    // fails, the cancel is skipped.
    if (job_id > 0) {
      if (Http again = cups_queue::connect()) cups_library().cupsCancelJob2(again.get(), queue.c_str(), job_id, 0);
    }
    in_doc = false;
    document_started = false;
    failure = 0;
    job_id = 0;
  }
};

CupsSpooler::CupsSpooler() = default;
// Abandons every document still open, so no job is left waiting for data once the spooler is gone.
CupsSpooler::~CupsSpooler() {
  for (auto& [h, open] : open_) open->abandon();
}

// Returns a shared reference, so the Open stays alive for the caller even if close_printer removes
// it from the map meanwhile. An unknown handle sets kErrorInvalidHandle and yields null.
std::shared_ptr<CupsSpooler::Open> CupsSpooler::find(PrinterHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(handle);
  if (it == open_.end()) {
    set_last_error(kErrorInvalidHandle);
    return nullptr;
  }
  return it->second;
}

// Only tracks whether this thread has called before. The first call per thread gives kSOk, every
// later one gives kSFalse, and the argument is ignored.
int32_t CupsSpooler::co_initialize_ex(uint32_t) {
  thread_local bool initialized = false;
  set_last_error(0);
  if (initialized) return kSFalse;
  initialized = true;
  return kSOk;
}

bool CupsSpooler::enum_printers(uint32_t flags, std::optional<std::u16string_view> name, uint32_t level,
                                std::vector<PrinterInfo1>* buffer, uint32_t buffer_size, uint32_t* needed,
                                uint32_t* returned) {
  // Both counts are zeroed first, so every early failure leaves them at 0.
  if (needed) *needed = 0;
  if (returned) *returned = 0;
  if (level != 1) {
    set_last_error(kErrorInvalidLevel);
    return false;
  }
  // A present but empty name means the local machine, just as nullopt does.
  if (name && !name->empty()) {  // remote print servers are not enumerated
    set_last_error(kErrorInvalidPrinterName);
    return false;
  }
  std::vector<PrinterInfo1> entries;
  // With none of the three flags set, no connection is made and an empty list is handed out.
  if (flags & (kPrinterEnumLocal | kPrinterEnumConnections | kPrinterEnumDefault)) {
    Http http = cups_queue::connect();
    if (!http) {
      set_last_error(kErrorServerUnavailable);
      return false;
    }
    cups_dest_t* dests = nullptr;
    int count = cups_library().cupsGetDests2(http.get(), &dests);
    // A queue's own flag is set for every new queue; the network sees it only when the scheduler
    // shares printers at all.
    const bool server_shares = count > 0 && cups_queue::server_shares_printers(http.get());
    for (int i = 0; i < count; ++i) {
      cups_dest_t* d = &dests[i];
      // Instances of a queue are skipped so each queue appears once.
      if (d->instance) continue;
      // When only the default is asked for, every other destination is skipped.
      if ((flags & (kPrinterEnumLocal | kPrinterEnumConnections)) == 0 && !d->is_default) continue;
      PrinterInfo1 e;
      e.pName = to_utf16(d->name);
      e.pComment = option(d, "printer-info");
      const char* model = cups_library().cupsGetOption("printer-make-and-model", d->num_options, d->options);
      const char* location = cups_library().cupsGetOption("printer-location", d->num_options, d->options);
      // The description joins name, make-and-model and location with commas, leaving missing parts
      // empty, e.g. "Office,<model>,Second floor".
      e.pDescription = to_utf16(std::string(d->name) + "," + (model ? model : "") + "," + (location ? location : ""));
      if (d->is_default) e.Flags |= kPrinterInfo1Default;
      if (server_shares && bool_option(d, "printer-is-shared")) e.Flags |= kPrinterInfo1Shared;
      entries.push_back(std::move(e));
    }
    // Frees the array from cupsGetDests2 once every entry's strings have been copied into UTF-16.
    cups_library().cupsFreeDests(count, dests);
  }
  // Applies the size protocol. As the enumeration test shows, a null buffer fails with
  // kErrorInsufficientBuffer and sets needed.
  return hand_out_printers(std::move(entries), buffer, buffer_size, needed, returned);
}

bool CupsSpooler::open_printer(std::u16string_view name, PrinterHandle* handle) {
  // The handle is zeroed first so any failure leaves 0. No open queue ever has that number,
  // because numbering starts at 1.
  if (handle) *handle = 0;
  auto utf8 = from_utf16(name);
  if (!utf8 || !handle) {
    set_last_error(kErrorInvalidPrinterName);
    return false;
  }
  Http http = cups_queue::connect();
  // An unknown queue fails here without allocating a handle. The tests expect
  // kErrorInvalidPrinterName for it.
  if (!cups_queue::exists(http.get(), *utf8)) return false;
  auto open = std::make_shared<Open>();
  open->queue = *utf8;
  // The connection used for the check is kept for later calls on this handle.
  open->http = std::move(http);
  std::lock_guard lock(mutex_);
  // Handle numbers only grow, so a closed handle's number is not handed out again.
  PrinterHandle h = next_++;
  open_[h] = std::move(open);
  *handle = h;
  set_last_error(0);
  return true;
}

bool CupsSpooler::get_printer(PrinterHandle handle, uint32_t level, PrinterInfo2* buffer, uint32_t buffer_size,
                              uint32_t* needed) {
  if (needed) *needed = 0;
  auto open = find(handle);
  if (!open) return false;
  if (level != 2) {
    set_last_error(kErrorInvalidLevel);
    return false;
  }
  // Reconnects when abandon has dropped the connection.
  if (!open->http) open->http = cups_queue::connect();
  // The destination is fetched afresh on each call, so state, reasons and job count are current.
  cups_queue::Dest dest = cups_queue::find(open->http.get(), open->queue);
  if (!dest) return false;
  PrinterInfo2 info;
  info.pPrinterName = to_utf16(open->queue);
  info.pPortName = option(dest.get(), "device-uri");
  info.pDriverName = option(dest.get(), "printer-make-and-model");
  info.pComment = option(dest.get(), "printer-info");
  info.pLocation = option(dest.get(), "printer-location");
  // Print processor and datatype are fixed because only RAW documents are accepted.
  info.pPrintProcessor = u"winprint";
  info.pDatatype = u"RAW";
  info.Attributes = kPrinterAttributeQueued | kPrinterAttributeLocal;
  if (dest->is_default) info.Attributes |= kPrinterAttributeDefault;
  // Shared needs both the queue's own flag and a scheduler that shares printers. The share name is
  // then the queue name.
  if (bool_option(dest.get(), "printer-is-shared") && cups_queue::server_shares_printers(open->http.get())) {
    info.Attributes |= kPrinterAttributeShared;
    info.pShareName = info.pPrinterName;
  }
  // A stopped queue holds its jobs and one that rejects jobs takes none: both are offline.
  const char* accepting = cups_library().cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
  if ((accepting && std::string_view(accepting) == "false") ||
      int_option(dest.get(), "printer-state", IPP_PSTATE_IDLE) == IPP_PSTATE_STOPPED) {
    info.Attributes |= kPrinterAttributeWorkOffline;
  }
  info.Status = status_of(dest.get());
  // A negative count is clamped to 0 before the unsigned cast.
  info.cJobs = static_cast<uint32_t>(std::max(0, int_option(dest.get(), "queued-job-count", 0)));
  return hand_out_printer(std::move(info), buffer, buffer_size, needed);
}

int32_t CupsSpooler::document_properties(PrinterHandle handle, std::u16string_view device_name, DevMode* out,
                                         const DevMode* in, uint32_t mode) {
  auto open = find(handle);
  if (!open) return -1;
  // Mode 0 only asks for the DEVMODE size and needs no contact with CUPS.
  if (mode == 0) {
    set_last_error(0);
    return kDevModeSize;
  }
  // Prompting is refused as unsupported. A missing output buffer, or an input flag without an
  // input, is an invalid parameter.
  if ((mode & kDmInPrompt) || !(mode & kDmOutBuffer) || !out || ((mode & kDmInBuffer) && !in)) {
    set_last_error(mode & kDmInPrompt ? kErrorNotSupported : kErrorInvalidParameter);
    return -1;
  }
  // An input DEVMODE of any other size is rejected rather than read.
  if ((mode & kDmInBuffer) && in->dmSize != kDevModeSize) {
    set_last_error(kErrorInvalidParameter);
    return -1;
  }
  if (!open->caps) {
    // Asked once per handle: a probe of every paper identifier asks hundreds of times.
    if (!open->http) open->http = cups_queue::connect();
    cups_queue::Dest dest = cups_queue::find(open->http.get(), open->queue);
    if (!dest) return -1;
    cups_queue::Dinfo info(cups_library().cupsCopyDestInfo(open->http.get(), dest.get()));
    if (!info) {
      set_last_error(cups_queue::last_win32_error(kErrorGenFailure));
      return -1;
    }
    open->caps = cups_queue::capabilities(open->http.get(), dest.get(), info.get());
  }
  // Builds the queue's defaults first and, when an input is given, merges it on top, so fields the
  // input leaves out keep the defaults. An empty device name falls back to the queue name.
  DevMode result = default_devmode(*open->caps, device_name.empty() ? to_utf16(open->queue) : device_name);
  if (mode & kDmInBuffer) result = merge_devmode(*open->caps, result, *in);
  *out = std::move(result);
  set_last_error(0);
  return kIdOk;
}

uint32_t CupsSpooler::start_doc_printer(PrinterHandle handle, uint32_t level, const DocInfo1& doc) {
  auto open = find(handle);
  if (!open) return 0;
  if (level != 1) {
    set_last_error(kErrorInvalidLevel);
    return 0;
  }
  if (open->in_doc) {
    set_last_error(kErrorInvalidPrinterState);
    return 0;
  }
  // An absent datatype means RAW. Any other name fails.
  if (doc.pDatatype && *doc.pDatatype != u"RAW") {
    set_last_error(kErrorInvalidDatatype);
    return 0;
  }
  if (doc.pOutputFile) {  // printing to a file is not offered
    set_last_error(kErrorNotSupported);
    return 0;
  }
  // Documents without a name are titled Untitled.
  std::string name = "Untitled";
  if (doc.pDocName) {
    // Lone surrogates become U+FFFD.
    std::u16string cleaned = *doc.pDocName;
    if (!from_utf16(cleaned)) {
      for (char16_t& c : cleaned) c = c >= 0xD800 && c <= 0xDFFF ? u'\uFFFD' : c;
    }
    name = from_utf16(cleaned).value_or("Untitled");
  }
  // Reconnects after abandon, and fails here rather than at the first write if the scheduler
  // cannot be reached.
  if (!open->http) open->http = cups_queue::connect();
  if (!open->http) {
    set_last_error(kErrorServerUnavailable);
    return 0;
  }
  // Only Create-Job happens now. The document itself is begun by the first page or write.
  int job = cups_queue::create_job(open->http.get(), open->queue, name);
  if (job <= 0) {
    set_last_error(cups_queue::last_win32_error(kErrorGenFailure));
    return 0;
  }
  open->job_id = job;
  open->in_doc = true;
  open->document_started = false;
  open->failure = 0;
  open->doc_name = name;
  set_last_error(0);
  // The job id doubles as the nonzero success value.
  return static_cast<uint32_t>(job);
}

namespace {

// Begins the job's single RAW document with last_document set to 1, so finishing it completes the
// job. Any answer other than HTTP continue is reported as a write fault.
bool start_document(http_t* http, const std::string& queue, int job, const std::string& name) {
  http_status_t status = cups_library().cupsStartDocument(http, queue.c_str(), job, name.c_str(), CUPS_FORMAT_RAW, 1);
  if (status != HTTP_STATUS_CONTINUE) {
    set_last_error(cups_queue::last_win32_error(kErrorWriteFault));
    return false;
  }
  return true;
}

}  // namespace

bool CupsSpooler::Open::start_document_once() {
  // Later pages and writes reuse the document already begun.
  if (document_started) return true;
  if (!start_document(http.get(), queue, job_id, doc_name)) {
    // The error is kept so end_doc_printer reports it and cancels the job.
    failure = get_last_error();
    return false;
  }
  document_started = true;
  return true;
}

// A RAW stream has no page boundaries, so the first page only begins the document.
bool CupsSpooler::start_page_printer(PrinterHandle handle) {
  auto open = find(handle);
  if (!open) return false;
  if (!open->in_doc) {
    set_last_error(kErrorSplNoStartdoc);
    return false;
  }
  if (!open->start_document_once()) return false;
  set_last_error(0);
  return true;
}

bool CupsSpooler::write_printer(PrinterHandle handle, std::span<const uint8_t> data, uint32_t* written) {
  if (written) *written = 0;
  auto open = find(handle);
  if (!open) return false;
  if (!open->in_doc) {
    set_last_error(kErrorSplNoStartdoc);
    return false;
  }
  // The written count is 32 bits, so a larger span is refused before anything is sent.
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  // A write without a prior start_page_printer still begins the document, as the failure test
  // relies on.
  if (!open->start_document_once()) return false;
  // Empty data sends nothing but still succeeds and still starts the document.
  if (!data.empty() && cups_library().cupsWriteRequestData(open->http.get(), reinterpret_cast<const char*>(data.data()),
                                            data.size()) != HTTP_STATUS_CONTINUE) {
    set_last_error(cups_queue::last_win32_error(kErrorWriteFault));
    // Only the first failure is kept.
    if (!open->failure) open->failure = get_last_error();
    return false;
  }
  if (written) *written = static_cast<uint32_t>(data.size());
  set_last_error(0);
  return true;
}

// Only checks that a document is open, since page ends mean nothing in a RAW stream.
bool CupsSpooler::end_page_printer(PrinterHandle handle) {
  auto open = find(handle);
  if (!open) return false;
  if (!open->in_doc) {
    set_last_error(kErrorSplNoStartdoc);
    return false;
  }
  set_last_error(0);
  return true;
}

bool CupsSpooler::end_doc_printer(PrinterHandle handle) {
  auto open = find(handle);
  if (!open) return false;
  if (!open->in_doc) {
    set_last_error(kErrorSplNoStartdoc);
    return false;
  }
  // A failure recorded by an earlier page or write decides the result, even if later calls
  // succeeded.
  uint32_t error = open->failure;
  if (error) {
    // A document that was not sent whole is cancelled, not left waiting in the queue.
    open->abandon();
    set_last_error(error);
    return false;
  }
  if (open->document_started) {
    ipp_status_t status = cups_library().cupsFinishDocument(open->http.get(), open->queue.c_str());
    // Statuses above IPP_STATUS_OK_CONFLICTING are failures. The error is read before abandon,
    // which resets the state.
    if (status > IPP_STATUS_OK_CONFLICTING) {
      error = cups_queue::last_win32_error(kErrorWriteFault);
      open->abandon();
      set_last_error(error);
      return false;
    }
  } else {
    // Nothing was written: no output, and no job left waiting for a document.
    cups_library().cupsCancelJob2(open->http.get(), open->queue.c_str(), open->job_id, 0);
  }
  // The connection stays open so the handle can start another document.
  open->in_doc = false;
  open->document_started = false;
  open->job_id = 0;
  set_last_error(0);
  return true;
}

bool CupsSpooler::close_printer(PrinterHandle handle) {
  // The entry leaves the map under the lock but is abandoned outside it, so a slow cancel does not
  // hold up other handles. A call still holding the Open from find keeps it alive.
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) {
      set_last_error(kErrorInvalidHandle);
      return false;
    }
    open = std::move(it->second);
    open_.erase(it);
  }
  open->abandon();
  set_last_error(0);
  return true;
}

Spooler& default_spooler() {
  // Never destroyed, as the logger: other threads may still be printing while the process exits,
  // and a destructor would talk to CUPS under them.
  static auto* spooler = new CupsSpooler;
  return *spooler;
}

}  // namespace zembrit::platform
