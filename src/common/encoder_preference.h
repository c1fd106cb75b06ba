#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvala {

// The hardware HEVC encoder choice of a sharing run.
enum class EncoderPreference : std::uint8_t {
  Auto = 0,    // any hardware encoder, NVIDIA first
  Nvidia = 1,  // NVIDIA only
  Intel = 2,   // Intel only
};

inline constexpr int ENCODER_PREFERENCE_COUNT = 3;

// "auto", "nvidia" or "intel": the text of the command line and the settings file.
std::string_view encoder_preference_name(EncoderPreference preference);

// The label the window and the encoder status show.
std::string_view encoder_preference_label(EncoderPreference preference);

// Exactly one of the three names, else "编码器需要 auto / nvidia / intel".
std::expected<EncoderPreference, std::string> parse_encoder_preference(std::string_view text);

}  // namespace corvala
