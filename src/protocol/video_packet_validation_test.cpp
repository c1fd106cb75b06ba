#include "protocol/video_packet_validation.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvala {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* SIZE = "HEVC 分片大小无效";
constexpr const char* HEADER_LENGTH = "HEVC 分片头无效";
constexpr const char* METADATA = "HEVC 分片元数据无效";
constexpr const char* FORMAT = "HEVC 格式参数无效";
constexpr const char* DIAGNOSTICS = "HEVC 重同步诊断字段无效";
constexpr const char* STRUCTURE = "HEVC MP4 分片结构无效";
constexpr const char* BOX_SIZE = "HEVC MP4 box 大小无效";
constexpr const char* TRAILING = "HEVC 分片存在多余数据";

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A top-level box of `payload` bytes; `size` overrides the size field.
Bytes box(std::string_view type, std::size_t payload = 4, std::optional<std::uint32_t> size = {}) {
  Bytes out;
  put_u32(out, size.value_or(static_cast<std::uint32_t>(8 + payload)));
  out.insert(out.end(), type.begin(), type.end());
  out.resize(out.size() + payload, 0xAB);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes fragment() { return join({box("moof"), box("mdat")}); }
Bytes init_and_fragment() { return join({box("ftyp"), box("moov"), box("moof"), box("mdat")}); }

ResetDiagnostics diagnostics() {
  ResetDiagnostics d;
  d.encoder_instance = 1;
  d.reset_id = 1;
  d.queue_packet_limit = 7;
  d.queue_byte_limit = 8'388'608;
  d.resync_wait_ms = 12.5;
  d.output_seq = 31;
  d.media_epoch = 1'700'000'001'033;
  return d;
}

VideoHeader header(bool reset) {
  VideoHeader h;
  h.reset = reset;
  h.codec = "hvc1.1.6.L93.90";
  h.width = 1920;
  h.height = 1080;
  h.fps = 30;
  h.bitrate = 5'000'000;
  h.hardware = true;
  h.media_epoch = 1'700'000'001'033;
  if (reset) h.diagnostics = diagnostics();
  return h;
}

Bytes written(const VideoHeader& h, const Bytes& fmp4) {
  auto packet = write_video_packet(h, fmp4);
  EXPECT_TRUE(packet.has_value());
  return packet.value_or(Bytes{});
}

// A packet whose header bytes are `text` exactly.
Bytes raw(std::string_view text, const Bytes& fmp4) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), fmp4.begin(), fmp4.end());
  return out;
}

std::string with_header(bool reset, const std::function<void(VideoHeader&)>& change) {
  VideoHeader h = header(reset);
  change(h);
  return video_header_to_json(h).dump();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string outcome(const Bytes& packet) {
  const auto result = validate_video_packet(packet);
  return result ? "" : result.error();
}

struct Case {
  const char* name;
  Bytes packet;
  std::string expected;  // "" passes
};

TEST(VideoPacketValidationTest, PassesWrittenPacketsAndReturnsHeaderAndFmp4View) {
  for (bool reset : {false, true}) {
    const Bytes fmp4 = reset ? init_and_fragment() : fragment();
    const Bytes packet = written(header(reset), fmp4);
    const auto result = validate_video_packet(packet);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->header, header(reset));
    EXPECT_EQ(result->fmp4.data(), packet.data() + packet.size() - fmp4.size());
    EXPECT_TRUE(std::equal(result->fmp4.begin(), result->fmp4.end(), fmp4.begin(), fmp4.end()));
  }
}

