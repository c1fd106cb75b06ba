// One browser session against the real console host on a private Xvfb: login,
// "/ws", hello, JPEG frames of the screen, control, input that reaches an X
// client of the test's own, and the release of held input when the session ends.

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/host_session.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb_fixture.h"

namespace corvala {
namespace {

using nlohmann::json;
using testing::TestEvent;
using namespace std::chrono_literals;

constexpr std::uint32_t SCREEN_WIDTH = 1600, SCREEN_HEIGHT = 900, JPEG_WIDTH = 800;

std::uint64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  testing::Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& jpeg) {
  Decoded image;
  tjhandle handle = tjInitDecompress();
  auto data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, data, jpeg.size(), &image.width, &image.height, &subsampling, &colourspace) == 0) {
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    if (tjDecompress2(handle, data, jpeg.size(), image.rgb.data(), image.width, 0, image.height, TJPF_RGB, 0) != 0) {
      image.rgb.clear();
    }
  }
  tjDestroy(handle);
  return image;
}

bool near(testing::Rgb a, testing::Rgb b) {
  auto close = [](int x, int y) { return std::abs(x - y) <= 40; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// Pulls frames until one is an image; "waiting" answers come while capture starts.
std::string pull_image(testing::BrowserSocket& browser) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    browser.send({{"type", "frame"}});
    std::string image;
    json reply = browser.next(&image);
    if (reply.contains("binary")) return image;
    if (reply.value("type", "") != "waiting") throw std::runtime_error("unexpected " + reply.dump());
  }
  throw std::runtime_error("no image");
}

