#include "desktop/windows_desktop.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/desktop_test_fixture.h"
#include "desktop/jpeg_test_support.h"

namespace corvala {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* IDLE_ENCODER_LINE =
    "CPU default · cpu-bgra-nv12 · 自动 · NVIDIA 优先；未运行 HEVC（JPEG 模式或尚未启动）";

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// ---------------------------------------------------------------- dispatch

TEST_F(DesktopTest, EveryRequestTypeWhileIdle) {
  const struct {
    const char* request;
    const char* reply;  // exact reply text, or null when an error is expected
    const char* error;
  } cases[] = {
      {R"({"type":"release"})", R"({"ok":true})", nullptr},
      {R"({"type":"control","enabled":false})", R"({"ok":true})", nullptr},
      {R"({"type":"control","enabled":true})", nullptr, "屏幕采集或输入权限尚未就绪"},
      {R"({"type":"frame"})", "", nullptr},
      {R"({"type":"video_packet"})", "", nullptr},
      {R"({"type":"pointer","x":0.5,"y":0.5})", nullptr, "控制尚未开启"},
      {R"({"type":"button","button":0,"down":true})", nullptr, "控制尚未开启"},
      {R"({"type":"scroll","dy":1})", nullptr, "控制尚未开启"},
      {R"({"type":"key","code":"KeyA","down":true})", nullptr, "控制尚未开启"},
      {R"({"type":"text","text":"a"})", nullptr, "控制尚未开启"},
      {R"({"type":"Status"})", nullptr, "未知桌面请求"},
      {R"({"type":7})", nullptr, "未知桌面请求"},
      {R"({"kind":"status"})", nullptr, "未知桌面请求"},
      {R"([1,2])", nullptr, "未知桌面请求"},
      {R"({"type":"stream","format":"HEVC-FMP4"})", nullptr, "不支持的画面格式"},
      {R"({"type":"begin","format":"png"})", nullptr, "不支持的画面格式"},
      {R"({"type":"end"})", R"({"ok":true})", nullptr},
  };
  for (const auto& c : cases) {
    auto reply = desktop->handle_request(c.request);
    if (c.reply) {
      ASSERT_TRUE(reply.has_value()) << c.request << " -> " << reply.error();
      EXPECT_EQ(std::string(reply->begin(), reply->end()), c.reply) << c.request;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.request;
      EXPECT_EQ(reply.error(), c.error) << c.request;
    }
  }
  EXPECT_EQ(input->call_count(), 0u);
  EXPECT_EQ(screen->start_calls(), 0u);  // frame and packet requests start nothing while idle
}

TEST_F(DesktopTest, RequestsThatAreNotJson) {
  const std::string from_handle = error("{\"type\":");
  EXPECT_FALSE(from_handle.empty());
  EXPECT_FALSE(from_handle.starts_with("请求无效"));
  std::lock_guard lock(desktop->lifecycle_mutex());
  auto direct = desktop->dispatch_request("nope");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().starts_with("请求无效：")) << direct.error();
}

// The JSON reader stops at a NUL byte and skips a leading byte-order mark:
// such a text is refused instead of read as the JSON before or after them.
TEST_F(DesktopTest, TextTheJsonReaderWouldNotSeeIsRefused) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      "{\"type\":\"begin\"}\0"sv,
      "{\"type\":\"begin\"}\0{\"type\":\"end\"}"sv,
      "\xEF\xBB\xBF{\"type\":\"begin\"}"sv,
  };
  for (const std::string_view request : cases) {
    EXPECT_FALSE(error(request).empty());
    std::lock_guard lock(desktop->lifecycle_mutex());
    EXPECT_FALSE(desktop->browser_owned());
    auto direct = desktop->dispatch_request(request);
    ASSERT_FALSE(direct.has_value());
    EXPECT_TRUE(direct.error().starts_with("请求无效：")) << direct.error();
  }
  EXPECT_EQ(screen->start_calls(), 0u);
}

TEST_F(DesktopTest, BrowserOwnershipFollowsBeginWithoutFormatAndEnd) {
  const struct {
    const char* request;
    bool owned_after;
  } steps[] = {
      {R"({"type":"begin","format":"jpeg"})", false}, {R"({"type":"begin","format":null})", false},
      {R"({"type":"stream"})", false},                 {R"({"type":"begin"})", true},
      {R"({"type":"stream","format":"jpeg"})", true},  {R"({"type":"status"})", true},
      {R"({"type":"end"})", false},                    {R"({"type":"begin","format":"x"})", false},
  };
  for (const auto& step : steps) {
    (void)desktop->handle_request(step.request);
    clock->advance(6s);  // past the capture start throttle
    std::lock_guard lock(desktop->lifecycle_mutex());
    EXPECT_EQ(desktop->browser_owned(), step.owned_after) << step.request;
  }
  // A failing begin still marks ownership.
  screen->set_primary_monitor(std::unexpected(PlatformError{"gone", "diag"}));
  EXPECT_FALSE(error(R"({"type":"begin"})").empty());
  std::lock_guard lock(desktop->lifecycle_mutex());
  EXPECT_TRUE(desktop->browser_owned());
}

// ---------------------------------------------------------------- status

TEST_F(DesktopTest, StatusBeforeAnyBegin) {
  const json s = status();
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{
                            "capture", "control", "displayHeight", "displayWidth", "encoder",
                            "format", "input", "inputError", "media", "mediaEpoch", "mediaError",
                            "mediaPipeline", "mediaTimings", "message", "ready"}));
  EXPECT_EQ(s["capture"], true);
  EXPECT_EQ(s["input"], true);
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["control"], false);
  EXPECT_EQ(s["displayWidth"], 0);
  EXPECT_EQ(s["displayHeight"], 0);
  EXPECT_EQ(s["media"], "jpeg");
  EXPECT_EQ(s["mediaEpoch"], nullptr);
  EXPECT_EQ(s["mediaError"], nullptr);
  EXPECT_EQ(s["inputError"], nullptr);
  EXPECT_EQ(s["encoder"], IDLE_ENCODER_LINE);
  EXPECT_EQ(s["format"], "auto");
  EXPECT_EQ(s["message"], "");
  const json& pipeline = s["mediaPipeline"];
  EXPECT_EQ(pipeline["pipeline"], "cpu-bgra-nv12");
  EXPECT_EQ(pipeline["state"], "active");
  EXPECT_EQ(pipeline["backend"], "cpu");
  EXPECT_EQ(pipeline["requestedBackend"], "cpu");
  EXPECT_EQ(pipeline["buildLabel"], "CPU default");
  for (const char* key : {"captureReadbackMs", "gpuConvertMs", "nv12ReadbackMs", "gpuFallbackCount",
                          "captureRestartCount", "captureFrameErrors"}) {
    EXPECT_EQ(pipeline[key], 0) << key;
  }
  for (const char* key : {"lastGpuError", "lastCaptureError", "wgcStart"}) {
    EXPECT_EQ(pipeline[key], nullptr) << key;
  }
  EXPECT_EQ(pipeline.size(), 14u);
  // JPEG mode: the capture diagnostics and the encoder backend, no encoder members.
  json expected_timings = pipeline;
  expected_timings["encoderBackend"] = "media-foundation-hevc-mft";
  EXPECT_EQ(s["mediaTimings"], expected_timings);
}