TEST(VideoPacketValidationTest, FramingSizeAndHeaderLength) {
  const std::string good = video_header_to_json(header(false)).dump();
  Bytes length_4096 = raw(good + std::string(4096 - good.size(), ' '), fragment());
  Bytes max_packet = written(header(false), join({box("moof"), box("mdat", 0)}));
  const std::size_t mdat_payload = VIDEO_PACKET_MAX_BYTES - max_packet.size();
  max_packet = written(header(false), join({box("moof"), box("mdat", mdat_payload)}));
  Bytes over_max = max_packet;
  over_max.push_back(0);

  const std::vector<Case> cases = {
      {"empty", {}, SIZE},
      {"3 bytes", {0, 0, 0}, SIZE},
      {"8 MiB + 1", over_max, SIZE},
      {"exactly 8 MiB", max_packet, ""},
      {"only the length", {0, 0, 0, 2}, HEADER_LENGTH},
      {"length 0", raw("", fragment()), HEADER_LENGTH},
      {"length 1", raw("{", fragment()), HEADER_LENGTH},
      {"length 4097", raw(good + std::string(4097 - good.size(), ' '), fragment()), HEADER_LENGTH},
      {"length 0xFFFFFFFF", join({{0xFF, 0xFF, 0xFF, 0xFF}, fragment()}), HEADER_LENGTH},
      {"length 4096", length_4096, ""},
      {"nothing after the header", raw(good, {}), HEADER_LENGTH},
      {"length beyond the packet", join({{0, 0, 0x10, 0}, Bytes(100, ' ')}), HEADER_LENGTH},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.packet), c.expected) << c.name;
  EXPECT_EQ(max_packet.size(), VIDEO_PACKET_MAX_BYTES);
}

TEST(VideoPacketValidationTest, HeaderMustBeOneVideoHeader) {
  const std::string good = video_header_to_json(header(false)).dump();
  const std::string reset = video_header_to_json(header(true)).dump();
  const std::vector<Case> cases = {
      {"white space only", raw("    ", fragment()), METADATA},
      {"white space around", raw(" \t\r\n" + good + "\n\r\t ", fragment()), ""},
      {"byte after the object", raw(good + " x", fragment()), METADATA},
      {"second object", raw(good + good, fragment()), METADATA},
      {"not JSON", raw("not json", fragment()), METADATA},
      {"invalid UTF-8", raw(replaced(good, "hvc1.1", "hvc1.\xC3\x28"), fragment()), METADATA},
      {"unknown member", raw(replaced(good, "{", R"({"x":1,)"), fragment()), METADATA},
      {"repeated member", raw(replaced(good, "{", R"({"width":1920,)"), fragment()), METADATA},
      {"no hardware", raw(replaced(good, R"("hardware":true,)", ""), fragment()), METADATA},
      {"mediaEpoch null", raw(replaced(good, "1700000001033", "null"), fragment()), ""},
      {"width 70000", raw(with_header(false, [](auto& h) { h.width = 70000; }), fragment()), METADATA},
      {"fps 256", raw(with_header(false, [](auto& h) { h.fps = 256; }), fragment()), METADATA},
      {"bitrate 5e9", raw(replaced(good, "5000000", "5000000000"), fragment()), METADATA},
      {"fps 30.0", raw(replaced(good, R"("fps":30)", R"("fps":30.0)"), fragment()), METADATA},
      {"fps 1e3", raw(replaced(good, R"("fps":30)", R"("fps":1e3)"), fragment()), METADATA},
      {"diagnostics member null",
       raw(replaced(reset, R"("resyncWaitMs":12.5)", R"("resyncWaitMs":null)"), init_and_fragment()), METADATA},
      {"diagnostics integer 1.0",
       raw(replaced(reset, R"("resetId":1)", R"("resetId":1.0)"), init_and_fragment()), METADATA},
      {"diagnostics integer 1e3",
       raw(replaced(reset, R"("resetId":1)", R"("resetId":1e3)"), init_and_fragment()), METADATA},
      {"unknown reset reason",
       raw(replaced(reset, "\"encoder-start\"", "\"queue-full\""), init_and_fragment()), METADATA},
      {"diagnostics null on reset", raw(replaced(good, "}", R"(,"diagnostics":null})"), fragment()), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.packet), c.expected) << c.name;
}

