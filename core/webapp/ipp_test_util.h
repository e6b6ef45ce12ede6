#pragma once
// Fixtures of the IPP server's tests: a stored printer, a shared printer service over it in the
// map of shared printers, and a request with the operation attributes every IPP request carries.

#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/mutex.h"
#include "database/database.h"
#include "ipp/message.h"
#include "types/print_job.h"
#include "types/printer.h"
#include "types/services.h"
#include "webapp/deps.h"

namespace zembrit::webapp::testing {

// A request for `printer_uri` with attributes-charset, attributes-natural-language, printer-uri.
inline ipp::Message ipp_request(std::uint16_t operation, std::int32_t request_id,
                                const std::string& printer_uri = "ipp://localhost:8631/printers/Office") {
  ipp::Message m = ipp::Message::request(operation, request_id);
  m.add_group(ipp::group_tag::operation)
      .set("attributes-charset", ipp::Value::charset("utf-8"))
      .set("attributes-natural-language", ipp::Value::natural_language("en"))
      .set("printer-uri", ipp::Value::uri(printer_uri));
  return m;
}

// An idle printer saved in the database, with its id.
inline Printer saved_printer(const database::Database& db, const std::string& name, const std::string& uri) {
  Printer printer;
  printer.name = name;
  printer.state = "idle";
  printer.uri = uri;
  auto saved = database::save_printer(db, printer);
  EXPECT_TRUE(saved) << saved.error().message;
  return saved.value_or(printer);
}

// A job stored as the HTTP API would store it, with that status and error text.
inline PrintJob stored_job(const database::Database& db, const std::string& name, const std::string& printer,
                           const std::string& status, std::optional<std::string> error = {}) {
  PrintJob job;
  job.name = name;
  job.printer_name = printer;
  job.status = status;
  job.error = std::move(error);
  job.document.path = "x.pdf";
  job.via = "api";
  EXPECT_TRUE(database::save_print_job(db, job));
  return job;
}

// The enabled cell of a test service; nothing waits on it.
class SwitchCell final : public ServiceEnabledCell {
 public:
  explicit SwitchCell(bool on) : on_(on) {}
  bool value() const override { return on_; }
  void store_and_wake(bool enabled) override { on_ = enabled; }

 private:
  std::atomic<bool> on_;
};

// A shared printer service as the sharing makes one, its sharing switched on.
inline AirPrinterService shared_service(const std::string& name, std::optional<Printer> printer = {},
                                        std::optional<PrintPreset> preset = {}) {
  AirPrinterService service;
  service.enabled = std::make_shared<SwitchCell>(true);
  service.name = name;
  service.path = "/printers/" + name;
  service.uuid = "urn:uuid:2f0b7a4e-5c1d-4e8a-9b3f-6a7c8d9e0f11";
  service.host_name = "desk";
  service.printer = std::move(printer);
  service.preset = std::move(preset);
  return service;
}

// Puts the service into the map under its name, replacing one of that name.
inline void share(const SharedPrinters& shared_printers, AirPrinterService service) {
  auto map = shared_printers->try_lock();
  ASSERT_TRUE(map);
  std::string name = service.name;
  (*map)->insert_or_assign(std::move(name), std::move(service));
}

}  // namespace zembrit::webapp::testing
