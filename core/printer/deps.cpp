// The one place of the printer module that reads the engine context: the deps it hands to the
// shared printer services and the factory of the context's printer managers.

#include "printer/deps.h"

#include "context/context.h"
#include "printer/sharing.h"

namespace zembrit::printer {

SharingDeps sharing_deps(const AppContext& context) {
  return SharingDeps{
      .db = context.db,
      .services = context.shared_printers,
      .registrations = context.mdns_registrations,
      .quit = context.quit_token,
      .monitors = context.sharing_monitors,
  };
}

PrinterManagerFactory make_printer_manager_factory(MdnsResponderFactory responders) {
  return [responders = std::move(responders)](std::shared_ptr<AppContext> ctx) -> std::unique_ptr<PrinterManager> {
    // The context's handle is a unique_ptr; it forwards to a shared manager, which monitors keep.
    struct Handle final : PrinterManager {
      std::shared_ptr<AirPrinterManager> m;
      boost::asio::awaitable<void> set_printer_enabled(std::string n, bool e) override {
        return m->set_printer_enabled(std::move(n), e);
      }
      boost::asio::awaitable<Result<>> share_preset(PrintPreset p) override { return m->share_preset(std::move(p)); }
    };
    auto handle = std::make_unique<Handle>();
    handle->m = make_manager(sharing_deps(*ctx), responders);
    return handle;
  };
}

}  // namespace zembrit::printer
