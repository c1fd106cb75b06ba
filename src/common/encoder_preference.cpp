#include "common/encoder_preference.h"

namespace corvala {

std::string_view encoder_preference_name(EncoderPreference preference) {
  switch (preference) {
    case EncoderPreference::Nvidia: return "nvidia";
    case EncoderPreference::Intel: return "intel";
    case EncoderPreference::Auto: break;
  }
  return "auto";
}

std::string_view encoder_preference_label(EncoderPreference preference) {
  switch (preference) {
    case EncoderPreference::Nvidia: return "仅 NVIDIA 独立显卡";
    case EncoderPreference::Intel: return "仅 Intel 集成显卡";
    case EncoderPreference::Auto: break;
  }
  return "自动 · NVIDIA 优先";
}

std::expected<EncoderPreference, std::string> parse_encoder_preference(std::string_view text) {
  if (text == "auto") return EncoderPreference::Auto;
  if (text == "nvidia") return EncoderPreference::Nvidia;
  if (text == "intel") return EncoderPreference::Intel;
  return std::unexpected(std::string("编码器需要 auto / nvidia / intel"));
}

}  // namespace corvala
