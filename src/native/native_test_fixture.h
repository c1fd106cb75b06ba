#pragma once

// A WindowsDesktop on the platform's test doubles and the scripted encoder,
// for the warm-up and the sharing service.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/windows_desktop.h"
#include "hevc_engine/fake_encoder_service.h"
#include "platform/fake_clock.h"
#include "platform/fake_input_injector.h"
#include "platform/fake_screen_capture.h"

namespace corvala {

struct FakeDesktopParts {
  std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<FakeInputInjector> input = std::make_shared<FakeInputInjector>();
  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<FakeWallClock> wall_clock = std::make_shared<FakeWallClock>();
  std::shared_ptr<FakeEncoderService> encoders = std::make_shared<FakeEncoderService>(clock);
  std::shared_ptr<HevcProbeCache> probe_cache = std::make_shared<HevcProbeCache>();

  std::shared_ptr<WindowsDesktop> build(const DesktopSettings& settings) {
    return new_windows_desktop_with(settings,
                                     DesktopPlatform{screen, input, clock, wall_clock, encoders, probe_cache});
  }
};

}  // namespace corvala
