// The session loop against a scripted backend: start, rate windows, time-outs,
// login checks, pings and every way a session ends.

#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "server/testing/ws_session_harness.h"

namespace corvala {
namespace {

using nlohmann::json;
using Kind = WsIncoming::Kind;
using namespace std::chrono_literals;

const json POINTER = {{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}};
const json VIDEO_READY = {{"type", "video_ready"}, {"generation", 0}};

// Starts a session in JPEG mode, takes one frame and turns control on.
void control_on_after_a_frame(WsSessionHarness& h) {
  h.start();
  h.next_json();
  h.backend->queue_reply("frame", std::vector<std::uint8_t>{0xFF, 0xD8});
  h.push_json({{"type", "frame"}});
  h.advance(100ms);
  h.next_binary();
  h.push_json({{"type", "control"}, {"enabled", true}});
  EXPECT_EQ(h.next_json()["enabled"], true);
}

TEST(WsSessionStart, GreetsWithHelloAfterBeginAndStatus) {
  WsSessionHarness h;
  h.backend->set_formats({"jpeg", "hevc-fmp4"});
  h.backend->set_status({{"capture", true}, {"ready", false}, {"displayWidth", 800}});
  h.start();
  json hello = h.next_json();
  EXPECT_EQ(hello, json::parse(R"({"capabilities":{"controlProtocol":2,"generationEpoch":true,"videoPrefetch":3},
      "formats":["jpeg","hevc-fmp4"],"identity":{"build":"b","hostInstance":"h","sessionId":"s"},
      "status":{"capture":true,"displayWidth":800,"ready":false},"type":"hello"})"));
  // Members go out in ascending key order.
  EXPECT_EQ(h.sent_text(0).rfind(R"({"capabilities":)", 0), 0u);
  EXPECT_EQ(h.backend->requests(), (std::vector<std::string>{R"({"type":"begin"})", R"({"type":"status"})"}));
}

TEST(WsSessionStart, EndsBeforeHelloOnBackendFaults) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktopBackend&)> script;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"begin refused", [](auto& b) { b.queue_json("begin", {{"error", "桌面忙"}, {"ok", false}}); }, "桌面忙"},
      {"begin throws", [](auto& b) { b.queue_throw("begin"); }, "桌面后台异常"},
      {"begin error text", [](auto& b) { b.queue_reply("begin", std::unexpected(std::string("{\"raw\":1}"))); },
       "{\"raw\":1}"},
      {"status not JSON", [](auto& b) { b.queue_reply("status", std::vector<std::uint8_t>{'x'}); }, "桌面后台响应无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsSessionHarness h;
    c.script(*h.backend);
    h.start();
    EXPECT_EQ(h.outcome(), c.outcome);
    EXPECT_EQ(h.unread(), 0u);
  }
}

TEST(WsSessionStart, HelloNotSentEndsQuietly) {
  WsSessionHarness h;
  h.fail_sends_from(0);
  h.start();
  EXPECT_EQ(h.outcome(), "");
}

TEST(WsSessionLoop, EndsOnSocketItemsAndBadMessages) {
  struct Case {
    Kind kind;
    std::string payload;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {Kind::End, "", ""},
      {Kind::Close, "", ""},
      {Kind::Binary, "", "客户端只能发送 JSON 控制消息"},
      {Kind::Text, R"({"type":"frame","x":1})", "控制消息无效"},
      {Kind::Text, R"({"type":"pointer","x":2,"y":0})", "坐标必须在 0 到 1 之间"},
      {Kind::Text, R"({"type":"key","code":"Insert","down":true,"repeat":false})", "不支持此按键"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    WsSessionHarness h;
    h.start();
    h.next_json();
    h.push(c.kind, c.payload);
    EXPECT_EQ(h.outcome(), c.outcome);
    EXPECT_EQ(h.unread(), 0u);
  }
}

TEST(WsSessionLoop, PingAndPongKeepGoing) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.push(Kind::Ping);
  h.push(Kind::Pong);
  h.push_json({{"type", "ping"}});
  EXPECT_EQ(h.next_json()["type"], "status");
  EXPECT_FALSE(h.ended_within(0ms));
}

