/*
 * Builds the window's deps from an AppContext. Texts and folders are copied as they stand, handles
 * to context members come from context_handle, and the sharing switches wrap one PrinterSharing in
 * two lambdas.
 */
#include "ui/state/window_deps.h"

#include "context/context.h"
#include "context/printer_sharing.h"

namespace zembrit::ui {

SharingCalls sharing_calls(std::shared_ptr<PrinterSharing> sharing) {
  return SharingCalls{
      .set_printer_sharing =
          [sharing](std::int64_t printer_id, std::string printer_name, bool enabled) {
            // The name is moved into the call, since the lambda takes it by value.
            return sharing->set_printer_sharing(printer_id, std::move(printer_name), enabled);
          },
      .set_preset_sharing = [sharing](std::int64_t preset_id,
                                      bool shared) { return sharing->set_preset_sharing(preset_id, shared); },
  };
}

WindowDeps window_deps(const std::shared_ptr<AppContext>& context) {
  return WindowDeps{
      .endpoint = context->endpoint,
      .preference_dir = context->preference_dir,
      .blobs_dir = context->blobs_dir,
      .db = context->db,
      .printers = context_handle(context, &AppContext::printers),
      .job_handling = context_handle(context, &AppContext::job_handling_mode_lock),
      .events = context->events(),
      .event_source = context_handle(context, &AppContext::event_sender),
      .jobs = context->job_sender,
      .sign_in = app_state::sign_in_deps(context),
      .quit = context->quit_token,
      .sharing = sharing_calls(context_handle(context, &AppContext::printer_sharing)),
  };
}

}  // namespace zembrit::ui