TEST_F(DesktopTest, JpegOnlyDesktopReportsItsCodecModeAndTheGpuLabels) {
  build(DesktopSettings{1920, 75, 10, EncoderPreference::Intel, true, "gpu-nv12"});
  const json s = status();
  EXPECT_EQ(s["format"], "jpeg");
  EXPECT_EQ(s["encoder"],
            "GPU-NV12 experimental v1 · gpu-bgra-nv12-cpu-readback · 仅 Intel 集成显卡；"
            "未运行 HEVC（JPEG 模式或尚未启动）");
  EXPECT_EQ(s["mediaPipeline"]["requestedBackend"], "gpu-nv12");
  EXPECT_EQ(s["mediaPipeline"]["backend"], "gpu-nv12");
  EXPECT_EQ(s["mediaPipeline"]["buildLabel"], "GPU-NV12 experimental v1");
}

TEST_F(DesktopTest, GpuPipelineOnlyForTheExactValue) {
  for (const char* value : {"GPU-NV12", "gpu-nv12 ", ""}) {
    build(DesktopSettings{1920, 75, 10, EncoderPreference::Auto, false, value});
    EXPECT_EQ(status()["mediaPipeline"]["requestedBackend"], "cpu") << value;
  }
}

// ---------------------------------------------------------------- streaming and control

TEST_F(DesktopTest, ReadyOnceAFrameIsStoredAndNotAfterEnd) {
  ok(R"({"type":"begin"})");
  json s = status();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["displayWidth"], 1920);  // the monitor size of the capture start
  EXPECT_TRUE(screen->pump_frame(FakeFrameSpec::solid(640, 480, 1, 2, 3)));
  EXPECT_EQ(status()["ready"], false);  // nobody asked for frames yet: skipped
  ok(R"({"type":"frame"})");
  ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(640, 480, 1, 2, 3)));
  s = status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["displayWidth"], 640);
  EXPECT_EQ(s["displayHeight"], 480);

  ok(R"({"type":"end"})");
  s = status();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["displayWidth"], 1920);
  EXPECT_EQ(screen->stop_calls(), 1u);
  EXPECT_TRUE(bytes(R"({"type":"frame"})").empty());
}

TEST_F(DesktopTest, ControlGatesInputAndEveryStreamChangeReleasesHeldInput) {
  begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0));
  EXPECT_EQ(ok(R"({"type":"control","enabled":true})"), R"({"ok":true})");
  EXPECT_EQ(status()["control"], true);
  ok(R"({"type":"key","code":"KeyA","down":true})");
  ok(R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true})");

  const struct {
    const char* request;
  } releasers[] = {{R"({"type":"release"})"},
                   {R"({"type":"control","enabled":1})"},
                   {R"({"type":"stream","format":"jpeg"})"},
                   {R"({"type":"end"})"}};
  for (const auto& r : releasers) {
    ok(R"({"type":"begin"})");
    clock->advance(6s);
    ok(R"({"type":"frame"})");
    ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0)));
    ok(R"({"type":"control","enabled":true})");
    const std::size_t calls = input->call_count();
    ok(R"({"type":"key","code":"KeyA","down":true})");
    ok(R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true})");
    ASSERT_TRUE(input->wait_for_calls(calls + 2));
    input->clear();
    ok(r.request);
    EXPECT_EQ(input->injected(),
              (std::vector<InputRecord>{InputRecord::keyboard_record({0x1E, 0xA}),
                                        InputRecord::mouse_record({0, 0, 0, MOUSE_FLAG_LEFT_UP})}))
        << r.request;
    input->clear();
    ok(R"({"type":"release"})");  // nothing is held any more
    EXPECT_TRUE(input->batches().empty()) << r.request;
    const bool control_stays = std::string(r.request) == R"({"type":"release"})";
    EXPECT_EQ(status()["control"], control_stays) << r.request;
    clock->advance(6s);
  }
}

TEST_F(DesktopTest, InjectedInputReachesTheInjectorAndItsErrorsComeBack) {
  begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0));
  ok(R"({"type":"control","enabled":true})");
  input->clear();
  ok(R"({"type":"pointer","x":1,"y":0})");
  ASSERT_TRUE(input->wait_for_calls(1));
  EXPECT_EQ(input->injected(),
            (std::vector<InputRecord>{InputRecord::mouse_record({65535, 0, 0, 0x8001})}));
  // A request of a form that cannot be carried out is refused at once; control stays.
  input->clear();
  EXPECT_EQ(ok(R"({"type":"button","button":3,"down":true})"), R"({"refused":"不支持此鼠标按钮"})");
  EXPECT_EQ(ok(R"({"type":"text","text":"a\u0001b"})"),
            R"({"refused":"文本不能含制表符、换行符和退格符以外的控制字符"})");
  EXPECT_EQ(status()["control"], true);
  EXPECT_EQ(status()["inputError"], nullptr);
  // Input goes on, in order: nothing of the refused requests came before it.
  const std::size_t calls = input->call_count();
  ok(R"({"type":"pointer","x":0,"y":1})");
  ASSERT_TRUE(input->wait_for_calls(calls + 1));
  EXPECT_EQ(input->injected(), (std::vector<InputRecord>{InputRecord::mouse_record({0, 65535, 0, 0x8001})}));
}

// A queued request that fails turns control off as a failed reply would have:
// the failure reaches the next input reply and every status until control or
// the stream changes, and nothing queued after it is carried out.
TEST_F(DesktopTest, AQueuedFailureTurnsControlOffAndIsReported) {
  begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0));
  ok(R"({"type":"control","enabled":true})");
  const std::size_t calls = input->call_count();
  ok(R"({"type":"key","code":"ShiftLeft","down":true})");
  ASSERT_TRUE(input->wait_for_calls(calls + 1));
  input->hold_sends();
  input->accept_only(calls + 1, 1);
  auto request = [this](const char* text) {
    return std::async(std::launch::async, [this, text] { return desktop->handle_request(text); });
  };
  auto text = request(R"({"type":"text","text":"ab"})");
  const bool held = input->wait_for_held_send();
  if (!held) input->release_sends();
  ASSERT_TRUE(held);
  bool queued = text.wait_for(10s) == std::future_status::ready;
  auto key = request(R"({"type":"key","code":"KeyB","down":true})");
  queued = key.wait_for(10s) == std::future_status::ready && queued;
  input->clear();
  input->release_sends();
  ASSERT_TRUE(queued) << "the text was typed in front of its reply";
  EXPECT_TRUE(text.get().has_value()) << "queued: the reply cannot know yet";
  EXPECT_TRUE(key.get().has_value());
  // The text's refusal, then the release of Shift; KeyB never goes out.
  ASSERT_TRUE(input->wait_for_calls(calls + 3));
  EXPECT_EQ(input->injected(), (std::vector<InputRecord>{InputRecord::keyboard_record({'a', KEY_FLAG_UNICODE}),
                                                         InputRecord::keyboard_record({0x2A, 0xA})}));

  const std::string refused = "系统拒绝了输入注入（1/4）";
  json s = status();
  EXPECT_EQ(s["control"], false);
  EXPECT_EQ(s["inputError"], refused);
  EXPECT_EQ(error(R"({"type":"pointer","x":0.5,"y":0.5})"), refused);
  EXPECT_EQ(status()["inputError"], refused);  // read by the GUI host too: not used up
  ok(R"({"type":"control","enabled":true})");
  EXPECT_EQ(status()["inputError"], nullptr);
  ok(R"({"type":"pointer","x":0.5,"y":0.5})");
  EXPECT_TRUE(input->wait_for_calls(calls + 4));
  EXPECT_EQ(input->batches().size(), 3u) << "nothing after the failure was carried out";
}

