// Pictures on demand: JPEG pacing and relay, HEVC generations and their checks,
// and stream switching.

#include <gtest/gtest.h>

#include "server/testing/ws_session_harness.h"

namespace corvala {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const json FRAME = {{"type", "frame"}};

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(WsJpeg, FrameRequestsArePacedByTheLongerOfFrameIntervalAnd50ms) {
  for (auto [interval, expected] : {std::pair{100ms, 100ms}, std::pair{20ms, 50ms}}) {
    SCOPED_TRACE(interval.count());
    WsSessionHarness h;
    h.frame_interval = interval;
    h.start();
    h.next_json();
    h.pull(std::vector<std::uint8_t>{1});
    h.next_binary();
    h.backend->queue_reply("frame", std::vector<std::uint8_t>{2});
    h.advance(10ms);
    h.push_json(FRAME);
    for (int step = 0; step < 40 && !h.backend->wait_for("frame", 2, 5ms); ++step) h.advance(5ms);
    auto stamps = h.backend->stamps("frame");
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_GE(stamps[1] - stamps[0], expected);
    EXPECT_EQ(h.next_binary(), "\x02");
  }
}

TEST(WsJpeg, StopDuringThePacingWaitEndsWithoutAFrameRequest) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.push_json(FRAME);  // due 100 ms after the hello
  h.send_stop(true);
  EXPECT_EQ(h.outcome(), "");
  EXPECT_EQ(h.backend->count("frame"), 0u);
}

// The pacing wait limits pictures, not input: input messages that arrive during
// it are handled at once and in order; any other message, and every message
// after it, waits until the picture has gone out.
struct PacingWait {
  WsSessionHarness h;
  explicit PacingWait(bool control) {
    h.backend->set_status({{"capture", true}, {"control", true}, {"ready", true}});
    h.start();
    h.next_json();
    h.pull(std::vector<std::uint8_t>{1});
    h.next_binary();
    if (control) {
      h.push_json({{"type", "control"}, {"enabled", true}});
      EXPECT_EQ(h.next_json()["enabled"], true);
    }
    // The next picture is due 100 ms after the last one was asked for; the clock stands still.
    h.backend->queue_reply("frame", std::vector<std::uint8_t>{2});
    h.push_json(FRAME);
  }
  // Backend request types after the ones made so far.
  std::vector<std::string> requests_from(std::size_t first) const {
    auto types = h.backend->request_types();
    return {types.begin() + static_cast<std::ptrdiff_t>(std::min(first, types.size())), types.end()};
  }
};

const json POINTER = {{"type", "pointer"}, {"x", 0.25}, {"y", 0.75}};
const json KEY = {{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}};

TEST(WsJpegPacing, InputDuringTheWaitIsHandledAtOnceAndInOrder) {
  PacingWait w(true);
  const std::size_t before = w.h.backend->request_types().size();
  w.h.push_json(POINTER);
  w.h.push_json(KEY);
  w.h.push_json({{"type", "ping"}, {"clientTime", 5}});
  w.h.push_json(POINTER);  // behind the ping: waits with it
  ASSERT_TRUE(w.h.backend->wait_for("key", 1));
  EXPECT_FALSE(w.h.backend->wait_for("status", 2, 50ms));  // the ping waits (the first status was the start's)
  EXPECT_EQ(w.requests_from(before), (std::vector<std::string>{"pointer", "key"}));
  EXPECT_EQ(w.h.unread(), 0u);

  w.h.advance(100ms);
  EXPECT_EQ(w.h.next_binary(), "\x02");
  EXPECT_EQ(w.h.next_json()["clientTime"], 5);
  ASSERT_TRUE(w.h.backend->wait_for("pointer", 2));
  EXPECT_EQ(w.requests_from(before), (std::vector<std::string>{"pointer", "key", "frame", "status", "pointer"}));
  EXPECT_EQ(w.h.backend->requests()[before], POINTER.dump());
  EXPECT_FALSE(w.h.ended_within(0ms));
}