TEST(WsEndToEnd, JpegSessionControlInputAndRelease) {
  testing::XvfbServer xvfb({SCREEN_WIDTH, SCREEN_HEIGHT});
  testing::TestWindow window;
  testing::HostProcess host({"--jpeg-width", std::to_string(JPEG_WIDTH)});
  const std::uint16_t port = host.port();
  const std::string cookie = testing::login(port);

  {
    testing::BrowserSocket browser(port, cookie);
    json hello = browser.next();
    ASSERT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["formats"][0], "jpeg");
    EXPECT_EQ(hello["capabilities"], json::parse(R"({"controlProtocol":2,"generationEpoch":true,"videoPrefetch":3})"));
    browser.send({{"type", "stream"}, {"format", "jpeg"}});
    ASSERT_EQ(browser.next(), json::parse(R"({"format":"jpeg","type":"stream"})"));

    // Control is refused until a picture was shown.
    browser.send({{"type", "control"}, {"enabled", true}});
    EXPECT_EQ(browser.next()["errorCode"], "video-not-ready");

    for (int frame = 0; frame < 3; ++frame) {
      std::uint64_t before = unix_millis();
      std::string jpeg = pull_image(browser);
      std::uint64_t after = unix_millis();
      ASSERT_GE(jpeg.size(), 18u);
      EXPECT_EQ(jpeg.substr(0, 10), std::string("\xFF\xD8\xFF\xFE\x00\x0E" "QORT", 10));
      std::uint64_t stamp = 0;
      for (int i = 10; i < 18; ++i) stamp = (stamp << 8) | static_cast<unsigned char>(jpeg[i]);
      EXPECT_GE(stamp + 1000, before);
      EXPECT_LE(stamp, after);
      Decoded image = decode(jpeg);
      ASSERT_FALSE(image.rgb.empty());
      EXPECT_EQ(image.width, static_cast<int>(JPEG_WIDTH));
      EXPECT_EQ(image.height, static_cast<int>(JPEG_WIDTH * SCREEN_HEIGHT / SCREEN_WIDTH));
      EXPECT_TRUE(near(image.at(image.width / 4, image.height / 4), testing::TestWindow::RED));
      EXPECT_TRUE(near(image.at(image.width * 3 / 4, image.height * 3 / 4), testing::TestWindow::WHITE));
    }

    browser.send({{"type", "control"}, {"enabled", true}, {"requestId", 1}});
    json granted = browser.next_of("control");
    ASSERT_EQ(granted["enabled"], true) << granted.dump();

    window.clear_events();
    browser.send({{"type", "pointer"}, {"x", 0.75}, {"y", 0.25}});
    auto moved = window.wait_for([](const TestEvent& e) {
      return e.kind == TestEvent::Motion && std::abs(e.x - 1200) <= 2 && std::abs(e.y - 225) <= 2;
    });
    EXPECT_TRUE(moved.has_value());
    browser.send({{"type", "button"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}, {"down", true}, {"clicks", 1}});
    browser.send({{"type", "button"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}, {"down", false}, {"clicks", 1}});
    auto released = window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 1; });
    ASSERT_TRUE(released.has_value());
    EXPECT_NEAR(released->x, 400, 2);
    EXPECT_NEAR(released->y, 450, 2);
    browser.send({{"type", "key"}, {"code", "KeyQ"}, {"down", true}, {"repeat", false}});
    browser.send({{"type", "key"}, {"code", "KeyQ"}, {"down", false}, {"repeat", false}});
    EXPECT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keysym == 'q'; }));
    browser.send({{"type", "text"}, {"text", "Zé1"}});
    EXPECT_TRUE(window.wait_for_text(U"Zé1"));

    browser.send({{"type", "control"}, {"enabled", false}});
    EXPECT_EQ(browser.next_of("control")["enabled"], false);
    browser.send({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(browser.next_of("input_error")["message"], "请先启用控制");

    // Held input is let go when the browser leaves.
    browser.send({{"type", "control"}, {"enabled", true}});
    ASSERT_EQ(browser.next_of("control")["enabled"], true);
    window.clear_events();
    browser.send({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}, {"repeat", false}});
    browser.send({{"type", "button"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}, {"down", true}, {"clicks", 1}});
    ASSERT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonDown && e.button == 3; }));
    browser.close();
  }
  EXPECT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keysym == 0xffe1; }));
  EXPECT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));

  // The slot is free again for the next browser. Held input is let go during
  // "end", a moment before the connection gives its slot back, so a browser
  // that comes back at once may still be turned away: it tries again, as the
  // page does.
  std::optional<testing::BrowserSocket> again;
  for (auto deadline = std::chrono::steady_clock::now() + 3s; !again;) {
    try {
      again.emplace(port, cookie);
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(again->next()["type"], "hello");
  again->close();
  EXPECT_EQ(host.interrupt(), 0);
}

// The first picture and control, as the page gets them after hello.
void take_control(testing::BrowserSocket& browser) {
  ASSERT_EQ(browser.next()["type"], "hello");
  browser.send({{"type", "stream"}, {"format", "jpeg"}});
  ASSERT_EQ(browser.next()["type"], "stream");
  pull_image(browser);
  browser.send({{"type", "control"}, {"enabled", true}, {"requestId", 1}});
  ASSERT_EQ(browser.next_of("control")["enabled"], true);
}

bool keymap_becomes(const std::vector<unsigned long>& expected) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (testing::keyboard_mapping() == expected) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(WsEndToEnd, LongTextsTypeWholeForThisHostAndTheNextOneAndCtrlCDoesNotWaitForAGrab) {
  testing::XvfbServer xvfb({1024, 768});
  const auto keymap = testing::keyboard_mapping();
  // A client that translates keys itself, as editors and terminals do.
  testing::TestWindow editor(std::nullopt, testing::KeyReading::LikeOrdinaryClient);
  const std::string text = "Pack my box with five dozen liquor jugs! 你好世界，快速的棕色狐狸。";
  const std::u32string typed = U"Pack my box with five dozen liquor jugs! 你好世界，快速的棕色狐狸。";

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("host " + std::to_string(run));
    testing::HostProcess host({"--jpeg-width", "800"});
    const std::uint16_t port = host.port();
    testing::BrowserSocket browser(port, testing::login(port));
    take_control(browser);
    for (int round = 0; round < 3; ++round) {
      editor.clear_events();
      browser.send({{"type", "text"}, {"text", text}});
      // A click after the text: once it is in, so is everything typed before it.
      browser.send({{"type", "button"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}, {"down", true}, {"clicks", 1}});
      browser.send({{"type", "button"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}, {"down", false}, {"clicks", 1}});
      ASSERT_TRUE(editor.wait_for([](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; }));
      EXPECT_EQ(editor.typed_text(), typed) << "round " << round << "\n" << host.error_text();
    }
    if (run == 0) {
      EXPECT_EQ(host.interrupt(), 0);
      EXPECT_TRUE(keymap_becomes(keymap)) << "the first host left the keymap changed";
      continue;
    }

    // Ctrl+C with a key held while another client holds the server grabbed:
    // the host ends all the same, and the key and the keymap are given back
    // once the grab ends.
    editor.clear_events();
    browser.send({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}, {"repeat", false}});
    ASSERT_TRUE(editor.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyDown && e.keysym == 0xffe1; }));
    testing::ServerGrab grab;
    EXPECT_EQ(host.interrupt(), 0) << "did not end while the server was grabbed\n" << host.error_text();
    grab.release();
    EXPECT_TRUE(editor.wait_for([](const TestEvent& e) { return e.kind == TestEvent::KeyUp && e.keysym == 0xffe1; }));
    EXPECT_TRUE(keymap_becomes(keymap)) << "the second host left the keymap changed";
  }
}