// ---------------------------------------------------------------- the input queue

constexpr const char* LONG_TEXT_REQUEST =
    R"({"type":"text","text":"The quick brown fox jumps over the lazy dog; 敏捷的棕色狐狸跳过了懒狗。"})";

class DesktopInputQueueTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0));
    ok(R"({"type":"control","enabled":true})");
  }

  // Runs the request on a thread of its own; `answered` tells whether it was
  // answered within a generous bound.
  std::future<DesktopReply> request_async(std::string request) {
    return std::async(std::launch::async, [this, request] { return desktop->handle_request(request); });
  }
  static bool answered(std::future<DesktopReply>& reply) { return reply.wait_for(10s) == std::future_status::ready; }

  // A text that types, held by the injector in its first batch.
  void hold_a_text() {
    input->hold_sends();
    text_reply = request_async(LONG_TEXT_REQUEST);
    ASSERT_TRUE(input->wait_for_held_send());
  }

  void TearDown() override { input->release_sends(); }  // nothing stays held if a check failed

  std::future<DesktopReply> text_reply;
};

TEST_F(DesktopInputQueueTest, FramesStatusAndLaterInputAreAnsweredWhileATextTypesAndInputKeepsItsOrder) {
  ASSERT_NO_FATAL_FAILURE(hold_a_text());
  ASSERT_TRUE(answered(text_reply));
  EXPECT_TRUE(text_reply.get().has_value());
  auto frame = request_async(R"({"type":"frame"})");
  auto state = request_async(R"({"type":"status"})");
  const bool frame_answered = answered(frame), status_answered = answered(state);
  // A key, then a pointer move, sent after the text.
  auto key = request_async(R"({"type":"key","code":"KeyA","down":true})");
  bool input_answered = answered(key);
  auto pointer = request_async(R"({"type":"pointer","x":1,"y":0})");
  input_answered = answered(pointer) && input_answered;
  const std::size_t calls = input->call_count();
  input->release_sends();
  ASSERT_TRUE(frame_answered && status_answered && input_answered) << "held up by the text";
  EXPECT_TRUE(pointer.get().has_value());
  const DesktopReply picture = frame.get();
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->at(0), 0xFF);  // a JPEG image
  EXPECT_TRUE(state.get().has_value());
  EXPECT_TRUE(key.get().has_value());

  // The text's batches, then the key, then the pointer move.
  ASSERT_TRUE(input->wait_for_calls(calls + 4));
  const auto batches = input->batches();
  ASSERT_EQ(batches.size(), calls + 4);
  std::vector<InputRecord> text_records;
  for (std::size_t i = calls; i < calls + 2; ++i) {
    text_records.insert(text_records.end(), batches[i].begin(), batches[i].end());
  }
  EXPECT_EQ(text_records.size(), 2u * 58u);  // every UTF-16 unit pressed and released
  EXPECT_EQ(batches[calls + 2], (std::vector<InputRecord>{InputRecord::keyboard_record({0x1E, KEY_FLAG_SCANCODE})}));
  EXPECT_EQ(batches[calls + 3], (std::vector<InputRecord>{InputRecord::mouse_record({65535, 0, 0, 0x8001})}));
}

// Every stop ends a text at once: the rest is dropped, held keys are released
// while the injector is interrupted, and it is resumed afterwards.
TEST_F(DesktopInputQueueTest, EveryStopEndsATextAtOnceAndReleasesWhatIsHeld) {
  const std::vector<std::string> stops = {R"({"type":"release"})", R"({"type":"control","enabled":false})",
                                          R"({"type":"end"})", "destruction"};
  for (const std::string& stop : stops) {
    SCOPED_TRACE(stop);
    build();
    clock->advance(6s);
    begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0));
    ok(R"({"type":"control","enabled":true})");
    const std::size_t calls = input->call_count();
    ok(R"({"type":"key","code":"ShiftLeft","down":true})");
    ASSERT_TRUE(input->wait_for_calls(calls + 1));
    ASSERT_NO_FATAL_FAILURE(hold_a_text());
    auto key = request_async(R"({"type":"key","code":"KeyA","down":true})");  // queued behind the text
    const bool key_queued = answered(key);
    const std::size_t interrupts = input->interrupt_count(), resumes = input->resume_count();
    input->clear();

    std::future<void> stopped = std::async(std::launch::async, [&] {
      if (stop == "destruction") {
        desktop.reset();
      } else {
        ok(stop);
      }
    });
    const bool at_once = stopped.wait_for(10s) == std::future_status::ready;
    input->release_sends();
    ASSERT_TRUE(key_queued) << "the key waited for the text";
    ASSERT_TRUE(at_once) << "the stop waited for the text";
    EXPECT_EQ(input->injected(), (std::vector<InputRecord>{InputRecord::keyboard_record({0x2A, 0xA})}))
        << "only Shift's release, nothing of the text or the key after it";
    EXPECT_EQ(input->interrupt_count(), interrupts + 1);
    EXPECT_EQ(input->resume_count(), resumes + 1);
    EXPECT_FALSE(input->interrupted());
  }
}

TEST_F(DesktopInputQueueTest, TheBacklogIsBoundedAndPointerMovesTakeEachOthersPlace) {
  ASSERT_NO_FATAL_FAILURE(hold_a_text());
  auto first = request_async(R"({"type":"pointer","x":0.5,"y":0.5})");
  const bool queued = answered(first);
  if (!queued) input->release_sends();
  ASSERT_TRUE(queued) << "the pointer move waited for the text";
  for (int i = 0; i < 3000; ++i) ok(R"({"type":"pointer","x":0.5,"y":0.5})");
  for (std::size_t i = 1; i < DesktopInputQueue::CAPACITY; ++i) ok(R"({"type":"key","code":"KeyA","down":false})");
  const std::string backlog(INPUT_BACKLOG_TEXT);
  EXPECT_EQ(error(R"({"type":"text","text":"x"})"), backlog);
  EXPECT_EQ(status()["control"], false);
  EXPECT_EQ(status()["inputError"], backlog);
}