TEST(WsJpegPacing, InputWithoutControlIsRefusedDuringTheWaitAsAfterIt) {
  PacingWait w(false);
  w.h.push_json(KEY);
  EXPECT_EQ(w.h.next_json(), json::parse(R"({"message":"请先启用控制","type":"input_error"})"));
  EXPECT_EQ(w.h.backend->count("key"), 0u);
  w.h.advance(100ms);
  EXPECT_EQ(w.h.next_binary(), "\x02");
}

TEST(WsJpegPacing, ControlAndStreamMessagesWaitForThePicture) {
  struct Case {
    json message;
    std::vector<std::string> requests;  // the message's own backend requests, after the frame
    std::string reply_type;
  };
  const std::vector<Case> cases = {
      {{{"type", "control"}, {"enabled", false}}, {"control"}, "control"},
      {{{"type", "stream"}, {"format", "jpeg"}}, {"control", "stream"}, "stream"},
      {{{"type", "release"}}, {"release"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    PacingWait w(true);
    const std::size_t before = w.h.backend->request_types().size();
    w.h.push_json(c.message);
    w.h.push_json(POINTER);
    EXPECT_FALSE(w.h.backend->wait_for(c.requests[0], 2, 50ms));
    EXPECT_EQ(w.requests_from(before), std::vector<std::string>{});

    w.h.advance(100ms);
    EXPECT_EQ(w.h.next_binary(), "\x02");
    if (!c.reply_type.empty()) {
      EXPECT_EQ(w.h.next_json()["type"], c.reply_type);
    }
    std::vector<std::string> expected = {"frame"};
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
    if (c.reply_type.empty()) {
      // Control stays on: the pointer reaches the backend.
      expected.push_back("pointer");
      ASSERT_TRUE(w.h.backend->wait_for("pointer", 1));
    } else {
      // Control went off first: the pointer is refused.
      EXPECT_EQ(w.h.next_json()["type"], "input_error");
    }
    EXPECT_EQ(w.requests_from(before), expected);
  }
}

TEST(WsJpegPacing, InputHandledDuringTheWaitCountsInTheRateWindow) {
  struct Case {
    const char* name;
    int during_wait;
    int after_picture;
    std::size_t frames;  // frame requests that reached the backend
  };
  const Case cases[] = {
      {"240 inputs in the wait pass; one more after the picture ends it", 240, 1, 2},
      {"the 241st input in the wait ends it there", 241, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacingWait w(true);
    for (int i = 0; i < c.during_wait; ++i) w.h.push_json(POINTER);
    if (c.after_picture > 0) {
      ASSERT_TRUE(w.h.backend->wait_for("pointer", static_cast<std::size_t>(c.during_wait)));
      w.h.advance(100ms);
      EXPECT_EQ(w.h.next_binary(), "\x02");
      for (int i = 0; i < c.after_picture; ++i) w.h.push_json(POINTER);
    }
    EXPECT_EQ(w.h.outcome(), "输入请求过快，已断开连接");
    EXPECT_EQ(w.h.backend->count("pointer"), 240u);
    EXPECT_EQ(w.h.backend->count("frame"), c.frames);
  }
}

TEST(WsJpeg, RelaysImagesUnchangedUpToTheSizeLimit) {
  struct Case {
    const char* name;
    DesktopReply reply;
    std::string outcome;  // "<running>": the image was relayed
  };
  std::vector<std::uint8_t> largest(MAX_JPEG_FRAME_BYTES, 0xAB);
  largest[0] = 0xFF;
  std::vector<std::uint8_t> too_large(MAX_JPEG_FRAME_BYTES + 1, 0xAB);
  std::vector<Case> cases;
  cases.push_back({"small image", std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xFE, 0x00}, "<running>"});
  cases.push_back({"largest image", largest, "<running>"});
  cases.push_back({"one byte more", too_large, "画面数据过大"});
  cases.push_back({"backend error", std::unexpected(std::string("无法编码 JPEG")), "无法编码 JPEG"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsSessionHarness h;
    h.start();
    h.next_json();
    auto expected = c.reply ? as_string(*c.reply) : "";
    h.pull(std::move(c.reply));
    if (c.outcome == "<running>") {
      EXPECT_EQ(h.next_binary(), expected);
      EXPECT_FALSE(h.ended_within(0ms));
    } else {
      EXPECT_EQ(h.outcome(), c.outcome);
      EXPECT_EQ(h.unread(), 0u);
    }
  }
}

TEST(WsJpeg, EmptyReplyWithControlOnTurnsControlOffThenWaits) {
  WsSessionHarness h;
  h.backend->set_status({{"capture", true}, {"control", true}, {"ready", true}});
  h.start();
  h.next_json();
  h.pull(std::vector<std::uint8_t>{1});
  h.next_binary();
  h.push_json({{"type", "control"}, {"enabled", true}});
  ASSERT_EQ(h.next_json()["enabled"], true);
  h.pull(std::vector<std::uint8_t>{});
  EXPECT_EQ(h.next_json(), json::parse(R"({"enabled":false,"type":"control"})"));
  json waiting = h.next_json();
  EXPECT_EQ(waiting["type"], "waiting");
  EXPECT_EQ(waiting["status"]["ready"], true);
  auto requests = h.backend->requests();
  EXPECT_EQ(std::vector<std::string>(requests.end() - 3, requests.end()),
            (std::vector<std::string>{R"({"type":"frame"})", R"({"enabled":false,"type":"control"})",
                                      R"({"type":"status"})"}));
  h.push_json({{"type", "pointer"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(h.next_json()["type"], "input_error");
}

TEST(WsHevc, ResetPacketOpensTheNextGeneration) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.to_hevc();
  std::size_t control_offs = h.backend->count("control");
  testing::internal::CaptureStderr();
  h.pull(test_video_packet(true), true);
  json video = h.next_json();
  std::string fmp4 = h.next_binary();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fmp4, as_string(test_fmp4(true)));
  EXPECT_EQ(video["type"], "video");
  EXPECT_EQ(video["generation"], 1);
  EXPECT_EQ(video["reset"], true);
  EXPECT_EQ(video["codec"], "hvc1.1.6.L93.B0");
  EXPECT_EQ(video["width"], 1280);
  EXPECT_EQ(video["fps"], 30);
  EXPECT_EQ(video["bitrate"], 2000000);
  EXPECT_EQ(video["hardware"], true);
  EXPECT_EQ(video["mediaEpoch"], 1234);
  EXPECT_EQ(video["diagnostics"]["mediaEpoch"], 777);
  EXPECT_EQ(video["deliveryDiagnostics"],
            json::parse(R"({"backendMs":0.0,"emptyPolls":0,"lastSendMs":0.0,"packetBytes":)" +
                        std::to_string(fmp4.size()) + R"(,"packetsDelivered":0,"requestGapMs":0.0})"));
  EXPECT_EQ(log, "CORVALA_VIDEO_RESET generation=1 diagnostics=" + video["diagnostics"].dump() +
                     " delivery=" + video["deliveryDiagnostics"].dump() + "\n");
  EXPECT_EQ(h.backend->count("control"), control_offs + 1);  // control off although it was off

  testing::internal::CaptureStderr();
  h.pull(test_video_packet(false), true);
  json next = h.next_json();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(next["generation"], 1);
  EXPECT_FALSE(next.contains("deliveryDiagnostics"));
  EXPECT_EQ(h.next_binary(), as_string(test_fmp4(false)));
}

TEST(WsHevc, MediaEpochFallsBackToTheDiagnostics) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.to_hevc();
  h.pull(test_video_packet(true, std::nullopt), true);
  EXPECT_EQ(h.next_json()["mediaEpoch"], 777);
}

TEST(WsHevc, PacketFaultsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::string outcome;
  };
  auto truncated = test_video_packet(true);
  truncated.pop_back();
  const std::vector<Case> cases = {
      {"fragment before any initialisation segment", test_video_packet(false), "HEVC 视频缺少初始化分片"},
      {"cut short", truncated, "HEVC MP4 box 大小无效"},
      {"too short", {0, 0, 0}, "HEVC 分片大小无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsSessionHarness h;
    h.start();
    h.next_json();
    h.to_hevc();
    h.pull(c.packet, true);
    EXPECT_EQ(h.outcome(), c.outcome);
    EXPECT_EQ(h.unread(), 0u);
  }
}

TEST(WsHevc, EmptyRepliesKeepOrDropTheGenerationByBackendReadiness) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready);
    WsSessionHarness h;
    h.start_first_generation();
    h.backend->set_status({{"capture", true}, {"ready", ready}});
    h.pull(std::vector<std::uint8_t>{}, true);
    json wait = h.next_json();
    EXPECT_EQ(wait["type"], "video_wait");
    EXPECT_EQ(wait["status"]["ready"], ready);
    h.pull(test_video_packet(false), true);
    if (ready) {
      EXPECT_EQ(h.next_json()["type"], "video");
    } else {
      EXPECT_EQ(h.outcome(), "HEVC 视频缺少初始化分片");
    }
  }
}