// A browser that comes back right after leaving, while another client held
// the server as the session ended (so that the capture's stop took long), gets
// its stream: the host's own stop is no capture failure to hold starts off for.
TEST(WsEndToEnd, AReconnectRightAfterASlowEndGetsItsStream) {
  testing::XvfbServer xvfb({1024, 768});
  testing::TestWindow window;
  testing::HostProcess host({"--jpeg-width", "800"});
  const std::uint16_t port = host.port();
  const std::string cookie = testing::login(port);
  std::optional<testing::BrowserSocket> browser(std::in_place, port, cookie);
  ASSERT_EQ(browser->next()["type"], "hello");
  browser->send({{"type", "stream"}, {"format", "jpeg"}});
  ASSERT_EQ(browser->next()["type"], "stream");
  pull_image(*browser);

  std::optional<testing::ServerGrab> grab(std::in_place);
  // The capture thread goes into a round trip that the grab holds up.
  browser->send({{"type", "frame"}});
  browser->next();
  browser->close();
  browser.reset();
  // The slot comes back once "end" is done.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !browser;) {
    try {
      browser.emplace(port, cookie);
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(20ms);
    }
  }
  grab.reset();
  ASSERT_EQ(browser->next()["type"], "hello");
  browser->send({{"type", "stream"}, {"format", "jpeg"}});
  EXPECT_EQ(browser->next(), json::parse(R"({"format":"jpeg","type":"stream"})")) << host.error_text();
  pull_image(*browser);
  EXPECT_EQ(host.error_text().find("采集线程异常退出"), std::string::npos) << host.error_text();
  browser->close();
  EXPECT_EQ(host.interrupt(), 0);
}

