#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvala {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The monotonic clock behind every throttle, time-out, rate window and pacing rule.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicInstant now() const = 0;
};

// The precise wall clock, read only for Unix-millisecond time stamps.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Milliseconds since 1970-01-01 UTC; 0 for any time before that.
  virtual std::uint64_t unix_millis() const = 0;
};

std::shared_ptr<MonotonicClock> system_monotonic_clock();
std::shared_ptr<WallClock> system_wall_clock();

}  // namespace corvala