TEST(WsSessionLoop, StopSignalEndsQuietlyEvenWithItsOldValue) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.send_stop(false);
  EXPECT_EQ(h.outcome(), "");
}

TEST(WsSessionLoop, RateWindows) {
  struct Case {
    const char* name;
    int media;  // video_ready messages (no backend call in jpeg mode)
    int input;  // pointer messages (answered with input_error while control is off)
    int extra_pongs;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"240 media and 240 input pass; the 481st message ends it", 240, 240, 1, "输入请求过快，已断开连接"},
      {"the 241st media message", 241, 0, 0, "媒体/会话请求过快，已断开连接"},
      {"the 241st input message", 0, 241, 0, "输入请求过快，已断开连接"},
      {"480 control frames pass, the 481st ends it", 0, 0, 481, "输入请求过快，已断开连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsSessionHarness h;
    h.start();
    h.next_json();
    for (int i = 0; i < c.media; ++i) h.push_json(VIDEO_READY);
    for (int i = 0; i < c.input; ++i) h.push_json(POINTER);
    for (int i = 0; i < c.extra_pongs; ++i) h.push(Kind::Pong);
    EXPECT_EQ(h.outcome(), c.outcome);
    EXPECT_EQ(h.unread(), static_cast<std::size_t>(std::min(c.input, 240)));
  }
}

TEST(WsSessionLoop, AMessageOneSecondLaterOpensANewWindow) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  for (int i = 0; i < 240; ++i) h.push_json(POINTER);
  for (int i = 0; i < 240; ++i) h.next_json();
  h.advance(1s);
  for (int i = 0; i < 240; ++i) h.push_json(POINTER);
  for (int i = 0; i < 240; ++i) EXPECT_EQ(h.next_json()["type"], "input_error");
  EXPECT_FALSE(h.ended_within(0ms));
}

TEST(WsSessionLoop, ActivityTimeOutAfterMoreThanFifteenSeconds) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  ASSERT_TRUE(h.wait_login_checks(1));  // the first tick is due at once
  h.advance(15s);
  ASSERT_TRUE(h.wait_login_checks(16));  // ticks at +1 s .. +15 s handled
  h.push(Kind::Ping);                    // a control frame alone keeps the session alive
  h.push_json({{"type", "ping"}});
  EXPECT_EQ(h.next_json()["type"], "status");  // still running after exactly 15 s
  h.advance(15s);
  ASSERT_TRUE(h.wait_login_checks(32));
  EXPECT_FALSE(h.ended_within(0ms));
  h.advance(1s);
  EXPECT_EQ(h.outcome(), "连接超时，已释放鼠标键盘");
}

// Messages that wait while a desktop request takes longer than the time-out
// are the browser's activity; once nothing waits, the time-out runs again.
TEST(WsSessionLoop, MessagesWaitingBehindASlowRequestKeepTheSessionAlive) {
  // The loop takes the tick or the waiting message first at random: several
  // sessions see both orders.
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    WsSessionHarness h;
    h.start();
    h.next_json();
    h.backend->queue_held("status", json_reply({{"capture", true}, {"control", false}, {"ready", true}}));
    h.push_json({{"type", "ping"}});
    ASSERT_TRUE(h.backend->wait_for("status", 2));
    h.push_json({{"type", "ping"}});
    h.advance(20s);
    h.backend->release_held();
    // The first tick, both pings and twenty ticks.
    ASSERT_TRUE(h.wait_login_checks(23)) << h.outcome();
    EXPECT_FALSE(h.ended_within(0ms)) << h.outcome();
    EXPECT_EQ(h.next_json()["type"], "status");
    EXPECT_EQ(h.next_json()["type"], "status");
    if (run > 0) continue;
    h.advance(16s);
    EXPECT_EQ(h.outcome(), "连接超时，已释放鼠标键盘");
  }
}

