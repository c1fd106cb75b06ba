#pragma once

// Stage times and waits in the encoder's diagnostics, in milliseconds.

#include <chrono>

#include "platform/clock.h"

namespace corvala {

// The milliseconds from `from` to `to`; 0 when `to` is earlier (instants read
// on different threads may cross).
inline double millis_between(MonotonicInstant from, MonotonicInstant to) {
  if (to < from) return 0.0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace corvala
