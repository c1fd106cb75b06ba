// The production desktop against a private Xvfb: real X11 capture and XTest
// input, driven through handle_request like the browser session drives it.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/jpeg_test_support.h"
#include "desktop/windows_desktop.h"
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
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = desktop->handle_request(R"({"type":"frame"})");
      if (reply && !reply->empty()) return *reply;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no frame within 20 s";
    return {};
  }

  bool wait_for_status(const std::function<bool(const json&)>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      (void)desktop->handle_request(R"({"type":"frame"})");
      if (condition(status())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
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

}  // namespace
}  // namespace corvala