// ---------------------------------------------------------------- capture session

TEST_F(DesktopTest, ExplicitStartsAreThrottledForFiveSeconds) {
  screen->push_start_refusal(CaptureStartFailure::Other, {"device busy", "E_ACCESSDENIED"});
  EXPECT_EQ(error(R"({"type":"begin"})"),
            "[capture/wgc-start] 无法启动屏幕采集线程：device busy; E_ACCESSDENIED");
  json pipeline = status()["mediaPipeline"];
  EXPECT_EQ(pipeline["captureFrameErrors"], 1);
  EXPECT_EQ(pipeline["lastCaptureError"],
            "[capture/wgc-start] 无法启动屏幕采集线程：device busy; E_ACCESSDENIED");
  clock->advance(4999ms);
  EXPECT_EQ(error(R"({"type":"begin"})"), "屏幕采集正在重启，请稍候");
  EXPECT_EQ(screen->start_calls(), 1u);
  clock->advance(1ms);
  ok(R"({"type":"begin"})");
  EXPECT_EQ(screen->start_calls(), 2u);
  // A running session is not restarted and no throttle is consulted.
  ok(R"({"type":"stream","format":"jpeg"})");
  EXPECT_EQ(screen->start_calls(), 2u);
}

TEST_F(DesktopTest, RefusedStreamLeavesTheReportedStateAlone) {
  screen->push_start_refusal(CaptureStartFailure::Other, {"no", "diag"});
  EXPECT_FALSE(error(R"({"type":"stream","format":"hevc-fmp4"})").empty());
  const json s = status();
  EXPECT_EQ(s["media"], "jpeg");
  EXPECT_TRUE(encoders->starts().empty());
  EXPECT_TRUE(bytes(R"({"type":"frame"})").empty());  // not active
  EXPECT_EQ(screen->start_calls(), 1u);
}

TEST_F(DesktopTest, AutomaticRestartRecreatesAnEndedSessionAtMostEveryFiveSeconds) {
  begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0));
  screen->last_session()->end_by_itself();
  screen->push_start_refusal(CaptureStartFailure::Other, {"lost", "diag"});
  clock->advance(6s);
  EXPECT_TRUE(bytes(R"({"type":"frame"})").empty());  // the restart failed: nothing, no error
  EXPECT_EQ(screen->start_calls(), 2u);
  clock->advance(4s);
  bytes(R"({"type":"frame"})");  // the newest frame stays until "end"
  EXPECT_EQ(screen->start_calls(), 2u);  // within 5 s of the automatic try: nothing done
  EXPECT_EQ(error(R"({"type":"begin"})"), "屏幕采集正在重启，请稍候");
  clock->advance(1s);
  bytes(R"({"type":"frame"})");
  EXPECT_EQ(screen->start_calls(), 3u);
  const json pipeline = status()["mediaPipeline"];
  EXPECT_EQ(pipeline["captureRestartCount"], 0);  // the ended session was taken out before
  EXPECT_EQ(pipeline["captureFrameErrors"], 0);
}

TEST_F(DesktopTest, RecreatedSessionIsCountedWithItsReason) {
  const struct {
    std::optional<PlatformError> end_error;
    const char* reason;
  } cases[] = {
      {std::nullopt, "WGC/DXGI capture session ended; session recreated"},
      {PlatformError{"display closed", "XIO"}, "WGC/DXGI access lost: display closed"},
  };
  for (const auto& c : cases) {
    build();
    begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 0));
    screen->last_session()->end_by_itself(c.end_error);
    clock->advance(5s);
    bytes(R"({"type":"frame"})");
    const json pipeline = status()["mediaPipeline"];
    EXPECT_EQ(pipeline["captureRestartCount"], 1);
    EXPECT_EQ(pipeline["lastCaptureError"], c.reason);
    EXPECT_TRUE(screen->last_session()->running());
    ok(R"({"type":"end"})");
    clock->advance(6s);
  }
}

TEST_F(DesktopTest, EndStopsTheSessionAndReportsOneThatEndedByItself) {
  ok(R"({"type":"begin"})");
  ok(R"({"type":"end"})");
  ok(R"({"type":"begin"})");  // a stopped running session clears the explicit throttle
  EXPECT_EQ(screen->start_calls(), 2u);

  screen->last_session()->end_by_itself();
  testing::internal::CaptureStderr();
  ok(R"({"type":"end"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "capture: 采集线程自行退出，未返回错误\n");
  EXPECT_EQ(error(R"({"type":"begin"})"), "屏幕采集正在重启，请稍候");

  clock->advance(5s);
  ok(R"({"type":"begin"})");
  screen->last_session()->end_by_itself(PlatformError{"device removed", "diag"});
  testing::internal::CaptureStderr();
  ok(R"({"type":"end"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "capture: 采集线程异常退出：device removed\n");
}

// However the stop of a running session went (one that would not leave in time
// has its connection broken, and reports it lost), the host asked for it: no
// failure is reported and the next begin is served at once.
TEST_F(DesktopTest, AStopOfARunningSessionIsNoFailureWhateverItMet) {
  ok(R"({"type":"begin"})");
  screen->last_session()->set_stop_error(
      PlatformError{"the connection to the X server was lost", "X I/O error on DISPLAY=:9"});
  testing::internal::CaptureStderr();
  ok(R"({"type":"end"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ok(R"({"type":"begin"})");
  EXPECT_EQ(screen->start_calls(), 2u);
}

TEST_F(DesktopTest, CapabilityReportAndRefusedOptionalSettings) {
  screen->set_property_present(CaptureProperty::Border, false);
  screen->set_property_present(CaptureProperty::DirtyRegion,
                               std::unexpected(PlatformError{"query failed", "0x80004005"}));
  screen->push_start_refusal(CaptureStartFailure::CursorUnsupported, {"no cursor", "diag"});
  testing::internal::CaptureStderr();
  ok(R"({"type":"begin"})");
  const std::string line = testing::internal::GetCapturedStderr();

  const json expected = json::parse(R"({
    "borderMode":"system-default","callbackPacingEnabled":true,
    "capabilities":{"borderSettingsSupported":false,"captureSupported":true,
      "cursorSettingsSupported":true,"dirtyRegionSupported":null,
      "minimumUpdateIntervalSupported":true,
      "queryErrors":["dirty-region: query failed; 0x80004005"]},
    "cursorMode":"system-default","dirtyRegionMode":"system-default","fps":10,
    "rejectedOptions":["cursor"],"updateIntervalMode":"custom"})");
  EXPECT_EQ(line, "capture: optional WGC setting rejected; retrying with " + expected.dump() + "\n");
  EXPECT_EQ(status()["mediaPipeline"]["wgcStart"], expected);
  const auto settings = screen->start_settings();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_TRUE(settings[0].cursor_in_frames);
  EXPECT_FALSE(settings[1].cursor_in_frames);
  EXPECT_FALSE(settings[1].border_off);
  EXPECT_FALSE(settings[1].dirty_region_report_only);
  EXPECT_EQ(settings[1].min_update_interval, std::chrono::nanoseconds(100ms));
  EXPECT_EQ(screen->mta_increments(), 1u);
  EXPECT_EQ(screen->mta_decrements(), 1u);
}

TEST_F(DesktopTest, RetryLineSurvivesAQueryErrorThatIsNotUtf8) {
  screen->set_property_present(CaptureProperty::DirtyRegion,
                               std::unexpected(PlatformError{"bad \xFF", "diag"}));
  screen->push_start_refusal(CaptureStartFailure::CursorUnsupported, {"no cursor", "diag"});
  testing::internal::CaptureStderr();
  auto reply = desktop->handle_request(R"({"type":"begin"})");
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reply.has_value());
  EXPECT_NE(line.find("dirty-region: bad \xEF\xBF\xBD; diag"), std::string::npos) << line;
}

TEST_F(DesktopTest, RetryRuleSwitchesOffEachRefusedOptionOnce) {
  using F = CaptureStartFailure;
  const struct {
    std::vector<F> refusals;
    bool started;
    std::size_t start_calls;
    std::vector<std::string> rejected;
  } cases[] = {
      {{F::BorderUnsupported, F::MinUpdateIntervalUnsupported, F::DirtyRegionUnsupported,
        F::CursorUnsupported},
       true, 5, {"border", "minimum-update-interval", "dirty-region", "cursor"}},
      {{F::CursorUnsupported, F::CursorUnsupported}, false, 2, {"cursor"}},
      {{F::SecondaryWindowsUnsupported}, false, 1, {}},
  };
  for (const auto& c : cases) {
    screen = std::make_shared<FakeScreenCapture>();
    for (F kind : c.refusals) screen->push_start_refusal(kind, {"refused", "diag"});
    build();
    testing::internal::CaptureStderr();
    auto reply = desktop->handle_request(R"({"type":"begin"})");
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.has_value(), c.started);
    EXPECT_EQ(screen->start_calls(), c.start_calls);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), std::ptrdiff_t(c.rejected.size()));
    EXPECT_EQ(status()["mediaPipeline"]["wgcStart"]["rejectedOptions"], json(c.rejected));
  }
}

