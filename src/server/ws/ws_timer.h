#pragma once

// The session's waits: until an instant of the server's monotonic clock. The
// clock is read through MonotonicClock; this only adds the waiting.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace corvala {

class WsTimer {
 public:
  explicit WsTimer(std::shared_ptr<MonotonicClock> clock);
  WsTimer(const WsTimer&) = delete;
  WsTimer& operator=(const WsTimer&) = delete;

  MonotonicInstant now() const { return clock_->now(); }

  // Completes once the clock reads `deadline` or later. Throws on cancellation
  // (operation_aborted).
  boost::asio::awaitable<void> wait_until(MonotonicInstant deadline);

  // For a clock that a test moves by hand: every wait reads the clock again.
  // Thread-safe. A clock that runs by itself never needs it.
  void clock_moved();

 private:
  struct Waiter;

  std::shared_ptr<MonotonicClock> clock_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace corvala
