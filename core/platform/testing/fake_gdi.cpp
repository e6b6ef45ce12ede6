/*
 * Fakes the GDI printing calls over FakeSpooler's queues, so tests can drive a device context and
 * inspect what was drawn. Each call locks the spooler's mutex and passes the call name and its
 * formatted arguments to spooler_.record. When record returns true, the call returns the rule's
 * result, or a failure default, without changing state. Otherwise the device contexts live in
 * dcs_, each holding its queue name, its current settings, the index of its open document in docs_
 * and an in-page flag. The calls run in the order create, StartDocW, StartPage, StretchDIBits,
 * EndPage, EndDoc, DeleteDC, and each step checks the state the previous one left.
 */
#include "platform/testing/fake_gdi.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/wide_string.h"
#include "platform/win32_error.h"

namespace zembrit::platform {

// Runs with the spooler mutex already held by create_dc or create_dc_a. The device name picks the
// queue, and the driver name is used only when device is null: driver "x" with device "Office"
// looks up "Office". A null or unknown name fails with kErrorInvalidPrinterName and DC 0.
DeviceContext FakeGdi::create(std::optional<std::u16string> driver, std::optional<std::u16string> device,
                                  const DevMode* init, std::string function, std::string args) {
  if (spooler_.record(std::move(function), std::move(args))) return 0;
  std::optional<std::u16string> queue_name = device ? device : driver;
  const FakeQueue* q = queue_name ? spooler_.find_queue(*queue_name) : nullptr;
  if (!q) {
    set_last_error(kErrorInvalidPrinterName);
    return 0;
  }
  // The DC starts from the queue's default settings, with init merged over them within the queue's
  // capabilities.
  DevMode settings = default_devmode(q->caps, *queue_name);
  if (init) settings = merge_devmode(q->caps, settings, *init);
  DeviceContext dc = next_dc_++;
  // A new DC has no open document and is not inside a page.
  dcs_[dc] = Dc{*queue_name, settings, {}, false};
  set_last_error(0);
  return dc;
}

DeviceContext FakeGdi::create_dc(std::optional<std::u16string_view> driver,
                                     std::optional<std::u16string_view> device,
                                     std::optional<std::u16string_view> output, const DevMode* init) {
  std::lock_guard lock(spooler_.mutex_);
  std::string args = fmt::format("driver={}, device={}, output={}, init={}", FakeSpooler::text(driver), FakeSpooler::text(device),
                                 FakeSpooler::text(output), init ? "set" : "null");
  // Copies each view so create owns the strings, and a null view stays null instead of becoming
  // empty.
  auto own = [](std::optional<std::u16string_view> s) -> std::optional<std::u16string> {
    if (!s) return std::nullopt;
    return std::u16string(*s);
  };
  return create(own(driver), own(device), init, "CreateDCW", std::move(args));
}

DeviceContext FakeGdi::create_dc_a(std::optional<std::string_view> driver, std::optional<std::string_view> device,
                                       std::optional<std::string_view> output, const DevMode* init) {
  std::lock_guard lock(spooler_.mutex_);
  // Narrow arguments appear in the record as given, with "null" for a missing one.
  auto show = [](std::optional<std::string_view> s) { return s ? std::string(*s) : std::string("null"); };
  std::string args = fmt::format("driver={}, device={}, output={}, init={}", show(driver), show(device),
                                 show(output), init ? "set" : "null");
  auto wide = [](std::optional<std::string_view> s) -> std::optional<std::u16string> {
    if (!s) return std::nullopt;
    // Converted to UTF-16 so the queue lookup works as it does for the wide entry point.
    return to_utf16(*s);
  };
  return create(wide(driver), wide(device), init, "CreateDCA", std::move(args));
}

DeviceContext FakeGdi::reset_dc(DeviceContext dc, const DevMode& devmode) {
  std::lock_guard lock(spooler_.mutex_);
  if (spooler_.record("ResetDCW", fmt::format("dc={}, fields=0x{:X}, paper={}, width={}, length={}, copies={}, "
                                     "quality={}, color={}, duplex={}",
                                     dc, devmode.dmFields, devmode.dmPaperSize, devmode.dmPaperWidth,
                                     devmode.dmPaperLength, devmode.dmCopies, devmode.dmPrintQuality,
                                     devmode.dmColor, devmode.dmDuplex))) {
    return 0;
  }
  auto it = dcs_.find(dc);
  // The queue is looked up again by name, so a DC whose queue no longer exists fails like an
  // unknown handle.
  const FakeQueue* q = it == dcs_.end() ? nullptr : spooler_.find_queue(it->second.queue);
  if (!q) {
    set_last_error(kErrorInvalidHandle);
    return 0;
  }
  // Only a DEVMODE whose dmSize is exactly kDevModeSize is accepted.
  if (devmode.dmSize != kDevModeSize) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  // Merged over the DC's current settings rather than the defaults, so successive resets
  // accumulate.
  it->second.settings = merge_devmode(q->caps, it->second.settings, devmode);
  set_last_error(0);
  return dc;
}

int FakeGdi::get_device_caps(DeviceContext dc, int index) {
  std::lock_guard lock(spooler_.mutex_);
  FakeSpooler::Rule rule;
  if (spooler_.record("GetDeviceCaps", fmt::format("dc={}, index={}", dc, index), &rule)) {
    return static_cast<int>(rule.result.value_or(0));
  }
  auto it = dcs_.find(dc);
  const FakeQueue* q = it == dcs_.end() ? nullptr : spooler_.find_queue(it->second.queue);
  if (!q) {
    set_last_error(kErrorInvalidHandle);
    return 0;
  }
  set_last_error(0);
  // A per-queue override for this index wins; otherwise the value comes from the page setup built
  // from the queue's capabilities and the DC's settings.
  if (auto o = q->device_caps.find(index); o != q->device_caps.end()) return o->second;
  return page_setup(q->caps, it->second.settings).device_caps(index);
}

int FakeGdi::device_capabilities(DeviceContext dc, uint16_t capability) {
  std::lock_guard lock(spooler_.mutex_);
  FakeSpooler::Rule rule;
  if (spooler_.record("DeviceCapabilitiesW", fmt::format("dc={}, capability={}", dc, capability), &rule)) {
    return static_cast<int>(rule.result.value_or(-1));
  }
  auto it = dcs_.find(dc);
  const FakeQueue* q = it == dcs_.end() ? nullptr : spooler_.find_queue(it->second.queue);
  if (!q) {
    set_last_error(kErrorInvalidHandle);
    return -1;
  }
  set_last_error(0);
  // At least 1 even when the queue's max_copies is 0 or below, so max_copies 0 gives 1; any
  // capability other than copies and collate gives -1.
  if (capability == kDcCopies) return std::max(1, q->caps.max_copies);
  if (capability == kDcCollate) return q->caps.collate ? 1 : 0;
  return -1;
}

int FakeGdi::start_doc(DeviceContext dc, const DocInfo& doc) {
  std::lock_guard lock(spooler_.mutex_);
  FakeSpooler::Rule rule;
  if (spooler_.record("StartDocW", fmt::format("dc={}, name={}", dc, FakeSpooler::text(doc.lpszDocName)), &rule)) {
    return static_cast<int>(rule.result.value_or(kSpError));
  }
  auto it = dcs_.find(dc);
  if (it == dcs_.end()) {
    set_last_error(kErrorInvalidHandle);
    return kSpError;
  }
  // A DC holds only one open document at a time.
  if (it->second.doc) {
    set_last_error(kErrorInvalidPrinterState);
    return kSpError;
  }
  docs_.push_back(FakeGdiDocument{it->second.queue, doc.lpszDocName, it->second.settings, {}, false});
  // An index is stored rather than a pointer, because later push_back calls can move the vector's
  // elements.
  it->second.doc = docs_.size() - 1;
  set_last_error(0);
  // The job number comes from the spooler's own counter, so GDI and spooler jobs share one
  // sequence.
  return static_cast<int>(spooler_.next_job_++);
}

int FakeGdi::start_page(DeviceContext dc) {
  std::lock_guard lock(spooler_.mutex_);
  FakeSpooler::Rule rule;
  if (spooler_.record("StartPage", fmt::format("dc={}", dc), &rule)) return static_cast<int>(rule.result.value_or(kSpError));
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || !it->second.doc) {
    set_last_error(it == dcs_.end() ? kErrorInvalidHandle : kErrorSplNoStartdoc);
    return kSpError;
  }
  // Each call appends an empty page that the following draws fill.
  docs_[*it->second.doc].pages.emplace_back();
  it->second.in_page = true;
  set_last_error(0);
  return 1;
}

