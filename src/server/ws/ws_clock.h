#pragma once

// The session's view of time: the monotonic instant and waits until an instant.
// Tests drive a ManualWsClock so that windows, leases and time-outs of many
// seconds run without sleeping.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace corvala {

class WsClock {
 public:
  virtual ~WsClock() = default;
  virtual MonotonicInstant now() const = 0;
  // Completes once `deadline` has come. Throws on cancellation (operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(MonotonicInstant deadline) = 0;
};

// Steady clock and asio timers.
std::shared_ptr<WsClock> steady_ws_clock();

// A clock that only the test moves; waits finish when the test advances past
// their deadline. Thread-safe.
class ManualWsClock : public WsClock {
 public:
  MonotonicInstant now() const override;
  boost::asio::awaitable<void> sleep_until(MonotonicInstant deadline) override;
  void advance(std::chrono::nanoseconds duration);

 private:
  struct Waiter;
  void wake_all();

  mutable std::mutex mutex_;
  MonotonicInstant now_{std::chrono::hours(1000)};
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace corvala
