#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/reset_diagnostics.h"

namespace corvala {

// A packet is a u32 big-endian header length, the header's JSON text, then the
// fMP4 bytes (ftyp, moov, moof, mdat on a reset packet; moof, mdat otherwise).
inline constexpr std::size_t VIDEO_HEADER_MAX_BYTES = 4096;
inline constexpr std::size_t VIDEO_PACKET_MAX_BYTES = 8'388'608;

inline constexpr std::string_view HEADER_TOO_LARGE_TEXT = "HEVC 头过大";
inline constexpr std::string_view PACKET_TOO_LARGE_TEXT = "HEVC 分片超过 8MiB";

// What one HEVC fragment is: its codec text ("hvc1." ...), picture size, rate,
// whether it opens a media epoch, and when that epoch began (Unix ms).
struct VideoHeader {
  bool reset = false;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  bool hardware = true;
  std::optional<std::uint64_t> media_epoch;
  std::optional<ResetDiagnostics> diagnostics;

  bool operator==(const VideoHeader&) const = default;
};

// The header as a JSON object (members in ascending key order; mediaEpoch and
// diagnostics only when present).
nlohmann::json video_header_to_json(const VideoHeader& header);

// Strict reader of a header text: white space may surround the one object; every
// required member once, no other member; width and height 0..65535, fps 0..255,
// bitrate 32-bit, mediaEpoch 64-bit or null, diagnostics a ResetDiagnostics or
// null. None when refused.
std::optional<VideoHeader> parse_video_header(std::string_view text);

// Length prefix, compact header, fMP4 bytes. Fails with HEADER_TOO_LARGE_TEXT or
// PACKET_TOO_LARGE_TEXT.
std::expected<std::vector<std::uint8_t>, std::string> write_video_packet(
    const VideoHeader& header, std::span<const std::uint8_t> fmp4);

}  // namespace corvala
