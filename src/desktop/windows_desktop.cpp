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

HardwarePrecheck HevcProbeCache::get(EncoderPreference preference, HevcEncoderService& encoders) {
  const auto index = static_cast<std::size_t>(preference);
  std::call_once(once_.at(index), [&] { results_[index] = encoders.run_hardware_precheck(preference); });
  return results_[index];
}

WindowsDesktop::WindowsDesktop(const DesktopSettings& settings, DesktopPlatform platform)
    : codec_mode_(settings.jpeg_only ? "jpeg" : "auto"),
      platform_(std::move(platform)),
      media_(media_settings(settings), platform_.screen, platform_.monotonic_clock,
             platform_.encoders),
      input_(platform_.input) {}

DesktopReply WindowsDesktop::handle_request(std::string_view text) {
  std::lock_guard lock(lifecycle_);
  auto request = read_desktop_request(text);
  if (!request) return failure(request.error());
  // Ownership changes stand even when the request then fails.
  if (const auto* start = std::get_if<StartStreamRequest>(&*request); start && start->from_browser) {
    browser_owned_ = true;
  }
  if (std::holds_alternative<EndRequest>(*request)) browser_owned_ = false;
  return dispatch(*request);
}

DesktopReply WindowsDesktop::dispatch_request(std::string_view text) {
  auto request = read_desktop_request(text);
  if (!request) return failure(fmt::format("请求无效：{}", request.error()));
  return dispatch(*request);
}

DesktopReply WindowsDesktop::dispatch(const DesktopRequest& request) {
  std::lock_guard lock(state_mutex_);
  settle_input_failure();
  return std::visit([this](const auto& typed) { return carry_out(typed); }, request);
}

void WindowsDesktop::settle_input_failure() {
  std::optional<std::string> failed = input_.failure();
  if (!failed) return;
  end_control();
  state_.input_failure = std::move(failed);
}

DesktopReply WindowsDesktop::carry_out(const StartStreamRequest& request) {
  if (!request.format) return failure("不支持的画面格式");
  if (auto started = media_.start_stream(*request.format); !started) {
    return failure(started.error());
  }
  end_control();
  state_.format = *request.format;
  state_.media_epoch.reset();
  return ok_reply();
}

DesktopReply WindowsDesktop::carry_out(const EndRequest&) {
  media_.stop_stream();
  end_control();
  return ok_reply();
}

DesktopReply WindowsDesktop::carry_out(const StatusRequest&) {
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
      {"inputError", state_.input_failure ? json(*state_.input_failure) : json(nullptr)},
      {"media", stream_format_name(state_.format)},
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

DesktopReply WindowsDesktop::carry_out(const FrameRequest&) {
  return media_.jpeg_frame(*platform_.wall_clock);
}

DesktopReply WindowsDesktop::carry_out(const VideoPacketRequest&) {
  auto packet = media_.next_video_packet();
  // An empty reply leaves the epoch of the last packet handed out.
  if (packet && !packet->empty()) state_.media_epoch = media_.current_media_epoch();
  return packet;
}

DesktopReply WindowsDesktop::carry_out(const ControlRequest& request) {
  state_.input_failure.reset();
  if (request.enabled && !media_.readiness().ready) return failure("屏幕采集或输入权限尚未就绪");
  state_.input_enabled = request.enabled;
  if (!request.enabled) release_input();
  state_.control_enabled = request.enabled;
  return ok_reply();
}

DesktopReply WindowsDesktop::carry_out(const ReleaseRequest&) {
  release_input();
  return ok_reply();
}

DesktopReply WindowsDesktop::carry_out(const InputRequest& request) {
  if (!state_.control_enabled || !state_.input_enabled) {
    return failure(state_.input_failure ? *state_.input_failure : "控制尚未开启");
  }
  // Refused before anything was sent: control stays, and the refusal is the reply.
  if (auto checked = check_input(request); !checked) return bytes_of(json{{"refused", checked.error()}}.dump());
  if (auto queued = input_.push(request); !queued) {
    end_control();
    state_.input_failure = queued.error();
    return failure(queued.error());
  }
  return ok_reply();
}

DesktopReply WindowsDesktop::carry_out(const UnknownRequest&) { return failure("未知桌面请求"); }

void WindowsDesktop::end_control() {
  state_.control_enabled = false;
  state_.input_enabled = false;
  state_.input_failure.reset();
  release_input();
}

void WindowsDesktop::release_input() { input_.stop(); }

std::vector<std::string> WindowsDesktop::offered_formats() {
  if (codec_mode_ == "jpeg") return {"jpeg"};
  // The state lock stays held: the first probe of a preference holds back
  // every request until it ends.
  std::lock_guard lock(state_mutex_);
  if (cached_hevc_probe(media_.preference()).ok) return {"jpeg", "hevc-fmp4"};
  return {"jpeg"};
}

HardwarePrecheck WindowsDesktop::cached_hevc_probe(EncoderPreference preference) {
  return platform_.probe_cache->get(preference, *platform_.encoders);
}

std::shared_ptr<WindowsDesktop> new_windows_desktop_with(const DesktopSettings& settings,
                                                         DesktopPlatform platform) {
  return std::make_shared<WindowsDesktop>(settings, std::move(platform));
}

}  // namespace corvala
