#include "desktop/windows_desktop.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "capture/capture_session.h"
#include "desktop/hevc_feed.h"
#include "desktop/jpeg_frame.h"
#include "desktop/media_diagnostics.h"

namespace corvala {
namespace {

using json = nlohmann::json;

const json OK_REPLY = {{"ok", true}};

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string string_member(const json& request, const char* name, std::string_view otherwise) {
  auto it = request.find(name);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

HardwarePrecheck HevcProbeCache::get(EncoderPreference preference, HevcEngine& engine) {
  const auto index = static_cast<std::size_t>(preference);
  std::call_once(once_.at(index), [&] { results_[index] = engine.run_hardware_precheck(preference); });
  return results_[index];
}

WindowsDesktop::WindowsDesktop(const DesktopSettings& settings, DesktopPlatform platform)
    : codec_mode_(settings.jpeg_only ? "jpeg" : "auto"), platform_(std::move(platform)) {
  CaptureRuntime& runtime = capture_.runtime;
  runtime.jpeg_max_width = std::clamp(settings.jpeg_max_width, 640u, 3840u);
  runtime.jpeg_quality = std::clamp<std::uint8_t>(settings.jpeg_quality, 30, 95);
  runtime.fps = settings.fps == 0 ? 1 : std::min(settings.fps, 60u);
  runtime.gpu_nv12 = settings.gpu_pipeline == "gpu-nv12";
  runtime.preference = settings.preference;
  runtime.stats = make_guarded(initial_capture_stats(runtime.gpu_nv12));
  runtime.latest = make_guarded<LatestFrame>();
  runtime.demand = make_guarded<FrameDemand>();
  runtime.screen = platform_.screen;
  runtime.clock = platform_.monotonic_clock;
}

DesktopReply WindowsDesktop::handle_request(std::string_view request) {
  std::lock_guard lock(lifecycle_);
  json parsed;
  try {
    parsed = json::parse(request);
  } catch (const json::exception& error) {
    return failure(error.what());
  }
  const std::string type = string_member(parsed, "type", "");
  if (type == "begin" && parsed.is_object() && !parsed.contains("format")) browser_owned_ = true;
  if (type == "end") browser_owned_ = false;
  return dispatch_request(request);
}

DesktopReply WindowsDesktop::dispatch_request(std::string_view request) {
  json parsed;
  try {
    parsed = json::parse(request);
  } catch (const json::exception& error) {
    return failure(fmt::format("请求无效：{}", error.what()));
  }
  const std::string type = string_member(parsed, "type", "");
  DesktopReply reply;
  {
    std::lock_guard lock(state_mutex_);
    reply = dispatch_locked(type, parsed);
  }
  return reply;
}

DesktopReply WindowsDesktop::dispatch_locked(std::string_view type, const json& request) {
  const Readiness readiness = is_ready();
  if (type == "pointer" || type == "button" || type == "scroll" || type == "key" ||
      type == "text") {
    return inject(type, request);
  } else if (type == "begin" || type == "stream") {
    return start_streaming(request);
  } else if (type == "end") {
    return stop_streaming();
  } else if (type == "status") {
    return status_reply(readiness);
  } else if (type == "control") {
    return switch_control(request, readiness);
  } else if (type == "release") {
    release_input();
    return bytes_of(OK_REPLY.dump());
  } else if (type == "frame") {
    return encode_jpeg_frame(capture_, *platform_.wall_clock);
  } else if (type == "video_packet") {
    auto packet = next_video_packet(capture_, *platform_.engine);
    if (packet && !packet->empty()) state_.media_epoch = current_media_epoch(capture_);
    return packet;
  }
  return failure("未知桌面请求");
}

WindowsDesktop::Readiness WindowsDesktop::is_ready() {
  std::lock_guard lock(capture_.mutex);
  const CaptureRuntime& runtime = capture_.runtime;
  const bool running = runtime.session && runtime.session->running();
  Readiness readiness{false, runtime.width, runtime.height};
  bool frame_present = false;
  {
    std::lock_guard latest_lock(runtime.latest->mutex);
    const LatestFrame& latest = runtime.latest->value;
    if (latest.has_frame()) {
      readiness.width = latest.width;
      readiness.height = latest.height;
      frame_present = true;
    }
  }
  readiness.ready = running && frame_present;
  return readiness;
}

DesktopReply WindowsDesktop::start_streaming(const json& request) {
  const std::string format = string_member(request, "format", "jpeg");
  if (format != "jpeg" && format != "hevc-fmp4") return failure("不支持的画面格式");
  {
    std::lock_guard lock(capture_.mutex);
    CaptureRuntime& runtime = capture_.runtime;
    runtime.format = format;
    if (auto ensured = ensure_capture(runtime, true); !ensured) return failure(ensured.error());
    if (format == "hevc-fmp4") {
      start_hevc(runtime);
    } else {
      runtime.encoder.reset();
      runtime.provider.reset();
      runtime.media_error.reset();
    }
    runtime.active = true;
  }
  state_.control_enabled = false;
  state_.input_enabled = false;
  release_input();
  state_.format = format;
  state_.media_epoch.reset();
  return bytes_of(OK_REPLY.dump());
}

void WindowsDesktop::start_hevc(CaptureRuntime& runtime) {
  const FrameSize size = capped_frame_size(runtime.width, runtime.height, runtime.jpeg_max_width);
  runtime.media_error.reset();
  runtime.provider = std::make_shared<DesktopFrameProvider>(runtime);
  runtime.last_encoder_restart.reset();
  // The previous encoder keeps running until the new one has started.
  auto started = platform_.engine->start_hevc_encoder(size.width, size.height, runtime.fps,
                                                      runtime.provider, runtime.preference,
                                                      EncoderStartReason::StreamBegin);
  if (started) {
    runtime.encoder.emplace(std::move(*started));
  } else {
    runtime.encoder.reset();
    runtime.media_error = fmt::format("HEVC 启动失败: {}", started.error());
  }
}

DesktopReply WindowsDesktop::stop_streaming() {
  {
    std::lock_guard lock(capture_.mutex);
    CaptureRuntime& runtime = capture_.runtime;
    runtime.format = "jpeg";
    runtime.active = false;
    runtime.encoder.reset();
    runtime.provider.reset();
    runtime.last_encoder_restart.reset();
    runtime.media_error.reset();
    runtime.last_auto_capture_try.reset();
    const SessionStop stopped = stop_capture_session(runtime);
    if (stopped.existed && stopped.error) {
      std::fprintf(stderr, "capture: 采集线程异常退出：%s\n", stopped.error->c_str());
    } else if (stopped.existed && stopped.had_finished) {
      std::fprintf(stderr, "capture: 采集线程自行退出，未返回错误\n");
    } else if (stopped.existed) {
      runtime.last_explicit_capture_start.reset();
    }
    std::lock_guard latest_lock(runtime.latest->mutex);
    runtime.latest->value = LatestFrame{};
  }
  state_.control_enabled = false;
  state_.input_enabled = false;
  release_input();
  return bytes_of(OK_REPLY.dump());
}

DesktopReply WindowsDesktop::switch_control(const json& request, const Readiness& readiness) {
  auto it = request.find("enabled");
  const bool enabled = it != request.end() && it->is_boolean() && it->get<bool>();
  if (enabled && !readiness.ready) return failure("屏幕采集或输入权限尚未就绪");
  state_.input_enabled = enabled;
  if (!enabled) release_input();
  state_.control_enabled = enabled;
  return bytes_of(OK_REPLY.dump());
}

DesktopReply WindowsDesktop::status_reply(const Readiness& readiness) {
  json media_error = nullptr;
  json pipeline = nullptr;
  {
    std::lock_guard lock(capture_.mutex);
    const CaptureRuntime& runtime = capture_.runtime;
    if (runtime.media_error) {
      media_error = *runtime.media_error;
    } else if (runtime.encoder) {
      std::lock_guard encoder_lock(runtime.encoder->shared().mutex);
      if (runtime.encoder->shared().state.error) media_error = *runtime.encoder->shared().state.error;
    }
  }
  const std::optional<std::string> encoder_line = encoder_status_line(capture_);
  {
    std::lock_guard lock(capture_.mutex);
    std::lock_guard stats_lock(capture_.runtime.stats->mutex);
    pipeline = capture_diagnostics_json(capture_.runtime.stats->value);
  }
  const std::optional<json> timings = media_timings_json(capture_);
  json status = {
      {"capture", true},
      {"control", state_.control_enabled},
      {"displayHeight", static_cast<std::uint64_t>(readiness.height)},
      {"displayWidth", static_cast<std::uint64_t>(readiness.width)},
      {"encoder", encoder_line ? json(*encoder_line) : json(nullptr)},
      {"format", codec_mode_},
      {"input", true},
      {"media", state_.format},
      {"mediaEpoch", state_.media_epoch ? json(*state_.media_epoch) : json(nullptr)},
      {"mediaError", media_error},
      {"mediaPipeline", pipeline},
      {"mediaTimings", timings ? *timings : json(nullptr)},
      {"message", ""},
      {"ready", readiness.ready},
  };
  try {
    return bytes_of(status.dump());
  } catch (const json::exception& error) {
    return failure(fmt::format("响应序列化失败：{}", error.what()));
  }
}

DesktopReply WindowsDesktop::inject(std::string_view type, const json& request) {
  if (!state_.control_enabled || !state_.input_enabled) return failure("控制尚未开启");
  InputInjector& injector = *platform_.input;
  InputResult result;
  if (type == "pointer") {
    result = inject_pointer(request, injector);
  } else if (type == "button") {
    result = inject_button(request, state_.held, injector);
  } else if (type == "scroll") {
    result = inject_scroll(request, injector);
  } else if (type == "key") {
    result = inject_key(request, state_.held, injector);
  } else {
    result = inject_text(request, injector);
  }
  if (!result) return failure(result.error());
  return bytes_of(OK_REPLY.dump());
}

void WindowsDesktop::release_input() { release_all_input(state_.held, *platform_.input); }

std::vector<std::string> WindowsDesktop::offered_formats() {
  if (codec_mode_ == "jpeg") return {"jpeg"};
  std::lock_guard lock(state_mutex_);
  EncoderPreference preference;
  {
    std::lock_guard capture_lock(capture_.mutex);
    preference = capture_.runtime.preference;
  }
  // The state lock stays held: the first probe of a preference holds back
  // every request until it ends.
  if (cached_hevc_probe(preference).ok) return {"jpeg", "hevc-fmp4"};
  return {"jpeg"};
}

HardwarePrecheck WindowsDesktop::cached_hevc_probe(EncoderPreference preference) {
  return platform_.probe_cache->get(preference, *platform_.engine);
}

std::shared_ptr<WindowsDesktop> new_windows_desktop_with(const DesktopSettings& settings,
                                                         DesktopPlatform platform) {
  return std::make_shared<WindowsDesktop>(settings, std::move(platform));
}

}  // namespace corvala