int FakeGdi::stretch_dib_bits(DeviceContext dc, int x_dest, int y_dest, int dest_width, int dest_height,
                                  int x_src, int y_src, int src_width, int src_height, std::span<const uint8_t> bits,
                                  const BitmapInfo& info, uint32_t usage, uint32_t rop) {
  std::lock_guard lock(spooler_.mutex_);
  FakeSpooler::Rule rule;
  if (spooler_.record("StretchDIBits",
             fmt::format("dc={}, dest=({}, {}, {}x{}), src=({}, {}, {}x{}), bitmap={}x{}x{}, bytes={}", dc, x_dest,
                         y_dest, dest_width, dest_height, x_src, y_src, src_width, src_height, info.bmiHeader.biWidth,
                         info.bmiHeader.biHeight, info.bmiHeader.biBitCount, bits.size()),
             &rule)) {
    return static_cast<int>(rule.result.value_or(0));
  }
  auto it = dcs_.find(dc);
  // Drawing needs an open page, and in_page is set only after a document is open, so doc is set
  // here.
  if (it == dcs_.end() || !it->second.in_page) {
    set_last_error(it == dcs_.end() ? kErrorInvalidHandle : kErrorInvalidParameter);
    return 0;
  }
  // The bitmap bytes are copied, so the caller's span need not outlive the call.
  docs_[*it->second.doc].pages.back().push_back(FakeDraw{x_dest, y_dest, dest_width, dest_height, x_src, y_src,
                                                             src_width, src_height, info,
                                                             std::vector<uint8_t>(bits.begin(), bits.end()), usage,
                                                             rop});
  set_last_error(0);
  // The source height is reported as the number of scan lines drawn.
  return src_height;
}