TEST_F(DesktopTest, FailedCapabilityQueriesUseNoOptionalSetting) {
  const struct {
    const char* name;
    std::function<void(FakeScreenCapture&)> script;
    const char* query_error;
  } cases[] = {
      {"mta",
       [](FakeScreenCapture& s) { s.set_increment_mta_usage_error(StepError{0x8001010E, "wrong thread"}); },
       "CoIncrementMTAUsage [0x8001010E]: wrong thread"},
      {"ro",
       [](FakeScreenCapture& s) { s.set_ro_initialize_error(StepError{0x80004005, "failed"}); },
       "RoInitialize [0x80004005]: failed"},
  };
  for (const auto& c : cases) {
    screen = std::make_shared<FakeScreenCapture>();
    c.script(*screen);
    build();
    ok(R"({"type":"begin"})");
    const json caps = status()["mediaPipeline"]["wgcStart"]["capabilities"];
    EXPECT_EQ(caps["queryErrors"], json::array({c.query_error})) << c.name;
    EXPECT_EQ(caps["captureSupported"], nullptr) << c.name;
    EXPECT_EQ(caps["cursorSettingsSupported"], nullptr) << c.name;
    const CaptureSettings settings = *screen->last_settings();
    EXPECT_FALSE(settings.cursor_in_frames || settings.border_off ||
                 settings.min_update_interval.has_value() || settings.dirty_region_report_only)
        << c.name;
  }
  EXPECT_EQ(screen->ro_uninitializes(), 0u);
}

TEST_F(DesktopTest, MissingMonitorFailsBeforeAnyStart) {
  screen->set_primary_monitor(std::unexpected(PlatformError{"no display", "DISPLAY=:9"}));
  EXPECT_EQ(error(R"({"type":"begin"})"),
            "[capture/monitor-primary] 无法打开主显示器：no display; DISPLAY=:9");
  EXPECT_EQ(screen->start_calls(), 0u);
  EXPECT_EQ(status()["mediaPipeline"]["captureFrameErrors"], 0);
}

// ---------------------------------------------------------------- JPEG frames

// Top-left red, top-right green, bottom-left blue, bottom-right white.
FakeFrameSpec quadrants(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bgra;
  bgra.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const int quadrant = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
      static constexpr std::uint8_t COLOURS[4][4] = {
          {0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}};
      bgra.insert(bgra.end(), std::begin(COLOURS[quadrant]), std::end(COLOURS[quadrant]));
    }
  }
  return FakeFrameSpec::packed(width, height, std::move(bgra));
}

void expect_quadrants(const DecodedJpeg& image) {
  const int w = image.width;
  const int h = image.height;
  const struct {
    int x, y;
    std::uint8_t b, g, r;
  } samples[] = {{w / 4, h / 4, 0, 0, 255},
                 {3 * w / 4, h / 4, 0, 255, 0},
                 {w / 4, 3 * h / 4, 255, 0, 0},
                 {3 * w / 4, 3 * h / 4, 255, 255, 255}};
  for (const auto& s : samples) {
    const std::uint8_t* px = image.pixel(s.x, s.y);
    EXPECT_NEAR(px[0], s.b, 12) << s.x << "," << s.y;
    EXPECT_NEAR(px[1], s.g, 12) << s.x << "," << s.y;
    EXPECT_NEAR(px[2], s.r, 12) << s.x << "," << s.y;
  }
}

TEST_F(DesktopTest, JpegFramesAreCappedInWidthAndCarryTheWallClock) {
  const struct {
    std::uint32_t cap, width, height;
    int out_width, out_height;
  } cases[] = {{1920, 2560, 1440, 1920, 1080},
               {640, 1366, 768, 640, 360},
               {640, 640, 480, 640, 480},
               {640, 333, 91, 333, 91}};
  for (const auto& c : cases) {
    build(DesktopSettings{c.cap, 75, 10, EncoderPreference::Auto, false, std::nullopt});
    begin_with_frame(quadrants(c.width, c.height));
    wall_clock->set_unix_millis(0x0000018BCFE56800ull);
    const auto jpeg = bytes(R"({"type":"frame"})");
    ASSERT_GT(jpeg.size(), 18u);
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 18),
              (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'Q', 'O', 'R', 'T',
                                         0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}));
    const DecodedJpeg image = decode_jpeg(jpeg);
    EXPECT_EQ(image.width, c.out_width);
    EXPECT_EQ(image.height, c.out_height);
    EXPECT_EQ(image.subsampling, TJSAMP_420);
    expect_quadrants(image);
    ok(R"({"type":"end"})");
    clock->advance(6s);
  }
}