// Ctrl+C while the capture restarts after a resize and another client holds
// the server for good: the restart gives up in time and the host ends.
TEST(WsEndToEnd, CtrlCDuringACaptureRestartUnderAGrabThatNeverEnds) {
  testing::XvfbServer xvfb({1024, 768});
  testing::TestWindow window;
  testing::HostProcess host({"--jpeg-width", "800"});
  const std::uint16_t port = host.port();
  testing::BrowserSocket browser(port, testing::login(port));
  ASSERT_EQ(browser.next()["type"], "hello");
  browser.send({{"type", "stream"}, {"format", "jpeg"}});
  ASSERT_EQ(browser.next()["type"], "stream");
  pull_image(browser);

  xvfb.resize(800, 600);  // ends the capture session
  testing::ServerGrab grab;
  // Frame requests restart the capture, under the grab; their answers may never come.
  for (int request = 0; request < 10; ++request) {
    browser.send({{"type", "frame"}});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(host.interrupt(), 0) << "did not end during the restart\n" << host.error_text();
  grab.release();
}

// Ctrl+C while a controlled session's input flows into a grab that never
// ends: the server reads nothing meanwhile, the input fills the injector's
// socket and its thread waits to write. The host ends all the same.
TEST(WsEndToEnd, CtrlCWhileInputFillsTheSocketUnderAGrabThatNeverEnds) {
  testing::XvfbServer xvfb({1024, 768});
  testing::TestWindow window;
  testing::HostProcess host({"--jpeg-width", "800"});
  const std::uint16_t port = host.port();
  testing::BrowserSocket browser(port, testing::login(port));
  take_control(browser);
  // The injector's connection is open before the grab.
  browser.send({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
  ASSERT_TRUE(window.wait_for([](const TestEvent& e) { return e.kind == TestEvent::Motion; }));

  testing::ServerGrab grab;
  // Each scroll is a write of its own, unlike pointer moves that wait in the
  // queue (they take one another's place): more than the socket holds.
  for (int step = 0; step < 200; ++step) {
    browser.send({{"type", "scroll"}, {"dx", 0}, {"dy", step % 2 == 0 ? 120 : -120}});
  }
  browser.send({{"type", "ping"}});
  browser.next_of("status");  // every scroll is in the input queue
  EXPECT_EQ(host.interrupt(), 0) << "did not end while input waited on the grab\n" << host.error_text();
  grab.release();
}

// 2000 characters, as many as the page allows, cycling through 74 distinct ones.
std::string long_ascii_text() {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-+=()";
  std::string text;
  for (std::size_t i = 0; text.size() < 2000; ++i) text.push_back(alphabet[(i * 7) % alphabet.size()]);
  return text;
}

TEST(WsEndToEnd, FramesKeepComingWhileALongTextTypes) {
  testing::XvfbServer xvfb({1024, 768});
  testing::TestWindow editor(std::nullopt, testing::KeyReading::LikeOrdinaryClient);
  testing::HostProcess host({"--jpeg-width", "800", "--fps", "10"});
  const std::uint16_t port = host.port();
  testing::BrowserSocket browser(port, testing::login(port));
  take_control(browser);

  const std::string text = long_ascii_text();
  editor.clear_events();
  browser.send({{"type", "text"}, {"text", text}});
  // A click after the text: once it is in, the text is typed.
  browser.send({{"type", "button"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}, {"down", true}, {"clicks", 1}});
  browser.send({{"type", "button"}, {"x", 0.5}, {"y", 0.5}, {"button", 2}, {"down", false}, {"clicks", 1}});
  auto clicked = [&editor] {
    auto events = editor.events();
    return std::any_of(events.begin(), events.end(),
                       [](const TestEvent& e) { return e.kind == TestEvent::ButtonUp && e.button == 3; });
  };

  // Frames at the set rate, one outstanding at a time, as long as the text types.
  int answered = 0;
  std::chrono::steady_clock::duration slowest{};
  testing::eventually(
      [&] {
        if (clicked()) return true;
        const auto asked = std::chrono::steady_clock::now();
        browser.send({{"type", "frame"}});
        json reply = browser.next();
        while (!reply.contains("binary") && reply.value("type", "") != "waiting") reply = browser.next();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        ++answered;
        std::this_thread::sleep_until(asked + 100ms);
        return false;
      },
      150s);
  ASSERT_TRUE(clicked()) << "the text did not end\n" << host.error_text();
  EXPECT_LE(slowest, 2s) << "a frame request waited "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_GE(answered, 5) << "frames answered while the text typed";
  // Every character arrived; which one each is, is the injector's part (the
  // texts above check that), not the queue's.
  EXPECT_EQ(editor.typed_text().size(), text.size());
  EXPECT_EQ(host.interrupt(), 0);
}

// The X server dies under a controlled session with a key held: input after
// the death is refused, the browser's slot comes back when it leaves, and
// Ctrl+C ends the host. (No X client of the test's own: Xlib ends a process
// whose connection is lost.)
TEST(WsEndToEnd, TheXServerDyingUnderAControlledSessionLetsTheHostGoOn) {
  testing::XvfbServer xvfb({1024, 768});
  testing::HostProcess host({"--jpeg-width", "800"});
  const std::uint16_t port = host.port();
  const std::string cookie = testing::login(port);
  {
    testing::BrowserSocket browser(port, cookie);
    take_control(browser);
    browser.send({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}, {"repeat", false}});
    browser.send({{"type", "pointer"}, {"x", 0.25}, {"y", 0.25}});
    browser.send({{"type", "ping"}});
    browser.next_of("status");

    xvfb.kill();
    browser.send({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
    browser.send({{"type", "text"}, {"text", "after the server"}});
    browser.send({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}});
    browser.send({{"type", "ping"}});
    browser.next_of("status");  // the session still answers
    browser.close();
  }
  // The slot comes back once the session has ended.
  std::optional<testing::BrowserSocket> next;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; !next;) {
    try {
      next.emplace(port, cookie);
    } catch (const std::exception&) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slot never came back\n" << host.error_text();
      std::this_thread::sleep_for(50ms);
    }
  }
  // With no screen to capture, the host says so instead of greeting (that the
  // display cannot be opened, or that capture restarts, as the timing falls).
  const json greeting = next->next();
  EXPECT_EQ(greeting["type"], "error") << greeting.dump();
  EXPECT_FALSE(greeting.value("message", "").empty()) << greeting.dump();
  next->close();
  EXPECT_EQ(host.interrupt(), 0) << "Ctrl+C did not end the host\n" << host.error_text();
}

}  // namespace
}  // namespace corvala