TEST(WsHevc, DeliveryFiguresCountPollsAndRequestGaps) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.to_hevc();
  h.pull(std::vector<std::uint8_t>{}, true);
  h.next_json();
  h.pull(test_video_packet(true), true);
  h.next_json();
  h.next_binary();
  h.advance(40ms);
  h.pull(test_video_packet(true), true);
  json video = h.next_json();
  EXPECT_EQ(video["generation"], 2);
  json delivery = video["deliveryDiagnostics"];
  EXPECT_EQ(delivery["emptyPolls"], 1);
  EXPECT_EQ(delivery["packetsDelivered"], 1);
  EXPECT_NEAR(delivery["requestGapMs"].get<double>(), 44.0, 1e-9);  // 40 ms + the harness's 4 ms
  h.next_binary();
  h.push_json({{"type", "ping"}});
  json status = h.next_json()["status"]["mediaDelivery"];
  EXPECT_EQ(status["packetsDelivered"], 2);
  EXPECT_EQ(status["emptyPolls"], 1);
}

TEST(WsStream, SwitchingIsLimitedToFourPerTenSeconds) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  for (int i = 0; i < 4; ++i) {
    h.push_json({{"type", "stream"}, {"format", i % 2 ? "jpeg" : "hevc-fmp4"}});
    EXPECT_EQ(h.next_json()["type"], "stream");
  }
  EXPECT_EQ(h.backend->count("stream"), 4u);
  EXPECT_EQ(h.backend->count("control"), 4u);  // each switch turns control off first
  h.advance(10s);
  h.push_json({{"type", "stream"}, {"format", "jpeg"}});
  EXPECT_EQ(h.next_json(), json::parse(R"({"format":"jpeg","type":"stream"})"));
  for (int i = 0; i < 3; ++i) {
    h.push_json({{"type", "stream"}, {"format", "jpeg"}});
    h.next_json();
  }
  h.push_json({{"type", "stream"}, {"format", "jpeg"}});
  EXPECT_EQ(h.outcome(), "画面格式切换过快，请重新连接");
}

TEST(WsStream, BackendRefusalEndsTheSession) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.backend->queue_json("stream", {{"error", "HEVC 不可用"}});
  h.push_json({{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_EQ(h.outcome(), "HEVC 不可用");
}

}  // namespace
}  // namespace corvala