TEST_F(DesktopTest, JpegQualityIsClampedAndChoosesTheSubsampling) {
  const auto encode_at = [&](std::uint8_t quality) {
    build(DesktopSettings{1920, quality, 10, EncoderPreference::Auto, false, std::nullopt});
    begin_with_frame(quadrants(256, 128));
    auto jpeg = bytes(R"({"type":"frame"})");
    ok(R"({"type":"end"})");
    return jpeg;
  };
  EXPECT_EQ(decode_jpeg(encode_at(89)).subsampling, TJSAMP_420);
  EXPECT_EQ(decode_jpeg(encode_at(90)).subsampling, TJSAMP_444);
  EXPECT_EQ(encode_at(10), encode_at(30));
  EXPECT_EQ(encode_at(200), encode_at(95));
  EXPECT_NE(encode_at(30), encode_at(31));
}

TEST_F(DesktopTest, FrameRequestRecordsDemandEvenWhileIdleAndWallClockBefore1970IsZero) {
  bytes(R"({"type":"frame"})");  // inactive: nothing, but the demand counts
  ok(R"({"type":"begin"})");
  ASSERT_TRUE(screen->pump_frame(quadrants(64, 64)));
  EXPECT_EQ(status()["ready"], true);
  wall_clock->set_unix_millis(0);
  const auto jpeg = bytes(R"({"type":"frame"})");
  ASSERT_GT(jpeg.size(), 18u);
  EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 10, jpeg.begin() + 18),
            std::vector<std::uint8_t>(8, 0));
}

// A frame request asks the capture for a current frame and encodes that one,
// though it comes right after the stored frame; on an unchanged screen the
// capture delivers nothing and the stored frame is sent.
TEST_F(DesktopTest, AFrameRequestEncodesTheCapturesCurrentFrame) {
  begin_with_frame(FakeFrameSpec::solid(64, 64, 0, 0, 200));
  const auto session = screen->last_session();
  const std::size_t asked_before = session->frame_requests();
  session->queue_requested_frame(quadrants(64, 64));
  expect_quadrants(decode_jpeg(bytes(R"({"type":"frame"})")));
  clock->advance(100ms);
  expect_quadrants(decode_jpeg(bytes(R"({"type":"frame"})")));  // nothing changed: the stored frame
  EXPECT_EQ(session->frame_requests(), asked_before + 2);
}

TEST_F(DesktopTest, FramesAreKeptOnlyWithinThreeSecondsOfTheLastRequest) {
  const struct {
    std::chrono::milliseconds since_request;
    bool stored;
  } cases[] = {{2999ms, true}, {3000ms, false}};
  for (const auto& c : cases) {
    build();
    ok(R"({"type":"begin"})");
    ok(R"({"type":"frame"})");
    clock->advance(c.since_request);
    ASSERT_TRUE(screen->pump_frame(quadrants(64, 64)));
    EXPECT_EQ(status()["ready"], c.stored) << c.since_request.count();
    ok(R"({"type":"end"})");
    clock->advance(6s);
  }
}

// ---------------------------------------------------------------- the newest-frame slot

// A GPU frame of another shape stored after a BGRA frame must not change how
// the BGRA frame is read: the JPEG keeps the BGRA frame's own size and pixels.
TEST_F(DesktopTest, JpegReadsTheBgraFrameWithItsOwnSizeAfterAnNv12Frame) {
  const struct {
    std::uint32_t gpu_width, gpu_height;
  } cases[] = {{64, 256}, {512, 256}};  // same length, other shape; larger than the BGRA frame
  for (const auto& c : cases) {
    screen = std::make_shared<FakeScreenCapture>();
    screen->set_monitor_size(256, 64);
    build(DesktopSettings{1920, 75, 10, EncoderPreference::Auto, false, "gpu-nv12"});
    begin_with_frame(quadrants(256, 64), R"({"type":"begin","format":"hevc-fmp4"})");
    EXPECT_TRUE(bytes(R"({"type":"video_packet"})").empty());  // starts the encoder
    ASSERT_EQ(encoders->last_start().provider->provide().kind, ProvidedFrame::Kind::Bgra);
    clock->advance(1s);
    ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(c.gpu_width, c.gpu_height, 9, 9, 9)));
    ASSERT_EQ(encoders->last_start().provider->provide().kind, ProvidedFrame::Kind::Nv12);
    EXPECT_EQ(status()["displayWidth"], c.gpu_width);

    const DecodedJpeg image = decode_jpeg(bytes(R"({"type":"frame"})"));
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 64);
    expect_quadrants(image);
    ok(R"({"type":"end"})");
  }
}

// ---------------------------------------------------------------- HEVC feed

class HevcDesktopTest : public DesktopTest {
 protected:
  void SetUp() override {
    screen->set_monitor_size(1366, 768);
    build(SETTINGS);
  }

  std::vector<std::uint8_t> packet() { return bytes(R"({"type":"video_packet"})"); }

  // "stream" in hevc-fmp4 and the capture's first frame: the encoder starts
  // with the next packet request, at the size of that frame.
  FakeEncoderStart stream_hevc(std::uint32_t width = 1366, std::uint32_t height = 768) {
    ok(R"({"type":"stream","format":"hevc-fmp4"})");
    EXPECT_TRUE(screen->pump_frame(FakeFrameSpec::solid(width, height, 0, 0, 0)));
    EXPECT_TRUE(packet().empty());
    return encoders->last_start();
  }

  const DesktopSettings SETTINGS{640, 75, 30, EncoderPreference::Nvidia, false, std::nullopt};
};

TEST_F(HevcDesktopTest, EncoderStartsOnlyAtTheSizeOfTheCapturedFrames) {
  // The monitor size the capture start reads may lack a side (unreadable): the
  // encoder is never asked for 640 x 2 or 2 x 358, it waits for a frame.
  // The same on the GPU path, whose NV12 frames are made at a target size.
  const struct {
    std::uint32_t reported_width, reported_height;
    bool gpu;
  } cases[] = {{1366, 768, false}, {1366, 0, false}, {0, 768, false}, {0, 0, false},
               {1366, 768, true},  {1366, 0, true},  {0, 0, true}};
  for (const auto& c : cases) {
    screen->set_monitor_size(c.reported_width, c.reported_height);
    DesktopSettings settings = SETTINGS;
    if (c.gpu) settings.gpu_pipeline = "gpu-nv12";
    build(settings);
    const std::size_t starts_before = encoders->starts().size();
    ok(R"({"type":"stream","format":"hevc-fmp4"})");
    EXPECT_TRUE(packet().empty());
    EXPECT_EQ(encoders->starts().size(), starts_before) << c.reported_width << "x" << c.reported_height;
    EXPECT_EQ(status()["ready"], false);
    ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(1366, 768, 0, 0, 0)));
    EXPECT_TRUE(packet().empty());
    ASSERT_EQ(encoders->starts().size(), starts_before + 1) << c.reported_width << "x" << c.reported_height;
    const FakeEncoderStart start = encoders->last_start();
    EXPECT_EQ(start.width, 640u) << c.reported_width << "x" << c.reported_height << " gpu " << c.gpu;
    EXPECT_EQ(start.height, 358u) << c.reported_width << "x" << c.reported_height << " gpu " << c.gpu;
    EXPECT_EQ(start.reason, EncoderStartReason::StreamBegin);
    // The frames the encoder is then given are of that very size.
    const ProvidedFrame frame = start.provider->provide();
    EXPECT_EQ(frame.kind, c.gpu ? ProvidedFrame::Kind::Nv12 : ProvidedFrame::Kind::Bgra);
    EXPECT_EQ(frame.width, 640u);
    EXPECT_EQ(frame.height, 358u);
    EXPECT_EQ(status()["ready"], true);
    ok(R"({"type":"end"})");
    clock->advance(6s);
  }
}

