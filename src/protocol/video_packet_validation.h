#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "protocol/video_packet.h"

namespace corvala {

// A packet that passed: its header and its fMP4 bytes, a view into the packet
// (the caller keeps the packet while it uses them).
struct ValidatedVideoPacket {
  VideoHeader header;
  std::span<const std::uint8_t> fmp4;
};

// Checks framing, header, format parameters, reset diagnostics and the top-level
// boxes; the first fault gives its text. Reads only box heads, never payloads.
std::expected<ValidatedVideoPacket, std::string> validate_video_packet(
    std::span<const std::uint8_t> packet);

// Diagnostics belong only on a reset packet, with version 1 and values inside
// what a real encoder produces; absent diagnostics are always valid.
bool check_reset_diagnostics(const std::optional<ResetDiagnostics>& diagnostics, bool reset);

}  // namespace corvala
