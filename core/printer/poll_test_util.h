#pragma once
// Running the printer poll over a printer registry on its own thread with a hand-moved clock.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.h"
#include "async/cancellation_token.h"
#include "async/spawn.h"
#include "printer/poll.h"
#include "tests/support/eventually.h"

namespace zembrit::printer::test {

// The clock's monotonic time at the start of each enumeration (its size query) of a spooler.
template <class Base>
class TimedSpooler : public Base {
 public:
  explicit TimedSpooler(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  bool enum_printers(uint32_t flags, std::optional<std::u16string_view> name, uint32_t level,
                     std::vector<platform::PrinterInfo1>* buffer, uint32_t buffer_size, uint32_t* needed,
                     uint32_t* returned) override {
    if (!buffer) {
      std::lock_guard lock(mutex_);
      starts_.push_back(clock_->steady_now());
    }
    return Base::enum_printers(flags, name, level, buffer, buffer_size, needed, returned);
  }
  // Seconds between consecutive enumerations.
  std::vector<long> pauses() const {
    std::lock_guard lock(mutex_);
    std::vector<long> out;
    for (size_t i = 1; i < starts_.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(starts_[i] - starts_[i - 1]).count());
    return out;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

class PollThread {
 public:
  PollThread(std::shared_ptr<PrinterRegistry> registry, platform::Spooler& spooler, std::shared_ptr<ManualClock> clock)
      : clock_(std::move(clock)) {
    PollOptions options;
    options.spooler = &spooler;
    options.clock = clock_;
    auto task = [](std::shared_ptr<PrinterRegistry> registry, PollOptions options,
                   async::CancellationToken stop) -> boost::asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (poll_windows_printers(std::move(registry), false, options) || stop.cancelled());
    };
    done_ = async::spawn(io_, task(std::move(registry), options, stop_), boost::asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops the poll through cancellation, so its wait on the clock is withdrawn.
  ~PollThread() {
    stop_.cancel();
    done_.wait_for(std::chrono::seconds(10));
    io_.stop();
    thread_.join();
    (void)async::wait_blocking_calls(io_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  // Moves the clock on a second at a time until `done` holds; after each second it waits until
  // `done` holds or the poll waits on the clock again (its round for that second is over). The
  // number of seconds it took, or 0 when `max_seconds` were not enough.
  int advance_until(const std::function<bool()>& done, int max_seconds = 60) {
    for (int s = 1; s <= max_seconds; ++s) {
      clock_->advance(std::chrono::seconds(1));
      zembrit::testing::eventually([&] { return done() || clock_->pending_timers() > 0; });
      if (done()) return s;
    }
    return 0;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  async::CancellationToken stop_;
  boost::asio::io_context io_;
  std::future<void> done_;
  std::thread thread_;
};

}  // namespace zembrit::printer::test