TEST(WsSessionLoop, LogoutEndsTheSessionAtTheNextTickOrMessage) {
  {
    WsSessionHarness h;
    h.start();
    h.next_json();
    ASSERT_TRUE(h.wait_login_checks(1));
    h.set_login_valid(false);
    h.advance(1s);
    EXPECT_EQ(h.outcome(), "会话已退出或过期，请重新登录");
  }
  {
    WsSessionHarness h;
    h.start();
    h.next_json();
    ASSERT_TRUE(h.wait_login_checks(1));
    h.set_login_valid(false);
    h.push_json({{"type", "ping"}});
    EXPECT_EQ(h.outcome(), "会话已失效");
    EXPECT_EQ(h.backend->count("status"), 1u);  // the ping never reached the backend
  }
}

TEST(WsSessionPing, AnswersWithStatusClientTimeAndServerTime) {
  WsSessionHarness h;
  h.backend->set_status({{"capture", true}, {"ready", true}, {"control", false}, {"videoGeneration", "x"}});
  h.start();
  h.next_json();
  h.push_json({{"type", "ping"}, {"clientTime", 5}});
  h.push_json({{"type", "ping"}});
  json first = h.next_json();
  EXPECT_EQ(first["clientTime"], 5);
  EXPECT_EQ(first["serverTime"], FakeWallClock::START_UNIX_MILLIS);
  EXPECT_EQ(first["status"]["videoGeneration"], 0);
  EXPECT_EQ(first["status"]["mediaDelivery"], json::parse(R"({"backendMs":0.0,"emptyPolls":0,"lastSendMs":0.0,
      "packetsDelivered":0,"requestGapMs":0.0})"));
  EXPECT_TRUE(h.next_json()["clientTime"].is_null());
}

TEST(WsSessionPing, BackendStatusWithoutControlTurnsControlOff) {
  WsSessionHarness h;
  control_on_after_a_frame(h);
  std::size_t control_requests = h.backend->count("control");
  h.push_json({{"type", "ping"}});
  EXPECT_EQ(h.next_json(), json::parse(R"({"enabled":false,"type":"control"})"));
  EXPECT_EQ(h.next_json()["type"], "status");
  EXPECT_EQ(h.backend->count("control"), control_requests);
  h.push_json(POINTER);
  EXPECT_EQ(h.next_json()["type"], "input_error");
}

// Input the desktop queued may fail after its reply: the status then tells why
// control went off.
TEST(WsSessionPing, AnInputFailureInTheStatusComesWithTheControlOffNotice) {
  WsSessionHarness h;
  control_on_after_a_frame(h);
  h.backend->queue_json("status", {{"capture", true}, {"control", false}, {"ready", true},
                                   {"inputError", "系统拒绝了输入注入（1/4）"}});
  h.push_json({{"type", "ping"}});
  EXPECT_EQ(h.next_json(), json::parse(R"({"enabled":false,"error":"系统拒绝了输入注入（1/4）","type":"control"})"));
  EXPECT_EQ(h.next_json()["type"], "status");
}

TEST(WsSessionPing, StatusFailureEndsTheSession) {
  WsSessionHarness h;
  h.start();
  h.next_json();
  h.backend->queue_json("status", {{"error", "状态不可用"}});
  h.push_json({{"type", "ping"}});
  EXPECT_EQ(h.outcome(), "状态不可用");
}

TEST(WsSessionSend, AFailedSendEndsQuietly) {
  WsSessionHarness h;
  h.fail_sends_from(1);
  h.start();
  h.next_json();
  h.push_json({{"type", "ping"}});
  EXPECT_EQ(h.outcome(), "");
}

}  // namespace
}  // namespace corvala
