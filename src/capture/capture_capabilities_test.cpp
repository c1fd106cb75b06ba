#include "capture/capture_capabilities.h"

#include <gtest/gtest.h>

#include "platform/fake_screen_capture.h"

namespace corvala {
namespace {

const PlatformError QUERY_FAILED{"query failed", "0x80004005"};

TEST(ProbeCapabilities, FlagsNeedThePropertyAndCaptureSupport) {
  const struct {
    const char* name;
    std::expected<bool, PlatformError> contract;
    std::expected<bool, PlatformError> supported;
    std::optional<bool> capture;
    std::optional<bool> properties;
    std::vector<std::string> errors;
  } cases[] = {
      {"supported", true, true, true, true, {}},
      {"no contract", false, true, false, false, {}},
      {"not supported", true, false, false, false, {}},
      {"failing query", true, std::unexpected(QUERY_FAILED), std::nullopt, std::nullopt,
       {"capture: query failed; 0x80004005", "cursor: query failed; 0x80004005",
        "border: query failed; 0x80004005", "minimum-update-interval: query failed; 0x80004005",
        "dirty-region: query failed; 0x80004005"}},
  };
  for (const auto& c : cases) {
    FakeScreenCapture screen;
    screen.set_capture_contract_present(c.contract);
    screen.set_capture_supported(c.supported);
    const WgcCapabilities caps = probe_wgc_capabilities(screen);
    EXPECT_EQ(caps.capture_supported, c.capture) << c.name;
    EXPECT_EQ(caps.cursor_supported, c.properties) << c.name;
    EXPECT_EQ(caps.border_supported, c.properties) << c.name;
    EXPECT_EQ(caps.min_interval_supported, c.properties) << c.name;
    EXPECT_EQ(caps.dirty_region_supported, c.properties) << c.name;
    EXPECT_EQ(caps.query_errors, c.errors) << c.name;
    EXPECT_EQ(screen.ro_initializes(), 1u);
    EXPECT_EQ(screen.ro_uninitializes(), 1u);
  }
}

TEST(ProbeCapabilities, AbsentPropertyIsFalseWithoutAnError) {
  FakeScreenCapture screen;
  screen.set_property_present(CaptureProperty::MinUpdateInterval, false);
  const WgcCapabilities caps = probe_wgc_capabilities(screen);
  EXPECT_EQ(caps.min_interval_supported, false);
  EXPECT_EQ(caps.cursor_supported, true);
  EXPECT_TRUE(caps.query_errors.empty());
}

TEST(CapabilityReport, ModesFollowTheUseFlags) {
  CaptureStartOptions options;
  options.fps = 60;
  options.use_border = true;
  options.use_dirty_region = true;
  options.rejected_options = {"cursor", "minimum-update-interval"};
  options.capabilities.capture_supported = true;
  options.capabilities.query_errors = {"x"};
  EXPECT_EQ(capabilities_json(options).dump(),
            R"({"borderMode":"without-border","callbackPacingEnabled":true,)"
            R"("capabilities":{"borderSettingsSupported":null,"captureSupported":true,)"
            R"("cursorSettingsSupported":null,"dirtyRegionSupported":null,)"
            R"("minimumUpdateIntervalSupported":null,"queryErrors":["x"]},)"
            R"("cursorMode":"system-default","dirtyRegionMode":"report-only","fps":60,)"
            R"("rejectedOptions":["cursor","minimum-update-interval"],)"
            R"("updateIntervalMode":"system-default"})");
}

}  // namespace
}  // namespace corvala
