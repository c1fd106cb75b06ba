#include <time.h>

#include "platform/clock.h"

namespace corvala {
namespace {

class SteadyClock : public MonotonicClock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};

class RealtimeClock : public WallClock {
 public:
  std::uint64_t unix_millis() const override {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  }
};

}  // namespace

std::shared_ptr<MonotonicClock> system_monotonic_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::shared_ptr<WallClock> system_wall_clock() {
  static const auto clock = std::make_shared<RealtimeClock>();
  return clock;
}

}  // namespace corvala
