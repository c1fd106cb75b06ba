#include "native/capture_warmup.h"

#include <pthread.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native/native_test_fixture.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

class WarmupTest : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }

  void build(DesktopSettings settings) { desktop = parts.build(settings); }

  // A job of the current share whose pauses move the fake clock and run
  // `on_pause` (the outside world: frames arriving, a browser logging in).
  WarmupJob job(bool jpeg_only, std::uint32_t jpeg_width = 1920) {
    WarmupJob j{desktop, shared, generation, 10, jpeg_width, jpeg_only, parts.clock, {}};
    j.sleep = [this](std::chrono::nanoseconds pause) {
      pauses.push_back(pause);
      parts.clock->advance(pause);
      if (on_pause) on_pause();
    };
    return j;
  }

  nlohmann::json status() {
    auto reply = desktop->handle_request(R"({"type":"status"})");
    return nlohmann::json::parse(reply->begin(), reply->end());
  }

  FakeDesktopParts parts;
  std::shared_ptr<WindowsDesktop> desktop;
  std::shared_ptr<WarmupShared> shared = std::make_shared<WarmupShared>();
  std::uint64_t generation = [this] {
    const auto g = shared->begin_share();
    shared->set_running(true);
    return g;
  }();
  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void()> on_pause;
};

TEST_F(WarmupTest, JpegReadyWithTheDisplayBroughtUnderTheCap) {
  struct Case {
    std::uint32_t width, height, cap, ready_width, ready_height;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1920, 1080}, {1366, 768, 1280, 1280, 720}, {2560, 1080, 1920, 1920, 810},
      {1280, 720, 1920, 1280, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    parts.screen->set_monitor_size(c.width, c.height);
    build({});
    on_pause = [&] { parts.screen->pump_frame(FakeFrameSpec::solid(c.width, c.height, 1, 2, 3)); };
    run_capture_warmup(job(true, c.cap));
    EXPECT_EQ(shared->state(), WarmupState::ready(c.ready_width, c.ready_height, 10));
    EXPECT_EQ(pauses.front(), WARMUP_POLL_PAUSE);
    // No "end": the desktop stays streaming JPEG with capture running.
    EXPECT_EQ(status()["ready"], true);
    EXPECT_EQ(status()["media"], "jpeg");
  }
}

TEST_F(WarmupTest, NoPictureInTimeSendsEndAndFails) {
  run_capture_warmup(job(true));
  EXPECT_EQ(shared->state(), WarmupState::failed(std::string(WARMUP_TIMED_OUT)));
  EXPECT_EQ(pauses.size(), 21u);  // 120 ms pauses until 2.5 s have passed
  EXPECT_EQ(parts.screen->stop_calls(), 1u);
}

TEST_F(WarmupTest, BothBeginsFailingWritesOneLineAndFails) {
  parts.screen->push_start_refusal(CaptureStartFailure::CursorUnsupported, {"no cursor", "d1"});
  parts.screen->push_start_refusal(CaptureStartFailure::CursorUnsupported, {"still no cursor", "d2"});
  ::testing::internal::CaptureStderr();
  run_capture_warmup(job(true));
  const auto err = ::testing::internal::GetCapturedStderr();
  const auto state = shared->state();
  ASSERT_EQ(state.kind, WarmupState::Kind::Failed);
  EXPECT_TRUE(state.error.starts_with("屏幕采集启动失败：首次预热(jpeg)：")) << state.error;
  EXPECT_NE(state.error.find("；JPEG 重试："), std::string::npos);
  // One line of ours among the desktop's own diagnostics.
  const std::string line = "capture warmup failed: " + state.error + "\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find("capture warmup failed", err.find(line) + 1), std::string::npos) << err;
}

TEST_F(WarmupTest, HevcPacketThenBackToJpeg) {
  parts.encoders->set_precheck(EncoderPreference::Auto, {true, "fake hevc"});
  build({});
  int calls = 0;
  bool queued = false;
  on_pause = [&] {
    ++calls;
    // The encoder starts at the first frame's size; it then asks for frames,
    // which keeps capture delivering them.
    const bool started = !parts.encoders->starts().empty();
    if (started) (void)parts.encoders->last_start().provider->provide();
    parts.screen->pump_frame(FakeFrameSpec::solid(1920, 1080, 1, 2, 3));
    if (calls >= 3 && started && !queued) {
      parts.encoders->queue_packet(parts.encoders->last_start(), {1, 2, 3}, 99);
      queued = true;
    }
  };
  run_capture_warmup(job(false));
  EXPECT_EQ(shared->state(), WarmupState::ready(1920, 1080, 10));
  EXPECT_EQ(parts.encoders->last_start().reason, EncoderStartReason::StreamBegin);
  EXPECT_TRUE(parts.encoders->last_start().stop->load());  // the begin "jpeg" stopped the encoder
  EXPECT_EQ(status()["media"], "jpeg");
  EXPECT_EQ(pauses.back(), WARMUP_PACKET_PAUSE);
}

