// The production desktop against a private Xvfb: real X11 capture and XTest
// input, driven through handle_request like the browser session drives it.

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/jpeg_test_support.h"
#include "desktop/windows_desktop.h"
#include "hevc_engine/fake_encoder_service.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb_fixture.h"

namespace corvala {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Rgb;
using testing::TestEvent;
using testing::TestWindow;
using testing::XvfbOptions;
using testing::XvfbServer;

class X11Desktop : public ::testing::Test {
 protected:
  std::string ok(std::string_view request) {
    auto reply = desktop->handle_request(request);
    EXPECT_TRUE(reply.has_value()) << request << " -> " << (reply ? "" : reply.error());
    return reply ? std::string(reply->begin(), reply->end()) : std::string();
  }
  json status() { return json::parse(ok(R"({"type":"status"})")); }

  // Asks for frames until one comes (the capture keeps frames only on demand).
  std::vector<std::uint8_t> next_jpeg() {
    std::vector<std::uint8_t> frame;
    const bool came = testing::eventually(
        [&] {
          auto reply = desktop->handle_request(R"({"type":"frame"})");
          if (reply && !reply->empty()) frame = std::move(*reply);
          return !frame.empty();
        },
        20s, 50ms);
    if (!came) ADD_FAILURE() << "no frame within 20 s";
    return frame;
  }

  bool wait_for_status(const std::function<bool(const json&)>& condition) {
    return testing::eventually(
        [&] {
          (void)desktop->handle_request(R"({"type":"frame"})");
          return condition(status());
        },
        20s, 50ms);
  }

  XvfbServer server{XvfbOptions{1280, 720}};
  TestWindow window;
  std::shared_ptr<WindowsDesktop> desktop =
      new_windows_desktop(1920, 90, 30, EncoderPreference::Auto, false);
};

void expect_colour(const DecodedJpeg& image, int x, int y, Rgb colour) {
  const std::uint8_t* px = image.pixel(x, y);
  EXPECT_NEAR(px[2], colour.r, 10) << x << "," << y;
  EXPECT_NEAR(px[1], colour.g, 10) << x << "," << y;
  EXPECT_NEAR(px[0], colour.b, 10) << x << "," << y;
}

TEST_F(X11Desktop, JpegFrameShowsTheScreen) {
  ok(R"({"type":"begin"})");
  const std::vector<std::uint8_t> jpeg = next_jpeg();
  ASSERT_GT(jpeg.size(), 18u);
  EXPECT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 10), "QORT");
  const DecodedJpeg image = decode_jpeg(jpeg);
  ASSERT_EQ(image.width, 1280);
  ASSERT_EQ(image.height, 720);
  for (const auto& [x, y] : {std::pair{320, 180}, {960, 180}, {320, 540}, {960, 540}}) {
    expect_colour(image, x, y, window.pattern_at(x, y));
  }
  const json s = status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["displayWidth"], 1280);
  EXPECT_EQ(s["mediaPipeline"]["wgcStart"]["capabilities"]["captureSupported"], true);
  EXPECT_EQ(s["mediaPipeline"]["wgcStart"]["cursorMode"], "with-cursor");
}

TEST_F(X11Desktop, ScreenSizeChangeRecreatesTheSession) {
  ok(R"({"type":"begin"})");
  next_jpeg();
  server.resize(1024, 600);
  ASSERT_TRUE(wait_for_status([](const json& s) {
    return s["mediaPipeline"]["captureRestartCount"] == 1 && s["displayWidth"] == 1024;
  })) << status().dump();
  const json s = status();
  EXPECT_EQ(s["mediaPipeline"]["lastCaptureError"], "WGC/DXGI capture session ended; session recreated");
  EXPECT_EQ(s["displayHeight"], 600);
  EXPECT_EQ(decode_jpeg(next_jpeg()).width, 1024);
}

