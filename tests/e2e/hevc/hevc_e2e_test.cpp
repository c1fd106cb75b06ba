// HEVC sessions against the real console host on a private Xvfb. With the test
// software encoder injected (CORVALA_TEST_SOFTWARE_HEVC=1) the host offers
// "hevc-fmp4"; a WebSocket client takes packets of several generations and one
// generation's fMP4 bytes decode with ffmpeg to the display's picture. Without
// it, on a machine without hardware encoders, the host offers only "jpeg".

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/host_session.h"
#include "tests/support/xvfb_fixture.h"

namespace corvala {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t SCREEN_WIDTH = 1600, SCREEN_HEIGHT = 900, CAP_WIDTH = 800;

// The host with the test software encoder injected, or with the variable removed.
struct SoftwareEncoderHost : testing::HostProcess {
  explicit SoftwareEncoderHost(bool injected)
      : HostProcess({"--jpeg-width", std::to_string(CAP_WIDTH), "--fps", "10"},
                    {injected ? "CORVALA_TEST_SOFTWARE_HEVC=1" : "CORVALA_TEST_SOFTWARE_HEVC"}) {}
};

// The top-level boxes of fMP4 bytes, checked to tile them exactly.
std::vector<std::string> top_boxes(const std::string& fmp4) {
  std::vector<std::string> types;
  std::size_t at = 0;
  while (at + 8 <= fmp4.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(fmp4.data() + at);
    const std::size_t size = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (size < 8 || at + size > fmp4.size()) return {"bad box"};
    types.emplace_back(fmp4.substr(at + 4, 4));
    at += size;
  }
  if (at != fmp4.size()) types.emplace_back("trailing bytes");
  return types;
}

struct VideoPacket {
  json header;
  std::string fmp4;
};

// One "frame" request in hevc-fmp4 mode: a packet, or none on video_wait.
std::optional<VideoPacket> pull_packet(testing::BrowserSocket& browser) {
  browser.send({{"type", "frame"}});
  json reply = browser.next();
  const std::string type = reply.value("type", "");
  if (type == "video_wait") return std::nullopt;
  if (type != "video") throw std::runtime_error("unexpected " + reply.dump());
  std::string fmp4;
  json binary = browser.next(&fmp4);
  if (!binary.contains("binary")) throw std::runtime_error("no fMP4 after " + reply.dump());
  return VideoPacket{reply, fmp4};
}

// Close enough for a solid area after HEVC at this bit rate; far enough to tell
// the stream's own colour description from a decoder's BT.601 fallback (pure
// red would come out near 232, 0, 3).
bool near(const unsigned char* rgb, testing::Rgb expected) {
  auto close = [](int x, int y) { return std::abs(x - y) <= 12; };
  return close(rgb[0], expected.r) && close(rgb[1], expected.g) && close(rgb[2], expected.b);
}

TEST(HevcEndToEnd, SoftwareEncoderStreamsGenerationsThatDecodeToTheScreen) {
  testing::XvfbServer xvfb({SCREEN_WIDTH, SCREEN_HEIGHT});
  testing::TestWindow window;
  SoftwareEncoderHost host(true);
  const std::uint16_t port = host.port();
  const std::string cookie = testing::login(port);
  std::map<std::uint32_t, std::string> generations;  // fMP4 bytes per generation
  std::map<std::uint32_t, int> resets, plain;
  {
    testing::BrowserSocket browser(port, cookie);
    json hello = browser.next();
    ASSERT_EQ(hello["type"], "hello");
    ASSERT_EQ(hello["formats"], json::parse(R"(["jpeg","hevc-fmp4"])"));

    // Two encoder runs: hevc, a switch to jpeg, hevc again.
    for (int run = 0; run < 2; ++run) {
      browser.send({{"type", "stream"}, {"format", "hevc-fmp4"}});
      ASSERT_EQ(browser.next_of("stream")["format"], "hevc-fmp4");
      int taken = 0;
      for (auto deadline = std::chrono::steady_clock::now() + 30s;
           taken < 6 && std::chrono::steady_clock::now() < deadline;) {
        auto packet = pull_packet(browser);
        if (!packet) {
          std::this_thread::sleep_for(30ms);
          continue;
        }
        ++taken;
        const json& h = packet->header;
        const std::uint32_t generation = h["generation"];
        EXPECT_EQ(h["width"], CAP_WIDTH);
        EXPECT_EQ(h["height"], CAP_WIDTH * SCREEN_HEIGHT / SCREEN_WIDTH);
        EXPECT_EQ(h["fps"], 10);
        EXPECT_EQ(h["hardware"], true);
        EXPECT_TRUE(std::string(h["codec"]).starts_with("hvc1.1.")) << h.dump();
        if (h["reset"] == true) {
          ++resets[generation];
          EXPECT_TRUE(h.contains("diagnostics"));
          EXPECT_EQ(top_boxes(packet->fmp4), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
        } else {
          ++plain[generation];
          EXPECT_EQ(top_boxes(packet->fmp4), (std::vector<std::string>{"moof", "mdat"}));
        }
        generations[generation] += packet->fmp4;
      }
      ASSERT_EQ(taken, 6) << host.error_text();
      browser.send({{"type", "stream"}, {"format", "jpeg"}});
      ASSERT_EQ(browser.next_of("stream")["format"], "jpeg");
    }
  }
  ASSERT_GE(generations.size(), 2u);
  for (const auto& [generation, count] : resets) EXPECT_EQ(count, 1) << generation;
  EXPECT_FALSE(plain.empty());

  // The first generation decodes to the test window's quadrants.
  const auto file = std::filesystem::temp_directory_path() / ("corvala-hevc-e2e-" + std::to_string(getpid()) + ".mp4");
  std::ofstream(file, std::ios::binary) << generations.begin()->second;
  const std::uint32_t width = CAP_WIDTH, height = CAP_WIDTH * SCREEN_HEIGHT / SCREEN_WIDTH;
  std::string command = std::string(FFMPEG_EXECUTABLE) + " -v error -i '" + file.string() +
                        "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
  const std::size_t got = std::fread(rgb.data(), 1, rgb.size(), pipe);
  pclose(pipe);
  std::filesystem::remove(file);
  ASSERT_EQ(got, rgb.size());
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &rgb[(std::size_t{y} * width + x) * 3]; };
  EXPECT_TRUE(near(at(width / 4, height / 4), testing::TestWindow::RED));
  EXPECT_TRUE(near(at(width * 3 / 4, height / 4), testing::TestWindow::GREEN));
  EXPECT_TRUE(near(at(width / 4, height * 3 / 4), testing::TestWindow::BLUE));
  EXPECT_TRUE(near(at(width * 3 / 4, height * 3 / 4), testing::TestWindow::WHITE));

  EXPECT_EQ(host.interrupt(), 0);
  const std::string errors = host.error_text();
  EXPECT_NE(errors.find("hevc: 硬件编码器 libx265 HEVC Encoder (software, test only), 1280x720@10, 800000bps"),
            std::string::npos) << errors;
  EXPECT_NE(errors.find("CORVALA_MEDIA_RESET {\"version\":1,"), std::string::npos) << errors;
  EXPECT_NE(errors.find("CORVALA_VIDEO_RESET generation=2 "), std::string::npos) << errors;
}

// What a viewer checks of the stream: once a status has said the picture is not
// ready (the page then drops its decoder's set-up), the next fragment must be a
// reset carrying a new set-up; a size change comes only with a reset.
struct StreamWatcher {
  bool need_reset = true;
  std::optional<std::pair<int, int>> size;
  std::vector<std::string> faults;
  int plain_since_reset = 0;

