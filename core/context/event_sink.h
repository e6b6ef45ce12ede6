#pragma once
// The sending end of the engine's event broadcast, as the parts that announce events hold it.

#include "async/broadcast.h"
#include "types/fwd.h"

namespace zembrit {

class EventSink {
 public:
  explicit EventSink(async::BroadcastSender<AppEvent> sender);
  // Out of line: AppEvent is complete only where events are built.
  EventSink(const EventSink&);
  EventSink(EventSink&&) noexcept;
  EventSink& operator=(const EventSink&);
  EventSink& operator=(EventSink&&) noexcept;
  ~EventSink();

  // Never waits; with no receiver left it logs "Failed to send app event: channel closed".
  void send(AppEvent event) const;

 private:
  async::BroadcastSender<AppEvent> sender_;
};

}  // namespace zembrit