int FakeGdi::end_page(DeviceContext dc) {
  std::lock_guard lock(spooler_.mutex_);
  FakeSpooler::Rule rule;
  if (spooler_.record("EndPage", fmt::format("dc={}", dc), &rule)) return static_cast<int>(rule.result.value_or(kSpError));
  auto it = dcs_.find(dc);
  // Outside a page this fails with kErrorSplNoStartdoc even when a document is open.
  if (it == dcs_.end() || !it->second.in_page) {
    set_last_error(it == dcs_.end() ? kErrorInvalidHandle : kErrorSplNoStartdoc);
    return kSpError;
  }
  it->second.in_page = false;
  set_last_error(0);
  return 1;
}

int FakeGdi::end_doc(DeviceContext dc) {
  std::lock_guard lock(spooler_.mutex_);
  FakeSpooler::Rule rule;
  if (spooler_.record("EndDoc", fmt::format("dc={}", dc), &rule)) return static_cast<int>(rule.result.value_or(kSpError));
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || !it->second.doc) {
    set_last_error(it == dcs_.end() ? kErrorInvalidHandle : kErrorSplNoStartdoc);
    return kSpError;
  }
  // The document stays in docs_ for inspection, marked ended, and the DC can start another one.
  docs_[*it->second.doc].ended = true;
  it->second.doc.reset();
  it->second.in_page = false;
  set_last_error(0);
  return 1;
}

bool FakeGdi::delete_dc(DeviceContext dc) {
  std::lock_guard lock(spooler_.mutex_);
  if (spooler_.record("DeleteDC", fmt::format("dc={}", dc))) return false;
  // Deleting a DC leaves any document it had open in docs_ with ended still false.
  if (dcs_.erase(dc) == 0) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  set_last_error(0);
  return true;
}

}  // namespace zembrit::platform
