#pragma once

// JPEG frames: the newest captured frame capped in width, encoded from BGRA,
// with the host's wall-clock time in a comment segment right after the
// start-of-image marker.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "capture/frame_records.h"

namespace corvala {

inline constexpr std::size_t FRAME_TIME_COMMENT_SIZE = 16;

// Nearest-neighbour resize of packed BGRA pixels; `source` holds at least
// width * height * 4 bytes.
std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> source,
                                        std::uint32_t source_width, std::uint32_t source_height,
                                        std::uint32_t target_width, std::uint32_t target_height);

// The same into `target`, reusing its storage.
void scale_nearest_into(std::span<const std::uint8_t> source, std::uint32_t source_width,
                        std::uint32_t source_height, std::uint32_t target_width,
                        std::uint32_t target_height, std::vector<std::uint8_t>& target);

// Baseline JPEG of packed BGRA pixels: 4:2:0 below quality 90, 4:4:4 from 90 up.
std::expected<std::vector<std::uint8_t>, std::string> encode_bgra_jpeg(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality);

// The image with the 16-byte time comment (FF FE 00 0E "QORT" + Unix ms,
// big-endian) inserted after its first two bytes.
std::vector<std::uint8_t> with_frame_time_comment(std::span<const std::uint8_t> jpeg,
                                                  std::uint64_t unix_millis);

// Height of a frame scaled to `max_width`, rounded half away from zero, 1..65535.
std::uint32_t capped_jpeg_height(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// The reply image of a "frame" request: the frame capped at `max_width`,
// encoded, with the time comment.
std::expected<std::vector<std::uint8_t>, std::string> encode_frame_jpeg(const BgraFrame& frame,
                                                                        std::uint32_t max_width,
                                                                        std::uint8_t quality,
                                                                        std::uint64_t unix_millis);

}  // namespace corvala
