#pragma once

// Choosing and configuring a hardware encoder transform: the bit rate, the
// candidates by name and preference, the output and input types, and the
// trial of each candidate until one can encode NV12 frames asynchronously
// with low latency.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoder_preference.h"
#include "hevc_engine/hevc_engine.h"
#include "platform/encoder_transform.h"

namespace corvala {

struct EncoderCandidate {
  std::string name;
  std::uint8_t priority = 2;
  std::shared_ptr<TransformActivation> activation;
};

// PEBBLETON_HEVC_BITRATE_PERCENT: digits with an optional "+", clamped to
// 25..100 percent of 2 Mbit/s and at least 800 kbit/s; 2 Mbit/s otherwise.
std::uint32_t hevc_bitrate(const std::optional<std::string>& percent);

// Appends the activations whose friendly names pass the name rules.
void collect_encoder_candidates(const ActivationList& activations, EncoderPreference preference,
                                std::vector<EncoderCandidate>& candidates);

std::expected<void, std::string> configure_hevc_output_type(MediaType& type, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps,
                                                            std::uint32_t bitrate);

// Tries the candidates in order; the first that passes its trial becomes the
// engine, and `line` gets the "hevc: 硬件编码器 ..." line.
std::expected<HevcEngine, std::string> create_hevc_mft(EncoderTransformPlatform& platform, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t fps,
                                                       std::uint32_t bitrate, EncoderPreference preference,
                                                       const std::function<void(std::string_view)>& line);

}  // namespace corvala
