#include "capture/capture_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "capture/frame_handler.h"
#include "common/thread_name.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto RESTART_THROTTLE = 5s;

bool within_throttle(const std::optional<MonotonicInstant>& last, MonotonicInstant now) {
  return last && now - *last < RESTART_THROTTLE;
}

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

// Runs the probe on its own short-lived thread and waits for it.
WgcCapabilities probe_on_worker(ScreenCapture& screen) {
  WgcCapabilities result = WgcCapabilities::undetermined("capability-worker-panic");
  try {
    std::thread worker([&] {
      set_current_thread_name("wgc-capabilities");
      try {
        result = probe_wgc_capabilities(screen);
      } catch (...) {
        result = WgcCapabilities::undetermined("capability-worker-panic");
      }
    });
    worker.join();
  } catch (const std::exception&) {
    return WgcCapabilities::undetermined("capability-worker-start-failed");
  }
  return result;
}

json tri_state(const std::optional<bool>& value) { return value ? json(*value) : json(nullptr); }

// Holds the MTA usage of one start attempt and gives it back when dropped.
class MtaUsage {
 public:
  explicit MtaUsage(ScreenCapture* screen) : screen_(screen) {}
  MtaUsage(const MtaUsage&) = delete;
  MtaUsage& operator=(const MtaUsage&) = delete;
  ~MtaUsage() {
    if (screen_) screen_->decrement_mta_usage();
  }

 private:
  ScreenCapture* screen_;
};

CaptureSettings session_settings(const CaptureStartOptions& options) {
  CaptureSettings settings;
  settings.cursor_in_frames = options.use_cursor;
  settings.border_off = options.use_border;
  if (options.use_min_interval) {
    settings.min_update_interval = std::chrono::nanoseconds(1s) / options.fps;
  }
  settings.dirty_region_report_only = options.use_dirty_region;
  return settings;
}

// The option a refusal names, when it is one the retry rule may switch off.
bool* refused_option(CaptureStartOptions& options, CaptureStartFailure kind, const char** name) {
  switch (kind) {
    case CaptureStartFailure::CursorUnsupported: *name = "cursor"; return &options.use_cursor;
    case CaptureStartFailure::BorderUnsupported: *name = "border"; return &options.use_border;
    case CaptureStartFailure::MinUpdateIntervalUnsupported:
      *name = "minimum-update-interval";
      return &options.use_min_interval;
    case CaptureStartFailure::DirtyRegionUnsupported:
      *name = "dirty-region";
      return &options.use_dirty_region;
    case CaptureStartFailure::SecondaryWindowsUnsupported:
    case CaptureStartFailure::Other: break;
  }
  return nullptr;
}

void reset_stats(CaptureStats& stats) {
  stats = initial_capture_stats(stats.gpu_requested);
}

WgcCapabilities query_capabilities(ScreenCapture& screen, std::optional<MtaUsage>& mta) {
  auto usage = screen.increment_mta_usage();
  if (!usage) {
    return WgcCapabilities::undetermined(fmt::format(
        "CoIncrementMTAUsage [0x{:08X}]: {}", usage.error().code, usage.error().message));
  }
  mta.emplace(&screen);
  return probe_on_worker(screen);
}

}  // namespace

FrameSize capped_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  const std::uint32_t even_width = std::min(max_width, width) & ~1u;
  std::uint64_t scaled_height = height;
  if (width > max_width) scaled_height = std::uint64_t{even_width} * height / width;
  const auto even_height = static_cast<std::uint32_t>(scaled_height & ~std::uint64_t{1});
  return {std::max(even_width, 2u), std::max(even_height, 2u)};
}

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

