#pragma once
// An in-memory spooler for tests: queues are configured by the test, every call is recorded in
// order, documents are kept with their data, and any call can be made to fail with a chosen
// Win32 code, or WritePrinter to write less. A FakeGdi (fake_gdi.h) over it draws on its
// queues and records into the same list. Calls may come from several threads; read the records
// once they are done.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/queue_settings.h"
#include "platform/spooler.h"

namespace zembrit::platform {

struct FakeQueue {
  // pName of the enumeration entry; an entry without a name is listed but cannot be opened.
  std::optional<std::u16string> name;
  std::optional<std::u16string> comment;
  uint32_t flags = 0;  // PrinterInfo1::Flags
  // GetPrinterW level 2; pPrinterName is filled with `name` when left empty.
  PrinterInfo2 info;
  QueueCapabilities caps;
  // GetDeviceCaps values that replace the ones computed from the page.
  std::map<int, int> device_caps;

  static FakeQueue named(std::u16string name);
};

// One recorded call: the Windows function name and its arguments as text, e.g.
// "StartDocPrinterW" with "handle=1, level=1, name=Job, datatype=RAW".
struct FakeCall {
  std::string function;
  std::string args;
  std::string str() const { return args.empty() ? function : function + "(" + args + ")"; }
};

struct FakeRawDocument {
  std::u16string printer;
  std::optional<std::u16string> name;
  std::optional<std::u16string> datatype;
  std::vector<std::vector<uint8_t>> pages;  // bytes written per page
  bool ended = false;                       // EndDocPrinter reached
  std::vector<uint8_t> data() const;        // all pages joined
};

class FakeSpooler : public Spooler {
 public:
  FakeSpooler() = default;

  // Set-up.
  void add_queue(FakeQueue queue);
  void remove_queue(std::u16string_view name);
  // The nth call (1-based, counted per function name, 0 = every call) of `function`
  // ("OpenPrinterW", "StartPage", ...) fails: it sets `error` as last error and returns its
  // failure value (false, 0, null, SP_ERROR, -1), or `result` when given (for calls with a
  // numeric result, e.g. StartDocW returning 0, DocumentPropertiesW returning 0).
  void fail(std::string_view function, uint32_t error, int nth = 1, std::optional<int64_t> result = {});
  // The nth WritePrinter (0 = every) succeeds but reports `bytes` written, storing only those.
  void short_write(uint32_t bytes, int nth = 1);
  // The nth OpenPrinterW (0 = every) succeeds with this handle value (0 or -1 to test checks).
  void open_returns_handle(PrinterHandle handle, int nth = 1);
  // CoInitializeEx's result for the next calls (default S_OK first, S_FALSE later per thread).
  void set_co_initialize_result(int32_t hresult) { co_result_ = hresult; }

  // What happened.
  const std::vector<FakeCall>& calls() const { return calls_; }
  std::vector<std::string> call_names() const;  // function names in order
  std::vector<std::string> call_strings() const;  // FakeCall::str() in order
  size_t count(std::string_view function) const;
  void clear_calls() { calls_.clear(); }
  const std::vector<FakeRawDocument>& raw_documents() const { return raw_docs_; }
  // Handles still open.
  size_t open_handles() const { return handles_.size(); }

  // Spooler.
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
  friend class FakeGdi;  // records into the same call list and reads the same queues

  struct Rule {
    int nth;
    uint32_t error;
    std::optional<int64_t> result;
  };
  struct Handle {
    std::u16string queue;
    std::optional<size_t> doc;  // index into raw_docs_ while a document is open
    bool in_page = false;
  };

  // A name argument as text for the call list.
  static std::string text(std::optional<std::u16string_view> s);
  // Records the call and applies a failure rule; true when the call must fail.
  bool record(std::string function, std::string args, Rule* rule = nullptr);
  const FakeQueue* find_queue(std::u16string_view name) const;
  // The open handle with a started document, or null with the last error set.
  Handle* document_handle(PrinterHandle handle);

  mutable std::recursive_mutex mutex_;  // calls may come from several threads
  std::vector<FakeQueue> queues_;
  std::vector<FakeCall> calls_;
  std::map<std::string, int, std::less<>> counts_;
  std::map<std::string, std::vector<Rule>, std::less<>> rules_;
  std::vector<Rule> short_writes_;  // error field holds the byte count
  std::vector<Rule> open_handles_;  // result holds the handle
  std::map<PrinterHandle, Handle> handles_;
  std::vector<FakeRawDocument> raw_docs_;
  PrinterHandle next_handle_ = 1;
  uint32_t next_job_ = 1;
  std::optional<int32_t> co_result_;
  bool co_initialized_ = false;
};

}  // namespace zembrit::platform
