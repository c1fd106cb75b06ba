#pragma once

// Clocks that only the test moves. Both are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace corvala {

class FakeMonotonicClock : public MonotonicClock {
 public:
  // Starts at START, far enough from the clock's epoch that tests may step back.
  static constexpr MonotonicInstant START = MonotonicInstant(std::chrono::hours(1000));

  MonotonicInstant now() const override;
  void advance(std::chrono::nanoseconds duration);
  void set(MonotonicInstant instant);

 private:
  std::atomic<std::int64_t> ticks_{START.time_since_epoch().count()};
};

class FakeWallClock : public WallClock {
 public:
  static constexpr std::uint64_t START_UNIX_MILLIS = 1'700'000'000'000;  // 2023-11-14

  std::uint64_t unix_millis() const override;
  void set_unix_millis(std::uint64_t millis);
  void advance_millis(std::uint64_t millis);

 private:
  std::atomic<std::uint64_t> millis_{START_UNIX_MILLIS};
};

}  // namespace corvala
