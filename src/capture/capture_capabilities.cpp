#include "capture/capture_capabilities.h"

#include <fmt/format.h>

namespace corvala {
namespace {

using json = nlohmann::json;

std::string query_error(std::string_view query, const PlatformError& error) {
  return fmt::format("{}: {}; {}", query, error.description, error.diagnostic);
}

// Capture support as the probe asks for it: the API contract, then the session.
std::expected<bool, PlatformError> capture_supported(ScreenCapture& screen) {
  auto contract = screen.capture_contract_present();
  if (!contract) return std::unexpected(contract.error());
  if (!*contract) return false;
  return screen.capture_supported();
}

json tri_state(const std::optional<bool>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

WgcCapabilities probe_wgc_capabilities(ScreenCapture& screen) {
  if (auto ro = screen.ro_initialize(); !ro) {
    return WgcCapabilities::undetermined(
        fmt::format("RoInitialize [0x{:08X}]: {}", ro.error().code, ro.error().message));
  }
  WgcCapabilities caps;
  if (auto supported = capture_supported(screen)) {
    caps.capture_supported = *supported;
  } else {
    caps.query_errors.push_back(query_error("capture", supported.error()));
  }
  const struct {
    CaptureProperty property;
    const char* name;
    std::optional<bool> WgcCapabilities::*flag;
  } properties[] = {
      {CaptureProperty::Cursor, "cursor", &WgcCapabilities::cursor_supported},
      {CaptureProperty::Border, "border", &WgcCapabilities::border_supported},
      {CaptureProperty::MinUpdateInterval, "minimum-update-interval",
       &WgcCapabilities::min_interval_supported},
      {CaptureProperty::DirtyRegion, "dirty-region", &WgcCapabilities::dirty_region_supported},
  };
  for (const auto& p : properties) {
    auto present = screen.property_present(p.property);
    if (present && *present) present = capture_supported(screen);
    if (present) {
      caps.*p.flag = *present;
    } else {
      caps.query_errors.push_back(query_error(p.name, present.error()));
    }
  }
  screen.ro_uninitialize();
  return caps;
}

json capabilities_json(const CaptureStartOptions& options) {
  const WgcCapabilities& caps = options.capabilities;
  return json{
      {"capabilities",
       {{"captureSupported", tri_state(caps.capture_supported)},
        {"cursorSettingsSupported", tri_state(caps.cursor_supported)},
        {"borderSettingsSupported", tri_state(caps.border_supported)},
        {"minimumUpdateIntervalSupported", tri_state(caps.min_interval_supported)},
        {"dirtyRegionSupported", tri_state(caps.dirty_region_supported)},
        {"queryErrors", caps.query_errors}}},
      {"fps", options.fps},
      {"cursorMode", options.use_cursor ? "with-cursor" : "system-default"},
      {"borderMode", options.use_border ? "without-border" : "system-default"},
      {"updateIntervalMode", options.use_min_interval ? "custom" : "system-default"},
      {"dirtyRegionMode", options.use_dirty_region ? "report-only" : "system-default"},
      {"callbackPacingEnabled", true},
      {"rejectedOptions", options.rejected_options},
  };
}

}  // namespace corvala
