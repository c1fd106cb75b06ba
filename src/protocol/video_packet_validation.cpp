#include "protocol/video_packet_validation.h"

#include <array>
#include <cmath>
#include <concepts>
#include <string_view>

#include "protocol/strict_json.h"

namespace corvala {
namespace {

constexpr std::size_t MIN_HEADER_BYTES = 2;
constexpr std::size_t BOX_HEAD_BYTES = 8;
constexpr std::size_t MAX_CODEC_BYTES = 80;
constexpr std::string_view CODEC_PREFIX = "hvc1.";
constexpr std::uint32_t MIN_SIDE = 2;
constexpr std::uint32_t MAX_SIDE = 8192;
constexpr std::uint32_t MAX_FPS = 60;
constexpr std::uint32_t MIN_BITRATE = 800'000;
constexpr std::uint32_t MAX_BITRATE = 16'000'000;

constexpr std::uint64_t MAX_QUEUE_PACKETS = 10'000;
constexpr std::uint64_t MAX_QUEUE_BYTES = 134'217'728;
constexpr double MAX_TIME_MS = 86'400'000.0;

constexpr std::string_view SIZE_TEXT = "HEVC 分片大小无效";
constexpr std::string_view HEADER_LENGTH_TEXT = "HEVC 分片头无效";
constexpr std::string_view METADATA_TEXT = "HEVC 分片元数据无效";
constexpr std::string_view FORMAT_TEXT = "HEVC 格式参数无效";
constexpr std::string_view DIAGNOSTICS_TEXT = "HEVC 重同步诊断字段无效";
constexpr std::string_view STRUCTURE_TEXT = "HEVC MP4 分片结构无效";
constexpr std::string_view BOX_SIZE_TEXT = "HEVC MP4 box 大小无效";
constexpr std::string_view TRAILING_TEXT = "HEVC 分片存在多余数据";

constexpr std::array<std::string_view, 4> RESET_BOXES = {"ftyp", "moov", "moof", "mdat"};
constexpr std::array<std::string_view, 2> FRAGMENT_BOXES = {"moof", "mdat"};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::uint32_t read_u32_be(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool is_codec_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

bool has_valid_format(const VideoHeader& h) {
  if (h.codec.size() < CODEC_PREFIX.size() || !h.codec.starts_with(CODEC_PREFIX)) return false;
  if (h.codec.size() > MAX_CODEC_BYTES) return false;
  for (char c : h.codec) {
    if (!is_codec_byte(c)) return false;
  }
  if (h.width < MIN_SIDE || h.width > MAX_SIDE) return false;
  if (h.height < MIN_SIDE || h.height > MAX_SIDE) return false;
  if (h.fps < 1 || h.fps > MAX_FPS) return false;
  if (h.bitrate < MIN_BITRATE || h.bitrate > MAX_BITRATE) return false;
  return h.hardware;
}

bool is_valid_time(double ms) { return std::isfinite(ms) && ms >= 0.0 && ms <= MAX_TIME_MS; }

// The values a real encoder produces, by what the member measures.
template <std::unsigned_integral Value>
bool within_bounds(ResetValueKind kind, Value value) {
  switch (kind) {
    case ResetValueKind::Version: return value == 1;
    case ResetValueKind::Count: return value <= MAX_SAFE_INTEGER;
    case ResetValueKind::PacketCount: return value <= MAX_QUEUE_PACKETS;
    case ResetValueKind::ByteCount: return value <= MAX_QUEUE_BYTES;
    case ResetValueKind::Sequence:
    case ResetValueKind::Reason:
    case ResetValueKind::Milliseconds: return true;
  }
  return true;
}
bool within_bounds(ResetValueKind, double ms) { return is_valid_time(ms); }
bool within_bounds(ResetValueKind, EncoderStartReason) { return true; }
bool within_bounds(ResetValueKind, ResetReason) { return true; }

// Walks the expected top-level boxes from the start of `fmp4`.
std::expected<void, std::string> check_boxes(std::span<const std::uint8_t> fmp4, bool reset) {
  const std::span<const std::string_view> expected =
      reset ? std::span<const std::string_view>(RESET_BOXES) : std::span<const std::string_view>(FRAGMENT_BOXES);
  std::size_t offset = 0;
  for (std::string_view type : expected) {
    const std::size_t rest = fmp4.size() - offset;
    if (rest < BOX_HEAD_BYTES) return fail(STRUCTURE_TEXT);
    const std::uint8_t* head = fmp4.data() + offset;
    if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) != type) return fail(STRUCTURE_TEXT);
    const std::uint32_t size = read_u32_be(head);
    if (size <= BOX_HEAD_BYTES || size > rest) return fail(BOX_SIZE_TEXT);
    offset += size;
  }
  if (offset != fmp4.size()) return fail(TRAILING_TEXT);
  return {};
}

}  // namespace

bool check_reset_diagnostics(const std::optional<ResetDiagnostics>& diagnostics, bool reset) {
  if (!diagnostics) return true;
  if (!reset) return false;
  bool ok = true;
  for_each_reset_member(*diagnostics, [&ok](const auto& member, const auto& value) {
    ok = ok && within_bounds(member.kind, value);
  });
  return ok;
}

std::expected<ValidatedVideoPacket, std::string> validate_video_packet(
    std::span<const std::uint8_t> packet) {
  if (packet.size() < 4 || packet.size() > VIDEO_PACKET_MAX_BYTES) return fail(SIZE_TEXT);
  const std::size_t header_bytes = read_u32_be(packet.data());
  if (header_bytes < MIN_HEADER_BYTES || header_bytes > VIDEO_HEADER_MAX_BYTES) {
    return fail(HEADER_LENGTH_TEXT);
  }
  if (packet.size() <= header_bytes + 4) return fail(HEADER_LENGTH_TEXT);

  const auto header_text = std::string_view(reinterpret_cast<const char*>(packet.data() + 4), header_bytes);
  auto header = parse_video_header(header_text);
  if (!header) return fail(METADATA_TEXT);
  if (!has_valid_format(*header)) return fail(FORMAT_TEXT);
  if (!check_reset_diagnostics(header->diagnostics, header->reset)) return fail(DIAGNOSTICS_TEXT);

  const auto fmp4 = packet.subspan(4 + header_bytes);
  if (auto boxes = check_boxes(fmp4, header->reset); !boxes) return std::unexpected(std::move(boxes.error()));
  return ValidatedVideoPacket{std::move(*header), fmp4};
}

}  // namespace corvala
