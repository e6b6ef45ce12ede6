/*
 * Implements the in-memory spooler behind one recursive mutex. Each call takes the lock and hands
 * its name and argument text to record, which lists the call, bumps a per-function counter and
 * says whether an injected rule makes it fail. Calls that get past that run checks like the Win32
 * ones, set the last error on every path, and keep their state in the handle map and the raw
 * document list. A handle ties an open printer to a queue by name and to a started document by its
 * index in raw_docs_, so StartDocPrinterW, the page calls and EndDocPrinter must come in that
 * order on one handle.
 */
#include "platform/testing/fake_spooler.h"

#include <fmt/format.h>

#include "platform/wide_string.h"
#include "platform/win32_error.h"

namespace zembrit::platform {

// A null argument prints as "null", and text that fails UTF-16 conversion prints as a fixed marker
// instead of raising an error.
std::string FakeSpooler::text(std::optional<std::u16string_view> s) {
  if (!s) return "null";
  auto utf8 = from_utf16(*s);
  return utf8 ? *utf8 : "<invalid utf-16>";
}

FakeQueue FakeQueue::named(std::u16string name) {
  FakeQueue q;
  q.name = std::move(name);
  return q;
}

std::vector<uint8_t> FakeRawDocument::data() const {
  std::vector<uint8_t> all;
  for (const auto& p : pages) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A queue added without pPrinterName reports its own name from GetPrinterW.
void FakeSpooler::add_queue(FakeQueue queue) {
  std::lock_guard lock(mutex_);
  if (!queue.info.pPrinterName) queue.info.pPrinterName = queue.name;
  queues_.push_back(std::move(queue));
}

// Handles already open on the removed queue stay in the handle map. GetPrinterW on them then fails
// with kErrorPrinterDeleted, and DocumentPropertiesW fails with kErrorInvalidHandle.
void FakeSpooler::remove_queue(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  std::erase_if(queues_, [&](const FakeQueue& q) { return q.name && *q.name == name; });
}

// Rules for one function are kept in the order they were added, and record uses the first one that
// matches. So an nth=0 rule added first hides any later nth rule for that function.
void FakeSpooler::fail(std::string_view function, uint32_t error, int nth, std::optional<int64_t> result) {
  std::lock_guard lock(mutex_);
  rules_[std::string(function)].push_back(Rule{nth, error, result});
}

void FakeSpooler::short_write(uint32_t bytes, int nth) {
  std::lock_guard lock(mutex_); short_writes_.push_back(Rule{nth, bytes, {}}); }

void FakeSpooler::open_returns_handle(PrinterHandle handle, int nth) {
  std::lock_guard lock(mutex_);
  open_handles_.push_back(Rule{nth, 0, handle});
}

std::vector<std::string> FakeSpooler::call_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.function);
  return out;
}

std::vector<std::string> FakeSpooler::call_strings() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.str());
  return out;
}

size_t FakeSpooler::count(std::string_view function) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.function == function;
  return n;
}

// The counter is bumped before the rules are checked, so nth counts every call of that name,
// failed ones included, and a failing call is still listed. counts_ is never reset, not even by
// clear_calls, so an nth=1 rule added after the first call never fires. This sets the last error
// only on the failing path; callers set it otherwise and already hold mutex_.
bool FakeSpooler::record(std::string function, std::string args, Rule* rule) {
  int n = ++counts_[function];
  calls_.push_back(FakeCall{function, std::move(args)});
  auto it = rules_.find(function);
  if (it == rules_.end()) return false;
  for (const auto& r : it->second) {
    if (r.nth == 0 || r.nth == n) {
      set_last_error(r.error);
      if (rule) *rule = r;
      return true;
    }
  }
  return false;
}

// Returns the first queue with exactly that name, and nameless queues never match. The pointer
// goes into queues_, so add_queue and remove_queue can move it.
const FakeQueue* FakeSpooler::find_queue(std::u16string_view name) const {
  for (const auto& q : queues_) {
    if (q.name && *q.name == name) return &q;
  }
  return nullptr;
}

// An injected failure returns the rule's result, or kRpcEChangedMode when none is given. Next, a
// result fixed by the test wins. Without one, the first call on this spooler gives kSOk and every
// later call gives kSFalse, from whatever thread.
int32_t FakeSpooler::co_initialize_ex(uint32_t coinit) {
  std::lock_guard lock(mutex_);
  Rule rule;
  if (record("CoInitializeEx", fmt::format("coinit={}", coinit), &rule)) {
    return static_cast<int32_t>(rule.result.value_or(kRpcEChangedMode));
  }
  set_last_error(0);
  if (co_result_) return *co_result_;
  bool first = !co_initialized_;
  co_initialized_ = true;
  return first ? kSOk : kSFalse;
}

