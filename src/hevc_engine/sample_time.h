#pragma once

// Sample times of the encoder's input and output: frame slot k is stamped
// k times the frame duration, in 100 ns units.

#include <algorithm>
#include <cstdint>

namespace corvala {

inline constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;

// One frame slot in 100 ns units: input k is stamped k times this.
inline std::uint64_t frame_ticks(std::uint32_t fps) {
  return static_cast<std::uint32_t>(TICKS_PER_SECOND) / std::max<std::uint32_t>(fps, 1);
}

// The slot of an output time. An encoder may carry times in a time base of its
// own (90 kHz, say) and give back k * duration rounded to that base, a little
// below or above it: the nearest slot is the input's, a truncating division
// would name the slot before it.
inline std::uint64_t slot_of(std::int64_t time, std::uint64_t duration) {
  return (static_cast<std::uint64_t>(time) + duration / 2) / duration;
}

}  // namespace corvala