TEST(VideoPacketValidationTest, FormatParameters) {
  using Change = std::function<void(VideoHeader&)>;
  const std::vector<std::tuple<const char*, Change, std::string>> cases = {
      {"codec exactly hvc1.", [](auto& h) { h.codec = "hvc1."; }, ""},
      {"codec of 80 bytes", [](auto& h) { h.codec = "hvc1." + std::string(75, 'A'); }, ""},
      {"codec of 81 bytes", [](auto& h) { h.codec = "hvc1." + std::string(76, '1'); }, FORMAT},
      {"codec hvc1", [](auto& h) { h.codec = "hvc1"; }, FORMAT},
      {"codec upper-case prefix", [](auto& h) { h.codec = "HVC1.1.6"; }, FORMAT},
      {"codec of another kind", [](auto& h) { h.codec = "avc1.42E01E"; }, FORMAT},
      {"codec with a hyphen", [](auto& h) { h.codec = "hvc1.1-6"; }, FORMAT},
      {"codec with a hyphen at the end", [](auto& h) { h.codec = "hvc1.16-"; }, FORMAT},
      {"codec with a blank", [](auto& h) { h.codec = "hvc1.1 6"; }, FORMAT},
      {"codec with a non-ASCII letter", [](auto& h) { h.codec = "hvc1.\xC3\xA9"; }, FORMAT},
      {"width 8192", [](auto& h) { h.width = 8192; }, ""},
      {"width 2", [](auto& h) { h.width = 2; }, ""},
      {"width 9000", [](auto& h) { h.width = 9000; }, FORMAT},
      {"width 1", [](auto& h) { h.width = 1; }, FORMAT},
      {"height 0", [](auto& h) { h.height = 0; }, FORMAT},
      {"height 8193", [](auto& h) { h.height = 8193; }, FORMAT},
      {"fps 1", [](auto& h) { h.fps = 1; }, ""},
      {"fps 60", [](auto& h) { h.fps = 60; }, ""},
      {"fps 0", [](auto& h) { h.fps = 0; }, FORMAT},
      {"fps 61", [](auto& h) { h.fps = 61; }, FORMAT},
      {"bitrate 800000", [](auto& h) { h.bitrate = 800'000; }, ""},
      {"bitrate 16000000", [](auto& h) { h.bitrate = 16'000'000; }, ""},
      {"bitrate 799999", [](auto& h) { h.bitrate = 799'999; }, FORMAT},
      {"bitrate 16000001", [](auto& h) { h.bitrate = 16'000'001; }, FORMAT},
      {"hardware false", [](auto& h) { h.hardware = false; }, FORMAT},
      {"format before diagnostics", [](auto& h) { h.fps = 0; h.diagnostics = diagnostics(); }, FORMAT},
  };
  for (const auto& [name, change, expected] : cases) {
    VideoHeader h = header(false);
    change(h);
    EXPECT_EQ(outcome(written(h, fragment())), expected) << name;
  }
}

TEST(VideoPacketValidationTest, ResetDiagnosticsBounds) {
  using Change = std::function<void(ResetDiagnostics&)>;
  constexpr std::uint64_t SAFE = 9'007'199'254'740'991;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::tuple<const char*, Change, std::string>> cases = {
      {"as written", [](auto&) {}, ""},
      {"version 2", [](auto& d) { d.version = 2; }, DIAGNOSTICS},
      {"version 0", [](auto& d) { d.version = 0; }, DIAGNOSTICS},
      {"queueOldestMs -0", [](auto& d) { d.queue_oldest_ms = -0.0; }, ""},
      {"queueOldestMs one day", [](auto& d) { d.queue_oldest_ms = 86'400'000; }, ""},
      {"queueOldestMs -0.5", [](auto& d) { d.queue_oldest_ms = -0.5; }, DIAGNOSTICS},
      {"queueOldestMs 86400000.5", [](auto& d) { d.queue_oldest_ms = 86'400'000.5; }, DIAGNOSTICS},
      {"encodeMs 1e300", [](auto& d) { d.encode_ms = 1e300; }, DIAGNOSTICS},
      {"encoderInstance 2^53 - 1", [](auto& d) { d.encoder_instance = SAFE; }, ""},
      {"encoderInstance 2^53", [](auto& d) { d.encoder_instance = SAFE + 1; }, DIAGNOSTICS},
      {"resetId 2^64 - 1", [](auto& d) { d.reset_id = UINT64_MAX; }, DIAGNOSTICS},
      {"mediaEpoch 2^53", [](auto& d) { d.media_epoch = SAFE + 1; }, DIAGNOSTICS},
      {"outputSeq 2^53", [](auto& d) { d.output_seq = SAFE + 1; }, DIAGNOSTICS},
      {"inFlight 10000", [](auto& d) { d.in_flight = 10'000; }, ""},
      {"inFlight 10001", [](auto& d) { d.in_flight = 10'001; }, DIAGNOSTICS},
      {"queuePacketLimit 10001", [](auto& d) { d.queue_packet_limit = 10'001; }, DIAGNOSTICS},
      {"queuePacketsBefore 10001", [](auto& d) { d.queue_packets_before = 10'001; }, DIAGNOSTICS},
      {"queueBytesBefore 128 MiB", [](auto& d) { d.queue_bytes_before = 134'217'728; }, ""},
      {"queueBytesBefore 128 MiB + 1", [](auto& d) { d.queue_bytes_before = 134'217'729; }, DIAGNOSTICS},
      {"queueByteLimit 128 MiB + 1", [](auto& d) { d.queue_byte_limit = 134'217'729; }, DIAGNOSTICS},
      {"encodedSampleBytes 128 MiB + 1", [](auto& d) { d.encoded_sample_bytes = 134'217'729; }, DIAGNOSTICS},
      {"packetSequence unbounded", [](auto& d) { d.packet_sequence = UINT32_MAX; }, ""},
  };
  for (const auto& [name, change, expected] : cases) {
    VideoHeader h = header(true);
    change(*h.diagnostics);
    EXPECT_EQ(outcome(written(h, init_and_fragment())), expected) << name;
  }
  // Non-finite times are written as null, which the reader refuses.
  VideoHeader h = header(true);
  h.diagnostics->source_ms = inf;
  EXPECT_EQ(outcome(written(h, init_and_fragment())), METADATA);

  EXPECT_TRUE(check_reset_diagnostics(std::nullopt, true));
  EXPECT_TRUE(check_reset_diagnostics(std::nullopt, false));
  EXPECT_FALSE(check_reset_diagnostics(diagnostics(), false));
  ResetDiagnostics nan_time = diagnostics();
  nan_time.nv12_ms = std::nan("");
  EXPECT_FALSE(check_reset_diagnostics(nan_time, true));
  nan_time.nv12_ms = -inf;
  EXPECT_FALSE(check_reset_diagnostics(nan_time, true));
}

TEST(VideoPacketValidationTest, DiagnosticsOnlyOnResetPackets) {
  VideoHeader with = header(false);
  with.diagnostics = diagnostics();
  EXPECT_EQ(outcome(written(with, fragment())), DIAGNOSTICS);
  VideoHeader without = header(true);
  without.diagnostics.reset();
  EXPECT_EQ(outcome(written(without, init_and_fragment())), "");
}

TEST(VideoPacketValidationTest, BoxWalk) {
  const std::vector<std::tuple<const char*, bool, Bytes, std::string>> cases = {
      {"reset packet without init segment", true, fragment(), STRUCTURE},
      {"fragment starting with ftyp", false, init_and_fragment(), STRUCTURE},
      {"boxes out of order", false, join({box("mdat"), box("moof")}), STRUCTURE},
      {"mdat missing", false, box("moof"), STRUCTURE},
      {"7 bytes where mdat is due", false, join({box("moof"), Bytes(7, 0)}), STRUCTURE},
      {"type in upper case", false, join({box("MOOF"), box("mdat")}), STRUCTURE},
      {"size 8", false, join({box("moof", 0), box("mdat")}), BOX_SIZE},
      {"size 0", false, join({box("moof", 4, 0), box("mdat")}), BOX_SIZE},
      {"size 1", false, join({box("moof", 4, 1), box("mdat")}), BOX_SIZE},
      {"size 9", false, join({box("moof", 1), box("mdat", 1)}), ""},
      {"size beyond the end", false, join({box("moof"), box("mdat", 4, 13)}), BOX_SIZE},
      {"size 2^32 - 1", false, join({box("moof", 4, 0xFFFFFFFF), box("mdat")}), BOX_SIZE},
      {"size swallowing the next box", false, join({box("moof", 4, 24), box("mdat")}), STRUCTURE},
      {"one trailing byte", false, join({fragment(), Bytes(1, 0)}), TRAILING},
      {"trailing box", false, join({fragment(), box("free")}), TRAILING},
      {"trailing on a reset packet", true, join({init_and_fragment(), Bytes(3, 0)}), TRAILING},
  };
  for (const auto& [name, reset, fmp4, expected] : cases) {
    EXPECT_EQ(outcome(written(header(reset), fmp4)), expected) << name;
  }
}

}  // namespace
}  // namespace corvala