TEST_F(HevcDesktopTest, AfterEachResizeOnlyANewEncoderAtTheNewSizeIsServed) {
  FakeEncoderStart running = stream_hevc();
  encoders->queue_packet(running, {1}, 1);
  EXPECT_EQ(packet(), std::vector<std::uint8_t>{1});
  // Screen-size changes, 2 s apart and then 300 ms apart: each ends the capture
  // session by itself. The old encoder has made one more packet by then.
  const struct {
    std::chrono::milliseconds after;  // since the previous change
    std::uint32_t width, height;
    std::uint32_t encoder_width, encoder_height;
  } resizes[] = {
      {2000ms, 1024, 768, 640, 480},
      {2000ms, 1920, 1080, 640, 360},
      {2000ms, 1366, 768, 640, 358},
      {300ms, 800, 600, 640, 480},
  };
  std::uint8_t old_marker = 2;
  for (const auto& r : resizes) {
    clock->advance(r.after);
    screen->set_monitor_size(r.width, r.height);
    screen->last_session()->end_by_itself();
    encoders->queue_packet(running, {old_marker++}, 1);
    const std::size_t starts_before = encoders->starts().size();
    const std::size_t sessions_before = screen->start_calls();
    EXPECT_TRUE(packet().empty()) << r.width;  // nothing of the old screen
    EXPECT_TRUE(running.stop->load()) << r.width;
    EXPECT_EQ(status()["ready"], false) << r.width;
    if (screen->start_calls() == sessions_before) {
      // A restart less than a second after the previous one waits for that second.
      clock->advance(1s - r.after);
      EXPECT_TRUE(packet().empty());
      ASSERT_EQ(screen->start_calls(), sessions_before + 1) << r.width;
    }
    EXPECT_EQ(encoders->starts().size(), starts_before) << "started before a frame of the new size";
    ASSERT_TRUE(screen->pump_frame(FakeFrameSpec::solid(r.width, r.height, 0, 0, 0)));
    EXPECT_TRUE(packet().empty());
    ASSERT_EQ(encoders->starts().size(), starts_before + 1) << r.width;
    running = encoders->last_start();
    EXPECT_EQ(running.width, r.encoder_width);
    EXPECT_EQ(running.height, r.encoder_height);
    EXPECT_EQ(running.reason, EncoderStartReason::RestartCaptureSize);
    EXPECT_EQ(status()["ready"], true);
    encoders->queue_packet(running, {0xAA}, 2);
    EXPECT_EQ(packet(), std::vector<std::uint8_t>{0xAA}) << r.width;
  }
  EXPECT_EQ(status()["mediaError"], nullptr);
}

// At each of its slots the encoder asks the capture for a current frame rather
// than taking the stored one, which can be up to an interval old; with nothing
// changed it gets the stored frame. Once the capture has stopped, a frame
// source still held by a draining encoder no longer reaches the session.
TEST_F(HevcDesktopTest, TheEncoderTakesTheCapturesCurrentFrame) {
  const FakeEncoderStart start = stream_hevc();  // the stored frame is black
  const auto session = screen->last_session();
  const auto first_pixel = [&] {
    const ProvidedFrame frame = start.provider->provide();
    EXPECT_EQ(frame.kind, ProvidedFrame::Kind::Bgra);
    EXPECT_EQ(frame.width, 640u);
    return frame.pixels && frame.pixels->size() >= 4
               ? std::vector<std::uint8_t>(frame.pixels->begin(), frame.pixels->begin() + 4)
               : std::vector<std::uint8_t>{};
  };
  const std::size_t asked_before = session->frame_requests();
  session->queue_requested_frame(FakeFrameSpec::solid(1366, 768, 0, 0, 200));
  EXPECT_EQ(first_pixel(), (std::vector<std::uint8_t>{0, 0, 200, 255}));
  EXPECT_EQ(first_pixel(), (std::vector<std::uint8_t>{0, 0, 200, 255}));  // unchanged: the stored one
  EXPECT_EQ(session->frame_requests(), asked_before + 2);

  ok(R"({"type":"end"})");
  const std::size_t asked_at_end = session->frame_requests();
  EXPECT_EQ(start.provider->provide().kind, ProvidedFrame::Kind::None);
  EXPECT_EQ(session->frame_requests(), asked_at_end);
}

