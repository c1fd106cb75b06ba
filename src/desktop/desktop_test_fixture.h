#pragma once

// A WindowsDesktop on the platform's test doubles and the scripted encoder.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/windows_desktop.h"
#include "hevc_engine/fake_encoder_service.h"
#include "platform/fake_clock.h"
#include "platform/fake_input_injector.h"
#include "platform/fake_screen_capture.h"

namespace corvala {

class DesktopTest : public ::testing::Test {
 protected:
  void build(DesktopSettings settings = {}) {
    platform = DesktopPlatform{screen, input, clock, wall_clock, encoders, probe_cache};
    desktop = new_windows_desktop_with(settings, platform);
  }

  void SetUp() override { build(); }

  // The reply bytes as text; fails the test on an error reply.
  std::string ok(std::string_view request) {
    auto reply = desktop->handle_request(request);
    EXPECT_TRUE(reply.has_value()) << request << " -> " << (reply ? "" : reply.error());
    return reply ? std::string(reply->begin(), reply->end()) : std::string();
  }

  std::string error(std::string_view request) {
    auto reply = desktop->handle_request(request);
    EXPECT_FALSE(reply.has_value()) << request;
    return reply ? std::string() : reply.error();
  }

  std::vector<std::uint8_t> bytes(std::string_view request) {
    auto reply = desktop->handle_request(request);
    EXPECT_TRUE(reply.has_value()) << request << " -> " << (reply ? "" : reply.error());
    return reply ? *reply : std::vector<std::uint8_t>{};
  }

  nlohmann::json status() { return nlohmann::json::parse(ok(R"({"type":"status"})")); }

  // Streaming with a stored frame: begin, a frame request (so that the capture
  // keeps frames), and one captured frame.
  void begin_with_frame(const FakeFrameSpec& frame, std::string_view begin = R"({"type":"begin"})") {
    ok(begin);
    ok(R"({"type":"frame"})");
    ASSERT_TRUE(screen->pump_frame(frame));
  }

  std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<FakeInputInjector> input = std::make_shared<FakeInputInjector>();
  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<FakeWallClock> wall_clock = std::make_shared<FakeWallClock>();
  std::shared_ptr<FakeEncoderService> encoders = std::make_shared<FakeEncoderService>(clock);
  // Shared by every desktop the test builds, like the process-wide one.
  std::shared_ptr<HevcProbeCache> probe_cache = std::make_shared<HevcProbeCache>();
  DesktopPlatform platform;
  std::shared_ptr<WindowsDesktop> desktop;
};

}  // namespace corvala