TEST_F(WarmupTest, HevcThatCannotStartFallsBackToJpeg) {
  parts.encoders->set_precheck(EncoderPreference::Auto, {true, "fake hevc"});
  parts.encoders->refuse_starts("encoder refused");
  build({});
  parts.screen->pump_frame(FakeFrameSpec::solid(1280, 720, 1, 2, 3));  // no session yet: ignored
  on_pause = [&] { parts.screen->pump_frame(FakeFrameSpec::solid(1280, 720, 1, 2, 3)); };
  run_capture_warmup(job(false));
  EXPECT_EQ(shared->state(), WarmupState::ready(1280, 720, 10));
  EXPECT_EQ(status()["media"], "jpeg");
}

TEST_F(WarmupTest, BrowserTakingOverStopsItWithoutAWord) {
  parts.encoders->set_precheck(EncoderPreference::Auto, {true, "fake hevc"});
  build({});
  on_pause = [&] {
    if (pauses.size() == 1) {
      ASSERT_TRUE(desktop->handle_request(R"({"type":"begin"})"));  // the browser's begin
      ASSERT_TRUE(desktop->handle_request(R"({"type":"begin","format":"hevc-fmp4"})"));
      parts.screen->pump_frame(FakeFrameSpec::solid(1920, 1080, 1, 2, 3));
      // The browser's first packet request starts the encoder at that frame's size.
      ASSERT_TRUE(desktop->handle_request(R"({"type":"video_packet"})"));
      parts.encoders->queue_packet(parts.encoders->last_start(), {7, 7, 7}, 5);
    }
  };
  run_capture_warmup(job(false));
  EXPECT_EQ(shared->state().kind, WarmupState::Kind::WarmingUp);
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_EQ(parts.screen->stop_calls(), 0u);  // no "end"
  // The browser's packet is still there for the browser.
  auto packet = desktop->handle_request(R"({"type":"video_packet"})");
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet, (std::vector<std::uint8_t>{7, 7, 7}));
}

TEST_F(WarmupTest, RequestsWhileABrowserOwnsTheDesktopAreRefused) {
  parts.encoders->set_precheck(EncoderPreference::Auto, {true, "fake hevc"});
  build({});
  ASSERT_TRUE(desktop->handle_request(R"({"type":"begin"})"));
  ASSERT_TRUE(desktop->handle_request(R"({"type":"begin","format":"hevc-fmp4"})"));
  parts.screen->pump_frame(FakeFrameSpec::solid(1920, 1080, 1, 2, 3));
  ASSERT_TRUE(desktop->handle_request(R"({"type":"video_packet"})"));  // starts the encoder
  ASSERT_FALSE(parts.encoders->starts().empty());
  parts.encoders->queue_packet(parts.encoders->last_start(), {9}, 5);
  for (const char* request : {R"({"type":"video_packet"})", R"({"type":"status"})", R"({"type":"end"})"}) {
    auto reply = warmup_request(*desktop, request);
    ASSERT_FALSE(reply) << request;
    EXPECT_EQ(reply.error(), WARMUP_BROWSER_TOOK_OVER);
  }
  EXPECT_EQ(*desktop->handle_request(R"({"type":"video_packet"})"), std::vector<std::uint8_t>{9});
}

TEST_F(WarmupTest, WarmupOfAnEarlierShareNeverTouchesTheNewOne) {
  auto old_job = job(true);
  shared->set_running(false);
  shared->end_share();
  generation = shared->begin_share();
  shared->set_running(true);
  on_pause = [&] { parts.screen->pump_frame(FakeFrameSpec::solid(1280, 720, 1, 2, 3)); };
  run_capture_warmup(old_job);
  EXPECT_EQ(shared->state().kind, WarmupState::Kind::WarmingUp);
  EXPECT_EQ(parts.screen->start_calls(), 0u);  // it sent nothing at all

  // Stopped while its begin was under way: its outcome is dropped too.
  auto current = job(true);
  on_pause = [&] {
    shared->set_running(false);
    shared->end_share();
  };
  run_capture_warmup(current);
  EXPECT_EQ(shared->state().kind, WarmupState::Kind::NotStarted);
}

// The program's wait at exit covers the whole thread: the body, then the
// release of what it holds (the desktop), and only then the count.
TEST(WarmupThreads, WaitLastsUntilTheJobIsReleased) {
  std::promise<void> finish_body, finish_release;
  std::promise<std::string> name;
  std::atomic<bool> released{false};
  struct Held {
    std::shared_future<void> go;
    std::atomic<bool>* released;
    ~Held() {
      go.wait();
      *released = true;
    }
  };
  std::shared_ptr<Held> held(new Held{finish_release.get_future().share(), &released});
  ASSERT_TRUE(start_detached_warmup([held = std::move(held), body = finish_body.get_future().share(), &name] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
    body.wait();
  }));
  EXPECT_EQ(name.get_future().get(), "capture-warmup");
  EXPECT_FALSE(wait_for_warmup_threads(50ms));
  finish_body.set_value();
  EXPECT_FALSE(wait_for_warmup_threads(100ms)) << "counted out before its desktop was released";
  finish_release.set_value();
  EXPECT_TRUE(wait_for_warmup_threads(10s));
  EXPECT_TRUE(released);
}

TEST(WarmupFailureText, Template) {
  EXPECT_EQ(format_warmup_failure("hevc-fmp4", "a", "b"), "屏幕采集启动失败：首次预热(hevc-fmp4)：a；JPEG 重试：b");
}

}  // namespace
}  // namespace corvala
