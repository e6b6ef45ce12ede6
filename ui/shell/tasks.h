#pragma once
// AppState's background tasks: work the UI starts on the UI runtime, kept alive for the life of
// the state (releasing a handle would cancel its task).

#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "shell/runtime.h"
#include "ui/state/app_state.h"

namespace zembrit::ui {

// Starts `task` on the UI runtime and appends its handle to AppState's background tasks.
inline void spawn_background_task(AppState& state, boost::asio::awaitable<void> task) {
  state.background_tasks.push_back(ui_runtime().spawn(std::move(task)));
  log::debug("Zembrit::app_state", "🚀 [TASK MANAGER] Spawned background task, total tasks: {}",
             state.background_tasks.size());
}

// The engine event bridge, the 15-second backup refresh, one printer reload and the keep-alive
// (shell/app.cpp).
void start_background_tasks(AppState& state);

}  // namespace zembrit::ui
