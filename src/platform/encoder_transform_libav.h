#pragma once

// What the libavcodec encoder transform opens each encoder with, for the tests
// that hold these options against the installed libavcodec.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

struct LibavOption {
  std::string name;
  std::string value;
  bool operator==(const LibavOption&) const = default;
};

// The private options the encoder named `encoder` ("hevc_nvenc", "hevc_vaapi",
// "hevc_qsv", "libx265") is opened with, in order, for a stream with a BT.709
// colour description; empty for an encoder this layer does not use.
std::vector<LibavOption> libav_encoder_options(std::string_view encoder, std::uint32_t key_interval);

// Those of them that the installed libavcodec's encoder refuses ("name=value"):
// an option it does not know would be dropped without a word at open time.
std::expected<std::vector<std::string>, std::string> libav_refused_encoder_options(std::string_view encoder,
                                                                                   std::uint32_t key_interval);

}  // namespace corvala