// The restart after a resize, while another client holds the server for good,
// gives up within its bound: the capture lock is free again for "end".
TEST_F(X11Desktop, ARestartUnderAGrabThatNeverEndsLetsEndThrough) {
  ok(R"({"type":"begin"})");
  next_jpeg();
  server.resize(1024, 600);
  // Status requests restart nothing: they only see the session end.
  testing::eventually([&] { return !(status()["ready"] == true); }, 20s, 20ms);
  ASSERT_EQ(status()["ready"], false) << "the session did not end at the resize";

  testing::ServerGrab grab;
  auto served = std::async(std::launch::async, [&] {
    (void)desktop->handle_request(R"({"type":"frame"})");  // restarts the capture
    return desktop->handle_request(R"({"type":"end"})").has_value();
  });
  const bool served_under_grab = served.wait_for(20s) == std::future_status::ready;
  grab.release();
  ASSERT_TRUE(served_under_grab) << "the restart waited for the other client's grab";
  EXPECT_TRUE(served.get());

  // Once the grab is over the capture starts again (after the throttle that
  // the failed restart set).
  const bool begun =
      testing::eventually([&] { return desktop->handle_request(R"({"type":"begin"})").has_value(); }, 20s, 100ms);
  ASSERT_TRUE(begun);
  EXPECT_EQ(decode_jpeg(next_jpeg()).width, 1024);
}

// An "end" that takes long because the capture thread waits for a server that
// another client holds is still the host's own stop: no failure is reported,
// and a begin right after it (a page reloaded after leaving) is served.
TEST_F(X11Desktop, ASlowEndIsNoFailureAndTheNextBeginIsServed) {
  ok(R"({"type":"begin"})");
  next_jpeg();
  std::string logged;
  {
    testing::ServerGrab grab;
    // The frame request leaves the capture thread in a round trip the grab holds up.
    (void)desktop->handle_request(R"({"type":"frame"})");
    ::testing::internal::CaptureStderr();
    auto ended = std::async(std::launch::async, [&] { return desktop->handle_request(R"({"type":"end"})"); });
    const bool ended_under_grab = ended.wait_for(20s) == std::future_status::ready;
    grab.release();
    logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended_under_grab) << "the stop waited for the other client's grab";
    EXPECT_TRUE(ended.get().has_value());
  }
  EXPECT_EQ(logged.find("采集线程异常退出"), std::string::npos) << logged;
  ok(R"({"type":"begin"})");
  EXPECT_GT(decode_jpeg(next_jpeg()).width, 0);
}

TEST_F(X11Desktop, InputRequestsReachTheWindow) {
  ok(R"({"type":"begin"})");
  next_jpeg();
  ASSERT_EQ(ok(R"({"type":"control","enabled":true})"), R"({"ok":true})");

  ok(R"({"type":"pointer","x":0.25,"y":0.75})");
  auto motion = window.wait_for([](const TestEvent& e) {
    return e.kind == TestEvent::Motion && std::abs(e.x - 320) <= 1 && std::abs(e.y - 539) <= 1;
  });
  EXPECT_TRUE(motion.has_value());

  ok(R"({"type":"button","x":0.5,"y":0.5,"button":2,"down":true})");
  ok(R"({"type":"button","x":0.5,"y":0.5,"button":2,"down":false})");
  auto right = window.wait_for(
      [](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; });
  ASSERT_TRUE(right.has_value());
  EXPECT_NEAR(right->x, 640, 1);

  ok(R"({"type":"scroll","dy":120})");  // down: wheel button 5
  EXPECT_TRUE(window.wait_for(
      [](const TestEvent& e) { return e.kind == TestEvent::ButtonDown && e.button == 5; }));

  ok(R"({"type":"key","code":"KeyA","down":true,"repeat":false})");
  ok(R"({"type":"key","code":"KeyA","down":false,"repeat":false})");
  EXPECT_TRUE(window.wait_for(
      [](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keysym == 'a'; }));

  ok(R"({"type":"text","text":"é😀"})");
  EXPECT_TRUE(window.wait_for_text(U"é😀"));

  // A held button is let go by "end".
  ok(R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true})");
  ASSERT_TRUE(window.wait_for(
      [](const TestEvent& e) { return e.kind == TestEvent::ButtonDown && e.button == 1; }));
  ok(R"({"type":"end"})");
  EXPECT_TRUE(window.wait_for(
      [](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 1; }));
}

