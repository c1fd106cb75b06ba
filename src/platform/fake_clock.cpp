#include "platform/fake_clock.h"

namespace corvala {

MonotonicInstant FakeMonotonicClock::now() const {
  return MonotonicInstant(MonotonicInstant::duration(ticks_.load()));
}

void FakeMonotonicClock::advance(std::chrono::nanoseconds duration) {
  ticks_.fetch_add(std::chrono::duration_cast<MonotonicInstant::duration>(duration).count());
}

void FakeMonotonicClock::set(MonotonicInstant instant) { ticks_.store(instant.time_since_epoch().count()); }

std::uint64_t FakeWallClock::unix_millis() const { return millis_.load(); }
void FakeWallClock::set_unix_millis(std::uint64_t millis) { millis_.store(millis); }
void FakeWallClock::advance_millis(std::uint64_t millis) { millis_.fetch_add(millis); }

}  // namespace corvala
