#pragma once

// The encoder service on an encoder transform platform: starts each encoder
// on a detached "mf-hevc-encoder" thread and runs the hardware pre-check on a
// thread of its own.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/encoder_preference.h"
#include "hevc_engine/encoder_runtime.h"
#include "hevc_engine/hevc_encoder.h"

namespace corvala {

inline constexpr std::string_view PRECHECK_THREAD_FAILED = "硬件预检线程异常";

// A trial set-up at 1280 × 720, 10 fps, 800 kbit/s: the description or the error.
std::expected<std::string, std::string> probe_hardware_encoder(const EncoderRuntime& runtime,
                                                               EncoderPreference preference);

std::shared_ptr<HevcEncoderService> new_transform_encoder_service(EncoderRuntime runtime);

}  // namespace corvala
