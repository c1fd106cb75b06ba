// Control of mouse and keyboard: the control protocol, the video lease and the
// forwarding of input.

#include <gtest/gtest.h>

#include "server/testing/ws_session_harness.h"

namespace corvala {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const json POINTER = {{"type", "pointer"}, {"x", 0.25}, {"y", 1}};

// Starts a session in hevc-fmp4 mode whose browser confirmed generation 1.
void confirmed_hevc(WsSessionHarness& h) {
  h.start_first_generation();
  std::size_t statuses = h.backend->count("status");
  h.push_json({{"type", "video_ready"}, {"generation", 1}});
  ASSERT_TRUE(h.backend->wait_for("status", statuses + 1));
}

TEST(WsControl, RefusalsInJpegMode) {
  struct Case {
    json request;
    json reply;
  };
  const std::vector<Case> cases = {
      {{{"type", "control"}, {"enabled", true}},
       json::parse(R"({"currentGeneration":0,"enabled":false,"error":"请先等待第一帧画面",
           "errorCode":"video-not-ready","recoverable":true,"type":"control"})")},
      {{{"type", "control"}, {"enabled", true}, {"generation", 1}, {"requestId", 7}},
       json::parse(R"({"currentGeneration":0,"enabled":false,"error":"视频代次已变化，等待新画面",
           "errorCode":"video-generation-stale","generation":1,"recoverable":true,"requestId":7,"type":"control"})")},
      {{{"type", "control"}, {"enabled", false}, {"generation", 99}},
       json::parse(R"({"currentGeneration":0,"enabled":false,"generation":99,"type":"control"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    WsSessionHarness h;
    h.start();
    h.next_json();
    h.push_json(c.request);
    EXPECT_EQ(h.next_json(), c.reply);
    bool reaches_backend = !c.request["enabled"].get<bool>();
    EXPECT_EQ(h.backend->count("control"), reaches_backend ? 1u : 0u);
  }
}

TEST(WsControl, GenerationDecidesInHevcMode) {
  WsSessionHarness h;
  confirmed_hevc(h);
  h.push_json({{"type", "control"}, {"enabled", true}, {"generation", 2}});
  EXPECT_EQ(h.next_json()["errorCode"], "video-generation-stale");
  h.push_json({{"type", "control"}, {"enabled", true}, {"generation", 1}, {"requestId", 3}});
  EXPECT_EQ(h.next_json(), json::parse(R"({"currentGeneration":1,"enabled":true,"generation":1,"requestId":3,"type":"control"})"));
  EXPECT_EQ(h.backend->requests().back(), R"({"enabled":true,"type":"control"})");
}

TEST(WsControl, BackendRefusalIsNativeControlDenied) {
  WsSessionHarness h;
  confirmed_hevc(h);
  h.backend->queue_json("control", {{"error", "x"}});
  std::size_t controls = h.backend->count("control");
  h.push_json({{"type", "control"}, {"enabled", true}});
  EXPECT_EQ(h.next_json(), json::parse(R"({"currentGeneration":1,"enabled":false,"error":"x",
      "errorCode":"native-control-denied","recoverable":false,"type":"control"})"));
  auto requests = h.backend->requests();
  ASSERT_EQ(h.backend->count("control"), controls + 2);
  EXPECT_EQ(requests.back(), R"({"enabled":false,"type":"control"})");
  h.push_json(POINTER);
  EXPECT_EQ(h.next_json()["type"], "input_error");
}

TEST(WsControl, SecondRefusalEndsTheSession) {
  WsSessionHarness h;
  confirmed_hevc(h);
  h.backend->queue_json("control", {{"error", "x"}});
  h.backend->queue_json("control", {{"error", "y"}});
  h.push_json({{"type", "control"}, {"enabled", true}});
  EXPECT_EQ(h.outcome(), "y");
}

TEST(WsControl, LeaseLapsesAtTheFirstTickMoreThanThreeSecondsAfterConfirmation) {
  WsSessionHarness h;
  h.backend->set_status({{"capture", true}, {"control", true}, {"ready", true}});
  confirmed_hevc(h);
  h.push_json({{"type", "control"}, {"enabled", true}});
  ASSERT_EQ(h.next_json()["enabled"], true);
  std::size_t controls = h.backend->count("control");
  h.advance(3s);
  h.push_json({{"type", "ping"}});  // handled after the due ticks or before; either way no lapse yet
  EXPECT_EQ(h.next_json()["type"], "status");
  h.advance(1s);
  EXPECT_EQ(h.next_json(), json::parse(R"({"enabled":false,"error":"视频未继续显示，已停止控制",
      "reason":"video-lease-expired","type":"control"})"));
  EXPECT_EQ(h.backend->count("control"), controls + 1);
  h.advance(3s);
  h.push_json(POINTER);
  EXPECT_EQ(h.next_json()["type"], "input_error");  // the notice came once; control is off
}

TEST(WsControl, VideoReadyIsIgnoredUnlessItConfirmsTheCurrentGeneration) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.push_json({{"type", "video_ready"}, {"generation", 0}});  // jpeg mode
  h.to_hevc();
  h.push_json({{"type", "video_ready"}, {"generation", 0}});  // no initialisation segment yet
  h.pull(test_video_packet(true), true);
  h.next_json();
  h.next_binary();
  h.push_json({{"type", "video_ready"}, {"generation", 2}});  // another generation
  h.push_json({{"type", "control"}, {"enabled", true}});
  EXPECT_EQ(h.next_json()["errorCode"], "video-not-ready");
  EXPECT_EQ(h.backend->count("status"), 1u);  // only the start's
}

TEST(WsInput, ForwardedOnlyWhileControlIsOn) {
  WsSessionHarness h;
  confirmed_hevc(h);
  std::size_t before = h.backend->requests().size();
  h.push_json(POINTER);
  EXPECT_EQ(h.next_json(), json::parse(R"({"message":"请先启用控制","type":"input_error"})"));
  h.push_json({{"type", "release"}});  // release reaches the backend even with control off
  ASSERT_TRUE(h.backend->wait_for("release", 1));
  EXPECT_EQ(h.backend->requests().size(), before + 1);

  h.push_json({{"type", "control"}, {"enabled", true}});
  h.next_json();
  h.push_json({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}});
  h.push_json({{"type", "text"}, {"text", "你好"}});
  h.push_json({{"type", "button"}, {"x", 0}, {"y", 1}, {"button", 2}, {"down", true}, {"clicks", 1}});
  ASSERT_TRUE(h.backend->wait_for("button", 1));
  auto requests = h.backend->requests();
  EXPECT_EQ(std::vector<std::string>(requests.end() - 3, requests.end()),
            (std::vector<std::string>{R"({"code":"KeyA","down":true,"repeat":false,"type":"key"})",
                                      R"({"text":"你好","type":"text"})",
                                      R"({"button":2,"clicks":1,"down":true,"type":"button","x":0.0,"y":1.0})"}));
}

TEST(WsInput, BackendFailureTurnsControlOff) {
  WsSessionHarness h;
  confirmed_hevc(h);
  h.push_json({{"type", "control"}, {"enabled", true}});
  h.next_json();
  h.backend->queue_json("key", {{"error", "注入失败"}});
  h.push_json({{"type", "key"}, {"code", "Enter"}, {"down", true}, {"repeat", false}});
  EXPECT_EQ(h.next_json(), json::parse(R"({"enabled":false,"error":"注入失败","type":"control"})"));
  EXPECT_EQ(h.backend->requests().back(), R"({"enabled":false,"type":"control"})");
  h.push_json(POINTER);
  EXPECT_EQ(h.next_json()["type"], "input_error");
}

TEST(WsInput, ARefusalOfTheBackendKeepsControl) {
  WsSessionHarness h;
  confirmed_hevc(h);
  h.push_json({{"type", "control"}, {"enabled", true}});
  h.next_json();
  const std::size_t controls = h.backend->count("control");
  h.backend->queue_json("text", {{"refused", "文本不能含制表符、换行符和退格符以外的控制字符"}});
  h.push_json({{"type", "text"}, {"text", "a\x01" "b"}});
  EXPECT_EQ(h.next_json(), json::parse(R"({"message":"文本不能含制表符、换行符和退格符以外的控制字符","type":"input_error"})"));
  h.push_json(POINTER);
  ASSERT_TRUE(h.backend->wait_for("pointer", 1)) << "input is still forwarded";
  EXPECT_EQ(h.backend->count("control"), controls) << "control was not turned off";
}

TEST(WsInput, ReleaseFailureEndsTheSession) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.backend->queue_json("release", {{"error", "释放失败"}});
  h.push_json({{"type", "release"}});
  EXPECT_EQ(h.outcome(), "释放失败");
}

}  // namespace
}  // namespace corvala
