#include "protocol/video_packet.h"

#include <limits>

#include "protocol/strict_json.h"

namespace corvala {
namespace {

using nlohmann::json;


void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

json video_header_to_json(const VideoHeader& header) {
  json out = json::object();
  out["reset"] = header.reset;
  out["codec"] = header.codec;
  out["width"] = header.width;
  out["height"] = header.height;
  out["fps"] = header.fps;
  out["bitrate"] = header.bitrate;
  out["hardware"] = header.hardware;
  if (header.media_epoch) out["mediaEpoch"] = *header.media_epoch;
  if (header.diagnostics) out["diagnostics"] = reset_diagnostics_to_json(*header.diagnostics);
  return out;
}

std::optional<VideoHeader> parse_video_header(std::string_view text) {
  const auto value = read_strict_json(text);
  if (!value) return std::nullopt;
  auto object = StrictObject::open(*value, {"reset", "codec", "width", "height", "fps", "bitrate",
                                            "hardware", "mediaEpoch", "diagnostics"});
  if (!object) return std::nullopt;
  StrictObject& o = *object;
  VideoHeader header;
  header.reset = o.bool_member("reset");
  header.codec = o.string_member("codec");
  header.width = static_cast<std::uint32_t>(o.unsigned_member("width", U16_MAX));
  header.height = static_cast<std::uint32_t>(o.unsigned_member("height", U16_MAX));
  header.fps = static_cast<std::uint32_t>(o.unsigned_member("fps", U8_MAX));
  header.bitrate = static_cast<std::uint32_t>(o.unsigned_member("bitrate", U32_MAX));
  header.hardware = o.bool_member("hardware");
  header.media_epoch = o.optional_unsigned_member("mediaEpoch", U64_MAX);
  if (const json* diagnostics = o.optional_member("diagnostics")) {
    header.diagnostics = parse_reset_diagnostics(*diagnostics);
    if (!header.diagnostics) return std::nullopt;
  }
  if (!o.ok()) return std::nullopt;
  return header;
}

std::expected<std::vector<std::uint8_t>, std::string> write_video_packet(
    const VideoHeader& header, std::span<const std::uint8_t> fmp4) {
  // An invalid UTF-8 codec text is replaced rather than thrown over; the
  // receiver's codec check refuses it.
  const std::string text =
      video_header_to_json(header).dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > VIDEO_HEADER_MAX_BYTES) return std::unexpected(std::string(HEADER_TOO_LARGE_TEXT));
  if (4 + text.size() + fmp4.size() > VIDEO_PACKET_MAX_BYTES) {
    return std::unexpected(std::string(PACKET_TOO_LARGE_TEXT));
  }
  std::vector<std::uint8_t> packet;
  packet.reserve(4 + text.size() + fmp4.size());
  put_u32_be(packet, static_cast<std::uint32_t>(text.size()));
  packet.insert(packet.end(), text.begin(), text.end());
  packet.insert(packet.end(), fmp4.begin(), fmp4.end());
  return packet;
}

}  // namespace corvala
