#pragma once

// Everything an encoder needs from outside (the transform platform, clocks,
// the idle sleep, the standard-error sink, the bit-rate setting), injected so
// that tests drive it deterministically.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/encoder_transform.h"

namespace corvala {

struct EncoderRuntime {
  std::shared_ptr<EncoderTransformPlatform> platform;
  std::shared_ptr<MonotonicClock> clock;
  std::shared_ptr<WallClock> wall_clock;
  // The idle pass's 1 ms pause (and the drain's retry pause).
  std::function<void()> sleep_1ms;
  // One diagnostic line (with its line break) to standard error.
  std::function<void(std::string_view)> diagnostic_line;
  // The value of PEBBLETON_HEVC_BITRATE_PERCENT, read at every encoder start.
  std::function<std::optional<std::string>()> bitrate_percent;
};

// Real clocks, a real 1 ms sleep, standard error and the process environment.
EncoderRuntime system_encoder_runtime(std::shared_ptr<EncoderTransformPlatform> platform);

}  // namespace corvala