  void take(const VideoPacket& packet) {
    const std::pair<int, int> packet_size{packet.header["width"], packet.header["height"]};
    if (packet.header["reset"] == true) {
      if (top_boxes(packet.fmp4) != std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}) {
        faults.push_back("reset without a set-up: " + packet.header.dump());
      }
      need_reset = false;
      size = packet_size;
      plain_since_reset = 0;
      return;
    }
    if (need_reset) faults.push_back("plain fragment where a reset was due: " + packet.header.dump());
    if (size != packet_size) faults.push_back("size changed without a reset: " + packet.header.dump());
    ++plain_since_reset;
  }
  void status(const json& status) {
    if (status["ready"] == false) need_reset = true;
  }
};

// One viewer step: a frame request and its reply, then a ping and its status.
void watch_step(testing::BrowserSocket& browser, StreamWatcher& watcher) {
  if (auto packet = pull_packet(browser)) watcher.take(*packet);
  browser.send({{"type", "ping"}});
  watcher.status(browser.next_of("status")["status"]);
  std::this_thread::sleep_for(30ms);
}

TEST(HevcEndToEnd, ResizesResumeWithAResetFragmentAtTheNewSize) {
  testing::XvfbServer xvfb({SCREEN_WIDTH, SCREEN_HEIGHT});
  testing::TestWindow window;
  SoftwareEncoderHost host(true);
  const std::uint16_t port = host.port();
  testing::BrowserSocket browser(port, testing::login(port));
  ASSERT_EQ(browser.next()["type"], "hello");
  browser.send({{"type", "stream"}, {"format", "hevc-fmp4"}});
  ASSERT_EQ(browser.next_of("stream")["format"], "hevc-fmp4");
  StreamWatcher watcher;
  auto watch_until = [&](const std::pair<int, int>& size, int plain) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      watch_step(browser, watcher);
      if (watcher.size == size && !watcher.need_reset && watcher.plain_since_reset >= plain) return true;
    }
    return false;
  };
  ASSERT_TRUE(watch_until({CAP_WIDTH, CAP_WIDTH * SCREEN_HEIGHT / SCREEN_WIDTH}, 2)) << host.error_text();

  // Two changes of size about a second apart, then a third at once: well within
  // the capture's 5 s restart hold-off.
  xvfb.resize(1200, 900);
  for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    watch_step(browser, watcher);
  }
  xvfb.resize(1600, 600);
  watch_step(browser, watcher);
  xvfb.resize(900, 900);
  EXPECT_TRUE(watch_until({800, 800}, 3)) << host.error_text();
  EXPECT_EQ(watcher.faults, std::vector<std::string>{});
  EXPECT_EQ(host.interrupt(), 0);
}

TEST(HevcEndToEnd, WithoutHardwareTheHostOffersOnlyJpeg) {
  if (std::filesystem::exists("/dev/dri") || std::filesystem::exists("/proc/driver/nvidia")) {
    GTEST_SKIP() << "this machine may have a hardware HEVC encoder";
  }
  testing::XvfbServer xvfb({SCREEN_WIDTH, SCREEN_HEIGHT});
  SoftwareEncoderHost host(false);
  const std::uint16_t port = host.port();
  testing::BrowserSocket browser(port, testing::login(port));
  json hello = browser.next();
  ASSERT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["formats"], json::parse(R"(["jpeg"])"));
  EXPECT_EQ(host.interrupt(), 0);
  EXPECT_EQ(host.error_text().find("hevc: 硬件编码器"), std::string::npos);
}

}  // namespace
}  // namespace corvala
