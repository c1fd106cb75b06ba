#include "protocol/video_packet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvala {
namespace {

using nlohmann::json;

VideoHeader plain_header() {
  VideoHeader h;
  h.reset = false;
  h.codec = "hvc1.1.6.L93.90";
  h.width = 1920;
  h.height = 1080;
  h.fps = 30;
  h.bitrate = 5'000'000;
  h.hardware = true;
  h.media_epoch = 1'700'000'001'033;
  return h;
}

VideoHeader reset_header() {
  VideoHeader h = plain_header();
  h.reset = true;
  ResetDiagnostics d;
  d.encoder_instance = 1;
  d.reset_id = 1;
  d.queue_packet_limit = 7;
  d.queue_byte_limit = 8'388'608;
  d.media_epoch = *h.media_epoch;
  h.diagnostics = d;
  return h;
}

std::string header_text(const std::vector<std::uint8_t>& packet) {
  const std::size_t length = (std::size_t{packet[0]} << 24) | (std::size_t{packet[1]} << 16) |
                             (std::size_t{packet[2]} << 8) | packet[3];
  return std::string(packet.begin() + 4, packet.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

TEST(VideoPacketTest, WritesLengthCompactSortedHeaderThenFmp4) {
  const std::vector<std::uint8_t> fmp4 = {1, 2, 3, 0, 255};
  const auto packet = write_video_packet(plain_header(), fmp4);
  ASSERT_TRUE(packet.has_value());
  const std::string expected =
      R"({"bitrate":5000000,"codec":"hvc1.1.6.L93.90","fps":30,"hardware":true,"height":1080,)"
      R"("mediaEpoch":1700000001033,"reset":false,"width":1920})";
  EXPECT_EQ(header_text(*packet), expected);
  ASSERT_EQ(packet->size(), 4 + expected.size() + fmp4.size());
  EXPECT_TRUE(std::equal(fmp4.begin(), fmp4.end(), packet->end() - 5));
}

TEST(VideoPacketTest, ResetHeaderCarriesDiagnosticsThird) {
  const auto packet = write_video_packet(reset_header(), std::vector<std::uint8_t>{9});
  ASSERT_TRUE(packet.has_value());
  const std::string text = header_text(*packet);
  EXPECT_TRUE(text.starts_with(R"({"bitrate":5000000,"codec":"hvc1.1.6.L93.90","diagnostics":{"coalescedOverflows":0,)"))
      << text;
  EXPECT_NE(text.find(R"("version":1},"fps":30,)"), std::string::npos) << text;
  EXPECT_EQ(json::parse(text)["diagnostics"]["mediaEpoch"], json::parse(text)["mediaEpoch"]);
}

TEST(VideoPacketTest, RefusesOversizedHeaderAndPacket) {
  VideoHeader big = plain_header();
  big.codec = std::string(4096, 'a');
  const auto header = write_video_packet(big, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error(), "HEVC 头过大");

  const std::size_t header_bytes = json(video_header_to_json(plain_header())).dump().size();
  const std::vector<std::uint8_t> fits(VIDEO_PACKET_MAX_BYTES - 4 - header_bytes);
  const auto full = write_video_packet(plain_header(), fits);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), VIDEO_PACKET_MAX_BYTES);

  const std::vector<std::uint8_t> too_much(fits.size() + 1);
  const auto over = write_video_packet(plain_header(), too_much);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "HEVC 分片超过 8MiB");
}

TEST(VideoPacketTest, HeaderReaderReadsBackWhatTheWriterWrote) {
  VideoHeader widest = reset_header();
  widest.width = 65535;
  widest.height = 0;
  widest.fps = 255;
  widest.bitrate = UINT32_MAX;
  widest.media_epoch = UINT64_MAX;
  VideoHeader bare = plain_header();
  bare.media_epoch.reset();
  bare.codec = "\"\\ \xE4\xB8\xAD";  // any JSON string reads back
  for (const VideoHeader& h : {plain_header(), reset_header(), widest, bare}) {
    const auto packet = write_video_packet(h, std::vector<std::uint8_t>{0});
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(parse_video_header(header_text(*packet)), h);
  }
}

TEST(VideoPacketTest, HeaderReaderAcceptsNullOptionalsAndWhiteSpace) {
  json value = video_header_to_json(plain_header());
  value["mediaEpoch"] = nullptr;
  value["diagnostics"] = nullptr;
  VideoHeader expected = plain_header();
  expected.media_epoch.reset();
  EXPECT_EQ(parse_video_header(" \t\r\n" + value.dump() + "\n\r\t "), expected);
}

TEST(VideoPacketTest, HeaderReaderRefusesBreachesOfItsRules) {
  const std::string good = video_header_to_json(plain_header()).dump();
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::vector<std::string> cases = {
      "", "  ", "[]", "null", good + "x", good + good, good.substr(0, good.size() - 1),
      replaced("{", R"({"extra":1,)"),
      replaced("{", R"({"fps":30,)"),                       // repeated member
      replaced(R"("hardware":true,)", ""),                  // missing required member
      replaced(R"("reset":false)", R"("reset":null)"),
      replaced(R"("reset":false)", R"("reset":0)"),
      replaced(R"("hardware":true)", R"("hardware":"true")"),
      replaced(R"("codec":"hvc1.1.6.L93.90")", R"("codec":1)"),
      replaced(R"("width":1920)", R"("width":70000)"),
      replaced(R"("width":1920)", R"("width":65536)"),
      replaced(R"("height":1080)", R"("height":-1080)"),
      replaced(R"("fps":30)", R"("fps":256)"),
      replaced(R"("fps":30)", R"("fps":30.0)"),
      replaced(R"("fps":30)", R"("fps":3e1)"),
      replaced(R"("bitrate":5000000)", R"("bitrate":5000000000)"),
      replaced(R"("mediaEpoch":1700000001033)", R"("mediaEpoch":18446744073709551616)"),
      replaced(R"("mediaEpoch":1700000001033)", R"("mediaEpoch":-0)"),
      replaced(R"("mediaEpoch":1700000001033)", R"("mediaEpoch":"1")"),
      replaced("}", R"(,"diagnostics":{}})"),
      replaced("}", R"(,"diagnostics":[]})"),
      replaced(R"("codec":"hvc1.1.6.L93.90")", "\"codec\":\"hvc1.\xFF\""),
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_video_header(text).has_value()) << text;

  json bad_diagnostics = video_header_to_json(reset_header());
  bad_diagnostics["diagnostics"]["resetReason"] = "other";
  EXPECT_FALSE(parse_video_header(bad_diagnostics.dump()).has_value());
}

}  // namespace
}  // namespace corvala
