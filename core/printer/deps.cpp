// The one place of the printer module that reads the engine context: the deps it hands to the
// shared printer services and the context-taking forms of the module's entry points.

#include "printer/deps.h"

#include "context/context.h"
#include "printer/poll.h"
#include "printer/sharing.h"
#include "printer/windows_printers.h"

namespace zembrit::printer {

SharingDeps sharing_deps(const AppContext& context) {
  return SharingDeps{
      .db = context.db,
      .services = context.shared_printers,
      .registrations = context.mdns_registrations,
      .quit = context.quit_token,
  };
}

std::shared_ptr<AirPrinterManager> make_manager(const std::shared_ptr<AppContext>& ctx,
                                                MdnsResponderFactory responders) {
  return make_manager(sharing_deps(*ctx), std::move(responders));
}

bool wait_for_monitors(const AppContext& ctx, std::chrono::milliseconds limit) {
  return wait_for_monitors(sharing_deps(ctx), limit);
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

Result<> refill_windows_printers(AppContext& ctx, platform::Spooler& spooler) {
  return refill_windows_printers(ctx.printers, spooler);
}

boost::asio::awaitable<Result<>> update_windows_printers(std::shared_ptr<AppContext> ctx) {
  auto op = update_windows_printers(context_handle(ctx, &AppContext::printers));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> poll_windows_printers(std::shared_ptr<AppContext> ctx, bool oneshot,
                                                   PollOptions options) {
  auto op = poll_windows_printers(context_handle(ctx, &AppContext::printers), oneshot, std::move(options));
  co_await std::move(op);
}

}  // namespace zembrit::printer