std::expected<void, std::string> ensure_capture(CaptureRuntime& runtime, bool explicit_start) {
  if (runtime.session && runtime.session->running()) return {};
  const MonotonicInstant now = runtime.clock->now();
  if (explicit_start) {
    if (within_throttle(runtime.last_explicit_capture_start, now)) {
      return std::unexpected(std::string("屏幕采集正在重启，请稍候"));
    }
    runtime.last_explicit_capture_start = now;
  } else {
    if (within_throttle(runtime.last_auto_capture_try, now)) return {};
    runtime.last_auto_capture_try = now;
    runtime.last_explicit_capture_start = now;
  }

  const bool had_session = runtime.session != nullptr;
  std::optional<std::string> stop_text;
  if (had_session) {
    std::unique_ptr<CaptureSession> old = std::move(runtime.session);
    if (auto stopped = old->stop(); !stopped) {
      stop_text = fmt::format("WGC/DXGI access lost: {}", stopped.error().description);
    }
  }
  {
    std::lock_guard lock(runtime.stats->mutex);
    reset_stats(runtime.stats->value);
  }

  ScreenCapture& screen = *runtime.screen;
  auto monitor = screen.primary_monitor();
  if (!monitor) {
    return std::unexpected(fmt::format("[capture/monitor-primary] 无法打开主显示器：{}; {}",
                                       monitor.error().description, monitor.error().diagnostic));
  }
  const std::uint32_t monitor_width = screen.monitor_width(*monitor);
  const std::uint32_t monitor_height = screen.monitor_height(*monitor);

  std::optional<MtaUsage> mta;
  CaptureStartOptions options;
  options.capabilities = query_capabilities(screen, mta);
  options.fps = std::clamp(runtime.fps, 1u, 60u);
  options.use_cursor = options.capabilities.cursor_supported == true;
  options.use_border = options.capabilities.border_supported == true;
  options.use_min_interval = options.capabilities.min_interval_supported == true;
  options.use_dirty_region = options.capabilities.dirty_region_supported == true;

  const FrameSize nv12 = capped_frame_size(monitor_width, monitor_height, runtime.jpeg_max_width);
  for (;;) {
    {
      std::lock_guard lock(runtime.stats->mutex);
      runtime.stats->value.wgc_start = capabilities_json(options);
    }
    FrameHandlerConfig config{std::chrono::nanoseconds(1s) / std::max(runtime.fps, 1u),
                              runtime.latest,
                              runtime.demand,
                              runtime.stats,
                              nv12.width,
                              nv12.height,
                              runtime.gpu_nv12,
                              runtime.clock};
    auto started = screen.start(*monitor, session_settings(options),
                                std::make_unique<FrameHandler>(std::move(config)));
    if (started) {
      runtime.width = monitor_width;
      runtime.height = monitor_height;
      runtime.session = std::move(*started);
      if (had_session) {
        std::lock_guard lock(runtime.stats->mutex);
        saturating_increment(runtime.stats->value.capture_restart_count);
        runtime.stats->value.last_capture_error =
            stop_text.value_or("WGC/DXGI capture session ended; session recreated");
      }
      return {};
    }
    const char* name = nullptr;
    bool* option = refused_option(options, started.error().kind, &name);
    if (option == nullptr || !*option) {
      std::string text = fmt::format("[capture/wgc-start] 无法启动屏幕采集线程：{}; {}",
                                     started.error().error.description,
                                     started.error().error.diagnostic);
      std::lock_guard lock(runtime.stats->mutex);
      saturating_increment(runtime.stats->value.capture_frame_errors);
      runtime.stats->value.last_capture_error = text;
      return std::unexpected(std::move(text));
    }
    *option = false;
    options.rejected_options.emplace_back(name);
    // Platform texts inside the report may not be valid UTF-8; a diagnostic
    // line must not throw.
    const std::string report =
        capabilities_json(options).dump(-1, ' ', false, json::error_handler_t::replace);
    std::fprintf(stderr, "capture: optional WGC setting rejected; retrying with %s\n",
                 report.c_str());
  }
}

SessionStop stop_capture_session(CaptureRuntime& runtime) {
  SessionStop result;
  std::unique_ptr<CaptureSession> session = std::move(runtime.session);
  if (!session) return result;
  result.existed = true;
  result.had_finished = !session->running();
  if (auto stopped = session->stop(); !stopped) result.error = stopped.error().description;
  return result;
}

}  // namespace corvala
