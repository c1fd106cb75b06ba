#include "capture/monitor_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "capture/frame_handler.h"
#include "common/thread_name.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto RESTART_THROTTLE = 5s;
// After a session that ended cleanly by itself: a screen-size change ends the
// session, and the picture should be back about a second after the last of
// several changes, not up to 5 s later.
constexpr auto QUICK_RESTART_THROTTLE = 1s;

bool within_throttle(const std::optional<MonotonicInstant>& last, MonotonicInstant now,
                     std::chrono::nanoseconds window) {
  return last && now - *last < window;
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

// The options of a start attempt: every optional setting the probe found
// supported. The probe runs only while the attempt holds the MTA usage.
CaptureStartOptions probed_options(ScreenCapture& screen, std::uint32_t fps,
                                   std::optional<MtaUsage>& mta) {
  CaptureStartOptions options;
  if (auto usage = screen.increment_mta_usage(); !usage) {
    options.capabilities = WgcCapabilities::undetermined(fmt::format(
        "CoIncrementMTAUsage [0x{:08X}]: {}", usage.error().code, usage.error().message));
  } else {
    mta.emplace(&screen);
    options.capabilities = probe_on_worker(screen);
  }
  options.fps = std::clamp(fps, 1u, 60u);
  options.use_cursor = options.capabilities.cursor_supported == true;
  options.use_border = options.capabilities.border_supported == true;
  options.use_min_interval = options.capabilities.min_interval_supported == true;
  options.use_dirty_region = options.capabilities.dirty_region_supported == true;
  return options;
}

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

}  // namespace

FrameSize capped_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  const std::uint32_t even_width = std::min(max_width, width) & ~1u;
  std::uint64_t scaled_height = height;
  if (width > max_width) scaled_height = std::uint64_t{even_width} * height / width;
  const auto even_height = static_cast<std::uint32_t>(scaled_height & ~std::uint64_t{1});
  return {std::max(even_width, 2u), std::max(even_height, 2u)};
}

MonitorCapture::MonitorCapture(std::shared_ptr<ScreenCapture> screen,
                               std::shared_ptr<MonotonicClock> clock,
                               const MonitorCaptureSettings& settings)
    : screen_(std::move(screen)),
      clock_(std::move(clock)),
      settings_(settings),
      stats_(make_guarded(initial_capture_stats(settings.gpu_nv12))) {}

// A frame source may outlive this object: it must not reach the session after.
MonitorCapture::~MonitorCapture() { requester_->detach(); }

std::expected<void, std::string> MonitorCapture::ensure_running(bool explicit_start) {
  if (running()) return {};
  // An ended session is taken out at once, throttled or not: its last frame is
  // of a screen that may no longer be, and must not be served meanwhile.
  take_ended_session();
  switch (pass_throttle(explicit_start)) {
    case Throttle::Refuse: return std::unexpected(std::string("屏幕采集正在重启，请稍候"));
    case Throttle::Skip: return {};
    case Throttle::Start: break;
  }
  const EndedSession ended = std::exchange(ended_, EndedSession{});
  quick_restart_ = false;  // until this attempt's session ends cleanly
  reset_stats();

  auto monitor = screen_->primary_monitor();
  if (!monitor) {
    return std::unexpected(fmt::format("[capture/monitor-primary] 无法打开主显示器：{}; {}",
                                       monitor.error().description, monitor.error().diagnostic));
  }
  const std::uint32_t monitor_width = screen_->monitor_width(*monitor);
  const std::uint32_t monitor_height = screen_->monitor_height(*monitor);

  std::optional<MtaUsage> mta;  // held until the attempt ends
  CaptureStartOptions options = probed_options(*screen_, settings_.fps, mta);
  // A side that cannot be read leaves the NV12 target to the frames themselves:
  // made up from a 0 it would be 2 pixels.
  const FrameSize nv12 = monitor_width != 0 && monitor_height != 0
                             ? capped_frame_size(monitor_width, monitor_height, settings_.max_width)
                             : FrameSize{0, 0};
  auto session = start_session(*monitor, nv12, options);
  if (!session) return std::unexpected(std::move(session.error()));
  width_ = monitor_width;
  height_ = monitor_height;
  session_ = std::move(*session);
  requester_->attach(session_.get());
  ++session_number_;
  if (ended.existed) record_recreation(ended);
  return {};
}