TEST_F(X11Desktop, LongTextsArriveWholeAgainAndAgainAndInTheNextHostToo) {
  // More distinct characters than the keymap has free keycodes, typed into a
  // client that translates keys itself, as an editor or a terminal does.
  const std::string text = "Pack my box with five dozen liquor jugs! 你好世界，快速的棕色狐狸。";
  const std::u32string typed = U"Pack my box with five dozen liquor jugs! 你好世界，快速的棕色狐狸。";
  const auto before = testing::keyboard_mapping();
  TestWindow editor(std::nullopt, testing::KeyReading::LikeOrdinaryClient);
  const std::string request = json{{"type", "text"}, {"text", text}}.dump();

  for (int host = 0; host < 2; ++host) {
    ok(R"({"type":"begin"})");
    next_jpeg();
    ASSERT_EQ(ok(R"({"type":"control","enabled":true})"), R"({"ok":true})");
    for (int round = 0; round < 3; ++round) {
      editor.clear_events();
      ASSERT_EQ(ok(request), R"({"ok":true})") << "host " << host << ", round " << round;
      EXPECT_TRUE(editor.wait_for_text(typed)) << "host " << host << ", round " << round;
      ok(R"({"type":"button","x":0,"y":0,"button":2,"down":true})");
      ok(R"({"type":"button","x":0,"y":0,"button":2,"down":false})");
      ASSERT_TRUE(editor.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));
      EXPECT_EQ(editor.typed_text(), typed) << "host " << host << ", round " << round;
    }
    ok(R"({"type":"end"})");
    desktop.reset();  // the host ends
    EXPECT_TRUE(testing::keyboard_mapping() == before) << "host " << host << " left the keymap changed";
    desktop = new_windows_desktop(1920, 90, 30, EncoderPreference::Auto, false);
  }
}

// The real X11 capture feeding a scripted encoder: what the encoder is started
// with, and which of its packets reach the packet requests.
class X11HevcDesktop : public X11Desktop {
 protected:
  void SetUp() override {
    DesktopPlatform platform{create_x11_screen_capture(), create_xtest_input_injector(), system_monotonic_clock(),
                             system_wall_clock(), encoders, std::make_shared<HevcProbeCache>()};
    desktop = new_windows_desktop_with(DesktopSettings{1920, 90, 30, EncoderPreference::Auto, false, std::nullopt},
                                       platform);
  }

  // Pulls packets (as a viewer would, with a short pause between requests)
  // until the service has made `starts` encoders; false after 20 s.
  bool pull_until_started(std::size_t starts, std::vector<std::vector<std::uint8_t>>* served = nullptr) {
    return testing::eventually(
        [&] {
          auto reply = desktop->handle_request(R"({"type":"video_packet"})");
          if (reply && !reply->empty() && served) served->push_back(*reply);
          return encoders->starts().size() >= starts;
        },
        20s, 20ms);
  }

  std::shared_ptr<MonotonicClock> clock = system_monotonic_clock();
  std::shared_ptr<FakeEncoderService> encoders = std::make_shared<FakeEncoderService>(clock);
};

TEST_F(X11HevcDesktop, EncoderStartsAtTheScreensSizeOnAStaticScreenEveryTime) {
  for (std::size_t run = 1; run <= 6; ++run) {
    ok(R"({"type":"stream","format":"hevc-fmp4"})");
    ASSERT_TRUE(pull_until_started(run)) << "run " << run << ": " << status().dump();
    const FakeEncoderStart start = encoders->last_start();
    EXPECT_EQ(start.width, 1280u) << "run " << run;
    EXPECT_EQ(start.height, 720u) << "run " << run;
    EXPECT_EQ(start.reason, EncoderStartReason::StreamBegin);
    EXPECT_EQ(status()["ready"], true);
    ok(R"({"type":"end"})");
  }
}

