/*
 * Calls AppState::tick from a QTimer every interval until the timer is destroyed; Impl keeps
 * QTimer out of the header.
 */
#include <QTimer>

#include "ui/state/app_state.h"

namespace zembrit::ui {

struct RefreshTimer::Impl {
  QTimer timer;
};

RefreshTimer::RefreshTimer(AppState& state, std::chrono::milliseconds interval)
    : impl_(std::make_unique<Impl>()) {
  impl_->timer.setInterval(static_cast<int>(interval.count()));
  // Captures the state by reference, so the AppState must outlive this timer.
  QObject::connect(&impl_->timer, &QTimer::timeout, [&state] { state.tick(); });
  impl_->timer.start();
}

RefreshTimer::~RefreshTimer() = default;

}  // namespace zembrit::ui