MonitorCapture::Throttle MonitorCapture::pass_throttle(bool explicit_start) {
  const MonotonicInstant now = clock_->now();
  const std::chrono::nanoseconds window = quick_restart_ ? QUICK_RESTART_THROTTLE : RESTART_THROTTLE;
  if (explicit_start) {
    if (within_throttle(last_explicit_start_, now, window)) return Throttle::Refuse;
  } else {
    if (within_throttle(last_auto_try_, now, window)) return Throttle::Skip;
    // An automatic try holds off explicit starts as well.
    last_auto_try_ = now;
  }
  last_explicit_start_ = now;
  return Throttle::Start;
}

void MonitorCapture::take_ended_session() {
  if (!session_) return;
  requester_->detach();
  std::unique_ptr<CaptureSession> old = std::move(session_);
  ended_ = EndedSession{true, std::nullopt};
  if (auto stopped = old->stop(); !stopped) ended_.error = stopped.error().description;
  quick_restart_ = !ended_.error;
  std::lock_guard lock(latest_->mutex);
  latest_->value = LatestFrame{};
}

void MonitorCapture::reset_stats() {
  std::lock_guard lock(stats_->mutex);
  stats_->value = initial_capture_stats(stats_->value.gpu_requested);
}

// Starts the session; an optional setting the start refuses is switched off
// and the start tried again without it.
std::expected<std::unique_ptr<CaptureSession>, std::string> MonitorCapture::start_session(
    MonitorId monitor, FrameSize nv12, CaptureStartOptions& options) {
  for (;;) {
    {
      std::lock_guard lock(stats_->mutex);
      stats_->value.wgc_start = capabilities_json(options);
    }
    FrameHandlerConfig config{std::chrono::nanoseconds(1s) / std::max(settings_.fps, 1u),
                              latest_,
                              demand_,
                              stats_,
                              nv12.width,
                              nv12.height,
                              settings_.gpu_nv12,
                              clock_,
                              settings_.max_width};
    auto started = screen_->start(monitor, session_settings(options),
                                  std::make_unique<FrameHandler>(std::move(config)));
    if (started) return std::move(*started);
    const char* name = nullptr;
    bool* option = refused_option(options, started.error().kind, &name);
    if (option == nullptr || !*option) {
      std::string text = fmt::format("[capture/wgc-start] 无法启动屏幕采集线程：{}; {}",
                                     started.error().error.description,
                                     started.error().error.diagnostic);
      std::lock_guard lock(stats_->mutex);
      saturating_increment(stats_->value.capture_frame_errors);
      stats_->value.last_capture_error = text;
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

void MonitorCapture::record_recreation(const EndedSession& ended) {
  std::lock_guard lock(stats_->mutex);
  saturating_increment(stats_->value.capture_restart_count);
  stats_->value.last_capture_error =
      ended.error ? fmt::format("WGC/DXGI access lost: {}", *ended.error)
                  : std::string("WGC/DXGI capture session ended; session recreated");
}

CaptureStopResult MonitorCapture::stop() {
  CaptureStopResult result;
  const EndedSession ended = std::exchange(ended_, EndedSession{});
  quick_restart_ = false;
  requester_->detach();
  std::unique_ptr<CaptureSession> session = std::move(session_);
  if (!session) {
    // One that had ended and was taken out already.
    result.existed = result.had_finished = ended.existed;
    result.error = ended.error;
    return result;
  }
  result.existed = true;
  result.had_finished = !session->running();
  auto stopped = session->stop();
  // Stopping a running session is the host's own doing, never a failure of the
  // session, whatever the stop met on its way (a session that would not leave
  // in time has its connection broken).
  if (!stopped && result.had_finished) result.error = stopped.error().description;
  return result;
}

}  // namespace corvala
