#pragma once

// HEVC access units (Annex-B) into fragmented MP4: one video track, one sample
// per fragment, the configuration record and initialisation segment built once
// per encoder, a new media epoch (decode time 0, fragment 1) after every reset,
// each fragment wrapped in a VideoPacket; an epoch's first packet carries the
// diagnostics of the reset that opened it (reset_book.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "hevc_engine/reset_book.h"

namespace corvala {

using Bytes = std::vector<std::uint8_t>;

// Muxing state of one encoder, owned by its thread.
struct MuxState {
  std::optional<Bytes> hvcc;
  std::optional<Bytes> init_segment;
  bool waiting_for_keyframe = true;
  std::uint64_t epoch_base_index = 0;
  std::uint32_t fragment_sequence = 1;
  std::uint64_t start_wall_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  ResetBook resets;
  // Where the "CORVALA_MEDIA_RESET {}" line goes (standard error when unset).
  std::function<void(std::string_view line)> diagnostic_line;
};

inline constexpr std::string_view PARAMETER_SETS_TOO_SHORT = "HEVC 参数集过短";
inline constexpr std::string_view PARAMETER_SET_TOO_LONG = "HEVC 参数集过长";
inline constexpr std::string_view MUX_SIZE_INVALID = "HEVC 尺寸无效";
inline constexpr std::string_view FRAGMENT_SEQUENCE_EXHAUSTED = "HEVC 分片序号耗尽";
inline constexpr std::string_view HVCC_TOO_SHORT = "hvcC 过短";

struct NalSlice {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const NalSlice&) const = default;
};

std::vector<NalSlice> split_annexb_nal_units(std::span<const std::uint8_t> bytes);

Bytes u32_be_bytes(std::uint32_t value);
Bytes write_box(std::string_view type, std::span<const std::uint8_t> payload);
Bytes write_full_box(std::string_view type, std::uint32_t version_and_flags, std::span<const std::uint8_t> payload);

// The configuration record from one VPS, SPS and PPS (NAL units as in the stream).
std::expected<Bytes, std::string> build_hvcc(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                                             std::span<const std::uint8_t> pps);
Bytes build_init_segment(std::span<const std::uint8_t> hvcc, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps);
// moof and mdat of one sample.
Bytes build_fragment(std::uint32_t sequence, std::uint64_t base_media_decode_time, std::uint32_t duration,
                     bool key_picture, std::span<const std::uint8_t> sample_data);

std::expected<std::string, std::string> hevc_codec_string(std::span<const std::uint8_t> hvcc);

// One access unit into nothing, a VideoPacket, or an error text that ends the
// encoder. `duration` is in ticks (fps × 1000 per second); `now` dates the reset.
std::expected<std::optional<Bytes>, std::string> build_video_packet(MuxState& mux,
                                                                    std::span<const std::uint8_t> access_unit,
                                                                    std::uint64_t frame_index,
                                                                    std::uint32_t duration, MonotonicInstant now);

}  // namespace corvala