// flags and name only go into the call text, so every queue is listed, nameless ones included. A
// named entry's description joins name, driver and location with commas, e.g. "Office,Zembrit
// Laser,Hall". Level 1 is the only level served.
bool FakeSpooler::enum_printers(uint32_t flags, std::optional<std::u16string_view> name, uint32_t level,
                                std::vector<PrinterInfo1>* buffer, uint32_t buffer_size, uint32_t* needed,
                                uint32_t* returned) {
  std::lock_guard lock(mutex_);
  if (record("EnumPrintersW", fmt::format("flags={}, name={}, level={}, size={}", flags, text(name), level,
                                          buffer_size))) {
    if (needed) *needed = 0;
    if (returned) *returned = 0;
    return false;
  }
  if (level != 1) {
    set_last_error(kErrorInvalidLevel);
    return false;
  }
  std::vector<PrinterInfo1> entries;
  for (const auto& q : queues_) {
    PrinterInfo1 e;
    e.Flags = q.flags;
    e.pName = q.name;
    e.pComment = q.comment;
    if (q.name) {
      std::u16string desc = *q.name + u"," + q.info.pDriverName.value_or(u"") + u"," + q.info.pLocation.value_or(u"");
      e.pDescription = desc;
    }
    entries.push_back(std::move(e));
  }
  return hand_out_printers(std::move(entries), buffer, buffer_size, needed, returned);
}

// The order is injected failure, then a forced-handle rule, then the name check. A forced handle
// is returned without looking up the queue or adding anything to the handle map. A name with an
// embedded NUL is rejected like an unknown one.
bool FakeSpooler::open_printer(std::u16string_view name, PrinterHandle* handle) {
  std::lock_guard lock(mutex_);
  if (record("OpenPrinterW", fmt::format("name={}", text(name)))) {
    if (handle) *handle = 0;
    return false;
  }
  int n = counts_["OpenPrinterW"];
  for (const auto& r : open_handles_) {
    if (r.nth == 0 || r.nth == n) {
      *handle = static_cast<PrinterHandle>(*r.result);
      set_last_error(0);
      return true;
    }
  }
  if (name.find(u'\0') != std::u16string_view::npos || !find_queue(name)) {
    *handle = 0;
    set_last_error(kErrorInvalidPrinterName);
    return false;
  }
  // Handles start at 1 and are never reused, so the first open on a fresh spooler gets handle 1.
  PrinterHandle h = next_handle_++;
  handles_[h] = Handle{std::u16string(name), {}, false};
  *handle = h;
  set_last_error(0);
  return true;
}

// Checks run in this order: handle, then level, then whether the queue still exists. So an unknown
// handle reports kErrorInvalidHandle even when the level is also wrong.
bool FakeSpooler::get_printer(PrinterHandle handle, uint32_t level, PrinterInfo2* buffer, uint32_t buffer_size,
                              uint32_t* needed) {
  std::lock_guard lock(mutex_);
  if (record("GetPrinterW", fmt::format("handle={}, level={}, size={}", handle, level, buffer_size))) {
    if (needed) *needed = 0;
    return false;
  }
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  if (level != 2) {
    set_last_error(kErrorInvalidLevel);
    return false;
  }
  const FakeQueue* q = find_queue(it->second.queue);
  if (!q) {
    set_last_error(kErrorPrinterDeleted);
    return false;
  }
  return hand_out_printer(q->info, buffer, buffer_size, needed);
}

int32_t FakeSpooler::document_properties(PrinterHandle handle, std::u16string_view device_name, DevMode* out,
                                         const DevMode* in, uint32_t mode) {
  std::lock_guard lock(mutex_);
  Rule rule;
  std::string args = fmt::format("handle={}, device={}, mode={}", handle, text(device_name), mode);
  if (in) {
    args += fmt::format(", in.fields=0x{:X}, in.paper={}, in.width={}, in.length={}", in->dmFields, in->dmPaperSize,
                        in->dmPaperWidth, in->dmPaperLength);
  }
  if (record("DocumentPropertiesW", std::move(args), &rule)) return static_cast<int32_t>(rule.result.value_or(-1));
  auto it = handles_.find(handle);
  const FakeQueue* q = it == handles_.end() ? nullptr : find_queue(it->second.queue);
  if (!q) {
    set_last_error(kErrorInvalidHandle);
    return -1;
  }
  // Mode 0 is the size query: it returns kDevModeSize without touching out or in.
  if (mode == 0) {
    set_last_error(0);
    return kDevModeSize;
  }
  // Each of these gives -1 with kErrorInvalidParameter: a prompt request, a missing output buffer,
  // or kDmInBuffer set with no input.
  if ((mode & kDmInPrompt) || !(mode & kDmOutBuffer) || !out || ((mode & kDmInBuffer) && !in)) {
    set_last_error(kErrorInvalidParameter);
    return -1;
  }
  // The output always starts from the queue default and is merged with the input only under
  // kDmInBuffer. Without that flag, any DevMode passed in is ignored.
  DevMode result = default_devmode(q->caps, it->second.queue);
  if (mode & kDmInBuffer) result = merge_devmode(q->caps, result, *in);
  *out = std::move(result);
  set_last_error(0);
  return kIdOk;
}