TEST_F(HevcDesktopTest, StreamStartsAnEncoderAtTheCappedSize) {
  const FakeEncoderStart start = stream_hevc();
  EXPECT_EQ(start.width, 640u);
  EXPECT_EQ(start.height, 358u);
  EXPECT_EQ(start.fps, 30u);
  EXPECT_EQ(start.preference, EncoderPreference::Nvidia);
  EXPECT_EQ(start.reason, EncoderStartReason::StreamBegin);
  json s = status();
  EXPECT_EQ(s["media"], "hevc-fmp4");
  EXPECT_EQ(s["encoder"], "CPU default · cpu-bgra-nv12 · 仅 NVIDIA 独立显卡；未运行 HEVC（JPEG 模式或尚未启动）");
  FakeEncoderService::set_status(start, "Fake HEVC Encoder");
  s = status();
  EXPECT_EQ(s["encoder"], "CPU default · cpu-bgra-nv12 · Fake HEVC Encoder");
  EXPECT_EQ(s["mediaTimings"].size(), 41u);
  EXPECT_EQ(s["mediaTimings"]["encoderStartReason"], "stream-begin");
  EXPECT_EQ(s["mediaTimings"]["lastResetReason"], nullptr);
  EXPECT_EQ(s["mediaTimings"]["queuedPackets"], 0);
  EXPECT_EQ(s["mediaTimings"]["oldestQueueMs"], 0.0);

  // Packets are handed out one per request, and their media epoch reaches the status.
  encoders->queue_packet(start, {1, 2, 3}, 1700000000123);
  clock->advance(250ms);
  EXPECT_EQ(status()["mediaTimings"]["oldestQueueMs"], 250.0);
  EXPECT_EQ(status()["mediaTimings"]["queuedBytes"], 3);
  EXPECT_EQ(packet(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(status()["mediaEpoch"], 1700000000123);
  EXPECT_TRUE(packet().empty());
  EXPECT_EQ(status()["mediaEpoch"], 1700000000123);  // an empty reply leaves it

  // A switch to JPEG stops the encoder; the epoch goes with the begin.
  ok(R"({"type":"stream","format":"jpeg"})");
  EXPECT_TRUE(start.stop->load());
  s = status();
  EXPECT_EQ(s["mediaEpoch"], nullptr);
  EXPECT_EQ(s["mediaTimings"].size(), 15u);
  EXPECT_TRUE(packet().empty());
}

TEST_F(HevcDesktopTest, NewStartReplacesTheRunningEncoderAndEndStopsIt) {
  const FakeEncoderStart first = stream_hevc();
  ok(R"({"type":"stream","format":"hevc-fmp4"})");
  EXPECT_TRUE(first.stop->load());
  const FakeEncoderStart second = encoders->last_start();
  EXPECT_NE(second.provider, first.provider);  // a new provider with an empty cache
  EXPECT_FALSE(second.stop->load());
  ok(R"({"type":"end"})");
  EXPECT_TRUE(second.stop->load());
  EXPECT_EQ(status()["media"], "hevc-fmp4");  // end leaves the reported format alone
  EXPECT_TRUE(packet().empty());
}

TEST_F(HevcDesktopTest, FailedStartIsAMediaErrorNotARequestError) {
  encoders->refuse_starts("所有硬件 HEVC MFT 初始化失败: ");
  stream_hevc();
  json s = status();
  EXPECT_EQ(s["media"], "hevc-fmp4");
  EXPECT_EQ(s["mediaError"], "HEVC 启动失败: 所有硬件 HEVC MFT 初始化失败: ");
  EXPECT_TRUE(packet().empty());
  EXPECT_EQ(encoders->starts().size(), 1u);  // no encoder: nothing to restart
}

TEST_F(HevcDesktopTest, FailedEncoderRestartsAtMostOncePerFiveSeconds) {
  FakeEncoderStart running = stream_hevc();
  const struct {
    std::chrono::seconds wait;
    const char* error;
    bool restarts;
    EncoderStartReason reason;
  } steps[] = {
      {0s, "HEVC 采集尺寸发生变化，请重新连接", true, EncoderStartReason::RestartCaptureSize},
      {4s, "ProcessInput failed", false, {}},
      {1s, "HEVC 编码器超过 5 秒没有输出", true, EncoderStartReason::RestartNoOutput},
      {5s, "MFT error", true, EncoderStartReason::RestartEncoderError},
  };
  for (const auto& step : steps) {
    clock->advance(step.wait);
    const std::size_t starts_before = encoders->starts().size();
    FakeEncoderService::set_error(running, step.error);
    EXPECT_TRUE(packet().empty()) << step.error;
    if (!step.restarts) {
      EXPECT_EQ(status()["mediaError"], std::string("HEVC 编码失败: ") + step.error);
      EXPECT_EQ(encoders->starts().size(), starts_before) << step.error;
      EXPECT_FALSE(running.stop->load()) << step.error;  // the failed encoder stays in place
      continue;
    }
    ASSERT_EQ(encoders->starts().size(), starts_before + 1) << step.error;
    const FakeEncoderStart restarted = encoders->last_start();
    EXPECT_EQ(restarted.reason, step.reason) << step.error;
    EXPECT_EQ(restarted.provider, running.provider) << step.error;  // the same frame source
    EXPECT_EQ(restarted.width, 640u);
    EXPECT_EQ(restarted.height, 358u);
    EXPECT_TRUE(running.stop->load()) << step.error;
    running = restarted;
    EXPECT_EQ(status()["mediaError"], nullptr) << step.error;  // cleared by the restart
  }
  encoders->queue_packet(running, {9}, 5);
  EXPECT_EQ(packet(), std::vector<std::uint8_t>{9});
}

TEST_F(HevcDesktopTest, FailedRestartLeavesNoEncoderUntilTheNextStart) {
  FakeEncoderService::set_error(stream_hevc(), "E");
  encoders->refuse_starts("F");
  EXPECT_TRUE(packet().empty());
  EXPECT_EQ(status()["mediaError"], "HEVC 编码失败: E; MFT restart failed: F");
  clock->advance(10s);
  EXPECT_TRUE(packet().empty());
  EXPECT_EQ(encoders->starts().size(), 2u);
  encoders->refuse_starts(std::nullopt);
  ok(R"({"type":"stream","format":"hevc-fmp4"})");
  EXPECT_EQ(status()["mediaError"], nullptr);
}

TEST_F(HevcDesktopTest, PacketRequestRestartsAnEndedCaptureAndReportsItsFailure) {
  ok(R"({"type":"stream","format":"hevc-fmp4"})");
  screen->last_session()->end_by_itself();
  screen->push_start_refusal(CaptureStartFailure::Other, {"gone", "diag"});
  clock->advance(5s);
  EXPECT_EQ(error(R"({"type":"video_packet"})"), "[capture/wgc-start] 无法启动屏幕采集线程：gone; diag");
}

TEST_F(HevcDesktopTest, PacketRequestInJpegModeTouchesNothing) {
  ok(R"({"type":"begin"})");
  screen->last_session()->end_by_itself();
  clock->advance(10s);
  EXPECT_TRUE(packet().empty());
  EXPECT_EQ(screen->start_calls(), 1u);
}

// ---------------------------------------------------------------- offered formats

TEST_F(DesktopTest, OfferedFormatsFollowTheCachedProbe) {
  const struct {
    EncoderPreference preference;
    bool jpeg_only;
    bool probe_ok;
    std::vector<std::string> formats;
    int probes;
  } cases[] = {
      {EncoderPreference::Auto, false, true, {"jpeg", "hevc-fmp4"}, 1},
      {EncoderPreference::Intel, false, false, {"jpeg"}, 1},
      {EncoderPreference::Nvidia, true, true, {"jpeg"}, 0},
  };
  for (const auto& c : cases) {
    encoders->set_precheck(c.preference, {c.probe_ok, "probe text"});
    build(DesktopSettings{1920, 75, 10, c.preference, c.jpeg_only, std::nullopt});
    EXPECT_EQ(desktop->offered_formats(), c.formats);
    EXPECT_EQ(desktop->offered_formats(), c.formats);
    EXPECT_EQ(encoders->precheck_calls(c.preference), c.probes);
  }
  // The results outlive the desktop: a later run probes only a preference not yet probed.
  EXPECT_EQ(desktop->cached_hevc_probe(EncoderPreference::Auto).ok, true);
  EXPECT_EQ(encoders->precheck_calls(EncoderPreference::Auto), 1);
}

TEST_F(DesktopTest, ConcurrentFirstCallsShareOneProbe) {
  encoders->set_precheck(EncoderPreference::Auto, {true, "Fake"});
  std::vector<std::thread> threads;
  std::vector<HardwarePrecheck> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = desktop->cached_hevc_probe(EncoderPreference::Auto); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(encoders->precheck_calls(EncoderPreference::Auto), 1);
  for (const auto& r : results) EXPECT_EQ(r.text, "Fake");
}

}  // namespace
}  // namespace corvala
