/*
 * Declares the CUPS-backed Spooler. Its only state is a mutex-guarded map from handle numbers to
 * shared per-handle Open records, plus the next number to issue; every call on a handle goes
 * through find, and close_printer removes the entry.
 */
#pragma once
// The spooler on CUPS: queues from cupsGetDests2, a RAW document as one CUPS job with one
// document of format application/vnd.cups-raw, settings from the queue's IPP attributes.

#include <map>
#include <memory>
#include <mutex>

#include "platform/spooler.h"

namespace zembrit::platform {

class CupsSpooler : public Spooler {
 public:
  CupsSpooler();
  ~CupsSpooler() override;

  int32_t co_initialize_ex(uint32_t coinit) override;
  bool enum_printers(uint32_t flags, std::optional<std::u16string_view> name, uint32_t level,
                     std::vector<PrinterInfo1>* buffer, uint32_t buffer_size, uint32_t* needed,
                     uint32_t* returned) override;
  bool open_printer(std::u16string_view name, PrinterHandle* handle) override;
  bool get_printer(PrinterHandle handle, uint32_t level, PrinterInfo2* buffer, uint32_t buffer_size,
                   uint32_t* needed) override;
  int32_t document_properties(PrinterHandle handle, std::u16string_view device_name, DevMode* out,
                              const DevMode* in, uint32_t mode) override;
  uint32_t start_doc_printer(PrinterHandle handle, uint32_t level, const DocInfo1& doc) override;
  bool start_page_printer(PrinterHandle handle) override;
  bool write_printer(PrinterHandle handle, std::span<const uint8_t> data, uint32_t* written) override;
  bool end_page_printer(PrinterHandle handle) override;
  bool end_doc_printer(PrinterHandle handle) override;
  bool close_printer(PrinterHandle handle) override;

 private:
  // Per-handle state, defined in the source file.
  struct Open;
  std::shared_ptr<Open> find(PrinterHandle handle);

  // Guards open_ and next_. It is held only while looking up, adding or removing entries, never
  // during CUPS calls.
  std::mutex mutex_;
  std::map<PrinterHandle, std::shared_ptr<Open>> open_;
  // Starts at 1 so that 0 stays the failure value.
  PrinterHandle next_ = 1;
};

}  // namespace zembrit::platform