// A handle holds at most one document, so a second start before EndDocPrinter fails with
// kErrorInvalidPrinterState. A null datatype passes as well as "RAW". Job ids count from 1 across
// all handles, and 0 means failure.
uint32_t FakeSpooler::start_doc_printer(PrinterHandle handle, uint32_t level, const DocInfo1& doc) {
  std::lock_guard lock(mutex_);
  if (record("StartDocPrinterW", fmt::format("handle={}, level={}, name={}, datatype={}", handle, level,
                                             text(doc.pDocName), text(doc.pDatatype)))) {
    return 0;
  }
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    set_last_error(kErrorInvalidHandle);
    return 0;
  }
  if (level != 1) {
    set_last_error(kErrorInvalidLevel);
    return 0;
  }
  if (it->second.doc) {
    set_last_error(kErrorInvalidPrinterState);
    return 0;
  }
  if (doc.pDatatype && *doc.pDatatype != u"RAW") {
    set_last_error(kErrorInvalidDatatype);
    return 0;
  }
  raw_docs_.push_back(FakeRawDocument{it->second.queue, doc.pDocName, doc.pDatatype, {}, false});
  it->second.doc = raw_docs_.size() - 1;
  set_last_error(0);
  return next_job_++;
}

FakeSpooler::Handle* FakeSpooler::document_handle(PrinterHandle handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    set_last_error(kErrorInvalidHandle);
    return nullptr;
  }
  if (!it->second.doc) {
    set_last_error(kErrorSplNoStartdoc);
    return nullptr;
  }
  return &it->second;
}

bool FakeSpooler::start_page_printer(PrinterHandle handle) {
  std::lock_guard lock(mutex_);
  if (record("StartPagePrinter", fmt::format("handle={}", handle))) return false;
  Handle* open = document_handle(handle);
  if (!open) return false;
  raw_docs_[*open->doc].pages.emplace_back();
  open->in_page = true;
  set_last_error(0);
  return true;
}

// written is zeroed first so that every failing path reports 0 bytes.
bool FakeSpooler::write_printer(PrinterHandle handle, std::span<const uint8_t> data, uint32_t* written) {
  std::lock_guard lock(mutex_);
  if (written) *written = 0;
  if (record("WritePrinter", fmt::format("handle={}, bytes={}", handle, data.size()))) return false;
  Handle* open = document_handle(handle);
  if (!open) return false;
  auto& doc = raw_docs_[*open->doc];
  if (doc.pages.empty()) doc.pages.emplace_back();  // the spooler takes data outside pages too
  size_t count = data.size();
  // Every short-write rule that matches this call's number caps the count, and the smallest cap
  // wins. For example, writing 5 bytes under short_write(3) stores and reports 3.
  int n = counts_["WritePrinter"];
  for (const auto& r : short_writes_) {
    if (r.nth == 0 || r.nth == n) count = std::min<size_t>(count, r.error);
  }
  doc.pages.back().insert(doc.pages.back().end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
  if (written) *written = static_cast<uint32_t>(count);
  set_last_error(0);
  return true;
}

// Only the handle is checked, so this succeeds even with no document or page open.
bool FakeSpooler::end_page_printer(PrinterHandle handle) {
  std::lock_guard lock(mutex_);
  if (record("EndPagePrinter", fmt::format("handle={}", handle))) return false;
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  it->second.in_page = false;
  set_last_error(0);
  return true;
}

// Clearing doc lets the same handle start another document. The stored document stays in
// raw_docs_, marked ended.
bool FakeSpooler::end_doc_printer(PrinterHandle handle) {
  std::lock_guard lock(mutex_);
  if (record("EndDocPrinter", fmt::format("handle={}", handle))) return false;
  Handle* open = document_handle(handle);
  if (!open) return false;
  raw_docs_[*open->doc].ended = true;
  open->doc.reset();
  open->in_page = false;
  set_last_error(0);
  return true;
}

// Closing does not end an open document; its FakeRawDocument keeps ended false.
bool FakeSpooler::close_printer(PrinterHandle handle) {
  std::lock_guard lock(mutex_);
  if (record("ClosePrinter", fmt::format("handle={}", handle))) return false;
  if (handles_.erase(handle) == 0) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  set_last_error(0);
  return true;
}

}  // namespace zembrit::platform
