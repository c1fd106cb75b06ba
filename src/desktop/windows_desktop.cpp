#include "desktop/windows_desktop.h"

#include <algorithm>

#include <fmt/format.h>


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

std::vector<std::uint8_t> ok_reply() { return bytes_of(OK_REPLY.dump()); }

MediaSettings media_settings(const DesktopSettings& settings) {
  return MediaSettings{std::clamp(settings.jpeg_max_width, 640u, 3840u),
                       std::clamp<std::uint8_t>(settings.jpeg_quality, 30, 95),
                       settings.fps == 0 ? 1 : std::min(settings.fps, 60u), settings.preference,
                       settings.gpu_pipeline == "gpu-nv12"};
}

}  // namespace

HardwarePrecheck HevcProbeCache::get(EncoderPreference preference, HevcEngine& engine) {
  const auto index = static_cast<std::size_t>(preference);
  std::call_once(once_.at(index), [&] { results_[index] = engine.run_hardware_precheck(preference); });
  return results_[index];
}

WindowsDesktop::WindowsDesktop(const DesktopSettings& settings, DesktopPlatform platform)
    : codec_mode_(settings.jpeg_only ? "jpeg" : "auto"),
      platform_(std::move(platform)),
      media_(media_settings(settings), platform_.screen, platform_.monotonic_clock,
             platform_.engine) {}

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
  std::lock_guard lock(state_mutex_);
  return dispatch_locked(type, parsed);
}

DesktopReply WindowsDesktop::dispatch_locked(std::string_view type, const json& request) {
  if (type == "pointer" || type == "button" || type == "scroll" || type == "key" ||
      type == "text") {
    return inject(type, request);
  } else if (type == "begin" || type == "stream") {
    return start_streaming(request);
  } else if (type == "end") {
    return stop_streaming();
  } else if (type == "status") {
    return status_reply();
  } else if (type == "control") {
    return switch_control(request);
  } else if (type == "release") {
    release_input();
    return ok_reply();
  } else if (type == "frame") {
    return media_.jpeg_frame(*platform_.wall_clock);
  } else if (type == "video_packet") {
    auto packet = media_.next_video_packet();
    // An empty reply leaves the epoch of the last packet handed out.
    if (packet && !packet->empty()) state_.media_epoch = media_.current_media_epoch();
    return packet;
  }
  return failure("未知桌面请求");
}

DesktopReply WindowsDesktop::start_streaming(const json& request) {
  const std::string format = string_member(request, "format", "jpeg");
  StreamFormat stream_format = StreamFormat::Jpeg;
  if (format == "hevc-fmp4") {
    stream_format = StreamFormat::HevcFmp4;
  } else if (format != "jpeg") {
    return failure("不支持的画面格式");
  }
  if (auto started = media_.start_stream(stream_format); !started) return failure(started.error());
  end_control();
  state_.format = format;
  state_.media_epoch.reset();
  return ok_reply();
}

DesktopReply WindowsDesktop::stop_streaming() {
  media_.stop_stream();
  end_control();
  return ok_reply();
}

DesktopReply WindowsDesktop::switch_control(const json& request) {
  auto it = request.find("enabled");
  const bool enabled = it != request.end() && it->is_boolean() && it->get<bool>();
  if (enabled && !media_.readiness().ready) return failure("屏幕采集或输入权限尚未就绪");
  state_.input_enabled = enabled;
  if (!enabled) release_input();
  state_.control_enabled = enabled;
  return ok_reply();
}

DesktopReply WindowsDesktop::status_reply() {
  const Readiness readiness = media_.readiness();
  const std::optional<std::string> media_error = media_.media_error();
  const std::string encoder_line = media_.encoder_status_line();
  const json pipeline = media_.capture_diagnostics();
  const json timings = media_.media_timings();
  const json status = {
      {"capture", true},
      {"control", state_.control_enabled},
      {"displayHeight", static_cast<std::uint64_t>(readiness.height)},
      {"displayWidth", static_cast<std::uint64_t>(readiness.width)},
      {"encoder", encoder_line},
      {"format", codec_mode_},
      {"input", true},
      {"media", state_.format},
      {"mediaEpoch", state_.media_epoch ? json(*state_.media_epoch) : json(nullptr)},
      {"mediaError", media_error ? json(*media_error) : json(nullptr)},
      {"mediaPipeline", pipeline},
      {"mediaTimings", timings},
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
  return ok_reply();
}

void WindowsDesktop::end_control() {
  state_.control_enabled = false;
  state_.input_enabled = false;
  release_input();
}

void WindowsDesktop::release_input() { release_all_input(state_.held, *platform_.input); }

std::vector<std::string> WindowsDesktop::offered_formats() {
  if (codec_mode_ == "jpeg") return {"jpeg"};
  // The state lock stays held: the first probe of a preference holds back
  // every request until it ends.
  std::lock_guard lock(state_mutex_);
  if (cached_hevc_probe(media_.preference()).ok) return {"jpeg", "hevc-fmp4"};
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