// The encoder takes what the screen shows at its slot, not a frame the capture
// stored up to an interval earlier: a square painted just before the frame
// source is called is in the frame it gives.
TEST_F(X11HevcDesktop, TheEncoderTakesWhatTheScreenShowsNow) {
  ok(R"({"type":"stream","format":"hevc-fmp4"})");
  ASSERT_TRUE(pull_until_started(1));
  const FakeEncoderStart start = encoders->last_start();
  const auto colour_at = [&](std::uint32_t x, std::uint32_t y) {
    const ProvidedFrame frame = start.provider->provide();
    EXPECT_EQ(frame.kind, ProvidedFrame::Kind::Bgra);
    if (!frame.pixels || frame.width != 1280 || frame.pixels->size() < std::size_t{frame.width} * frame.height * 4) {
      ADD_FAILURE() << "no whole frame";
      return Rgb{};
    }
    const std::uint8_t* px = frame.pixels->data() + (std::size_t{y} * frame.width + x) * 4;
    return Rgb{px[2], px[1], px[0]};
  };
  // At 30 fps the encoder waits at most half a slot for the capture's answer
  // and then takes the stored frame. A call that returns sooner was answered;
  // a busy machine may keep the capture from answering in time, and then the
  // encoder asks again at its next slot.
  constexpr auto ANSWER_WAIT = std::chrono::nanoseconds(1s) / 60;
  const Rgb colours[] = {{250, 0, 0}, {0, 250, 0}, {0, 0, 250}, {250, 250, 0}, {0, 250, 250}};
  for (const Rgb& colour : colours) {
    (void)colour_at(132, 132);  // as at the previous slot
    window.fill({100, 100, 64, 64}, colour);
    bool answered = false;
    for (int slot = 0; slot < 50 && !answered; ++slot) {
      const auto asked = std::chrono::steady_clock::now();
      const Rgb seen = colour_at(132, 132);
      answered = std::chrono::steady_clock::now() - asked < ANSWER_WAIT;
      if (answered) {
        EXPECT_EQ(seen, colour) << int(seen.r) << "," << int(seen.g) << "," << int(seen.b);
      }
    }
    EXPECT_TRUE(answered) << "the capture never answered within the encoder's wait";
  }
}

TEST_F(X11HevcDesktop, AfterResizesNothingOfTheOldScreenIsServedAndANewEncoderTakesOver) {
  ok(R"({"type":"stream","format":"hevc-fmp4"})");
  ASSERT_TRUE(pull_until_started(1));
  // Two changes of the screen's size in quick succession, well within 5 s.
  const struct {
    std::uint32_t width, height;
  } sizes[] = {{1024, 600}, {800, 640}};
  for (const auto& size : sizes) {
    const FakeEncoderStart old = encoders->last_start();
    const std::size_t starts = encoders->starts().size();
    server.resize(size.width, size.height);
    // Once the capture has seen the change the picture is not ready, and what
    // the old encoder still makes belongs to the old screen.
    testing::eventually([&] { return !(status()["ready"] == true); }, 20s, 5ms);
    ASSERT_EQ(status()["ready"], false);
    const std::vector<std::uint8_t> stale{0x0D, 0x1D};
    encoders->queue_packet(old, stale, 1);
    std::vector<std::vector<std::uint8_t>> served;
    ASSERT_TRUE(pull_until_started(starts + 1, &served)) << size.width << ": " << status().dump();
    EXPECT_EQ(std::count(served.begin(), served.end(), stale), 0) << size.width;
    EXPECT_TRUE(old.stop->load());
    const FakeEncoderStart now = encoders->last_start();
    EXPECT_EQ(now.width, size.width);
    EXPECT_EQ(now.height, size.height);
    EXPECT_EQ(now.reason, EncoderStartReason::RestartCaptureSize);
    EXPECT_EQ(status()["ready"], true);
    const std::vector<std::uint8_t> fresh{0xF0, static_cast<std::uint8_t>(size.width >> 4)};
    encoders->queue_packet(now, fresh, 2);
    auto reply = desktop->handle_request(R"({"type":"video_packet"})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, fresh);
  }
  EXPECT_EQ(status()["mediaError"], nullptr);
}

}  // namespace
}  // namespace corvala
