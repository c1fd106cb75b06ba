#include "desktop/media_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "desktop/jpeg_frame.h"
#include "desktop/media_diagnostics.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto ENCODER_RESTART_THROTTLE = 5s;
// How long a frame request waits for the capture's current frame before it
// takes the newest stored one; a refresh of what changed takes a few ms.
constexpr auto FRESH_FRAME_WAIT = 25ms;

// The encoder asks for a current frame at each of its slots; it drains no
// output while it waits, so the wait stays within half a slot.
std::chrono::nanoseconds encoder_fresh_frame_wait(std::uint32_t fps) {
  const std::chrono::nanoseconds half_slot = std::chrono::nanoseconds(1s) / (2 * std::max(fps, 1u));
  return std::min<std::chrono::nanoseconds>(FRESH_FRAME_WAIT, half_slot);
}

}  // namespace

MediaPipeline::MediaPipeline(const MediaSettings& settings, std::shared_ptr<ScreenCapture> screen,
                             std::shared_ptr<MonotonicClock> clock,
                             std::shared_ptr<HevcEncoderService> encoders)
    : clock_(clock),
      encoders_(std::move(encoders)),
      jpeg_quality_(settings.jpeg_quality),
      preference_(settings.preference),
      capture_(std::move(screen), std::move(clock),
               MonitorCaptureSettings{settings.max_width, settings.fps, settings.gpu_nv12}) {}

std::expected<void, std::string> MediaPipeline::start_stream(StreamFormat format) {
  std::lock_guard lock(mutex_);
  stream_.format = format;
  if (auto running = capture_.ensure_running(true); !running) return running;
  if (format == StreamFormat::HevcFmp4) {
    start_encoder();
  } else {
    stop_encoder();
  }
  stream_.active = true;
  return {};
}

void MediaPipeline::stop_stream() {
  std::lock_guard lock(mutex_);
  stream_ = StreamState{};
  stop_encoder();
  capture_.clear_auto_start_throttle();
  log_capture_stop(capture_.stop());
  std::lock_guard latest_lock(capture_.latest()->mutex);
  capture_.latest()->value = LatestFrame{};
}

void MediaPipeline::log_capture_stop(const CaptureStopResult& stopped) {
  if (!stopped.existed) return;
  if (stopped.error) {
    std::fprintf(stderr, "capture: 采集线程异常退出：%s\n", stopped.error->c_str());
  } else if (stopped.had_finished) {
    std::fprintf(stderr, "capture: 采集线程自行退出，未返回错误\n");
  } else {
    // Stopping a running session on request is no failure to hold off a start for.
    capture_.clear_explicit_start_throttle();
  }
}

Readiness MediaPipeline::readiness() {
  std::lock_guard lock(mutex_);
  Readiness readiness{false, capture_.width(), capture_.height()};
  bool frame_present = false;
  {
    std::lock_guard latest_lock(capture_.latest()->mutex);
    const LatestFrame& latest = capture_.latest()->value;
    if (latest.has_frame()) {
      readiness.width = latest.width;
      readiness.height = latest.height;
      frame_present = true;
    }
  }
  readiness.ready = capture_.running() && frame_present;
  return readiness;
}

DesktopReply MediaPipeline::jpeg_frame(const WallClock& wall_clock) {
  std::optional<BgraFrame> frame;
  std::uint64_t unix_millis = 0;
  {
    std::lock_guard lock(mutex_);
    {
      // The demand counts even while idle: it keeps the capture storing frames.
      std::lock_guard demand_lock(capture_.demand()->mutex);
      capture_.demand()->value.last_request = clock_->now();
      capture_.demand()->value.nv12_wanted = false;
    }
    if (!stream_.active) return std::vector<std::uint8_t>{};
    if (!capture_.ensure_running(false)) return std::vector<std::uint8_t>{};
    // A current frame rather than the newest stored one, which can be up to an
    // interval old when the capture's clock and the requests' clock disagree.
    capture_.request_frame(FRESH_FRAME_WAIT);
    unix_millis = wall_clock.unix_millis();
    std::lock_guard latest_lock(capture_.latest()->mutex);
    frame = capture_.latest()->value.bgra_frame();
  }
  // Encoded outside the lock: the frame's buffer is never changed once stored.
  if (!frame) return std::vector<std::uint8_t>{};
  return encode_frame_jpeg(*frame, capture_.settings().max_width, jpeg_quality_, unix_millis);
}

DesktopReply MediaPipeline::next_video_packet() {
  std::lock_guard lock(mutex_);
  if (!stream_.active || stream_.format != StreamFormat::HevcFmp4) {
    return std::vector<std::uint8_t>{};
  }
  if (auto running = capture_.ensure_running(false); !running) {
    return std::unexpected(std::move(running.error()));
  }
  if (encoder_.handle &&
      (!capture_.running() || encoder_.capture_session != capture_.session_number())) {
    // The capture session the encoder's frames came from has ended (a change
    // of the screen's size ends it): what the encoder still holds or makes is
    // of the old screen and must not reach the viewer, who has been told the
    // picture is not ready. A new encoder starts with the new session's frames.
    encoder_.handle.reset();
    encoder_.pending = EncoderStartReason::RestartCaptureSize;
  }
  if (encoder_.pending) {
    start_pending_encoder();
    return std::vector<std::uint8_t>{};
  }
  if (!encoder_.handle) return std::vector<std::uint8_t>{};
  auto packet = next_encoded_packet(*encoder_.handle, *clock_);
  if (packet) {
    if (!packet->empty()) encoder_.media_error.reset();
    return packet;
  }
  encoder_.media_error = fmt::format("HEVC 编码失败: {}", packet.error());
  restart_encoder(packet.error());
  return std::vector<std::uint8_t>{};
}

std::optional<std::uint64_t> MediaPipeline::current_media_epoch() {
  std::lock_guard lock(mutex_);
  if (!encoder_.handle) return std::nullopt;
  return encoder_.handle->last_media_epoch;
}

void MediaPipeline::start_encoder() {
  encoder_.handle.reset();
  encoder_.media_error.reset();
  // A new provider starts with an empty scaled-frame cache.
  encoder_.provider = std::make_shared<DesktopFrameProvider>(
      FrameSources{capture_.demand(), capture_.latest(), capture_.stats(), clock_,
                   capture_.settings().max_width, capture_.settings().gpu_nv12, capture_.requester(),
                   encoder_fresh_frame_wait(capture_.settings().fps)});
  encoder_.last_restart.reset();
  encoder_.pending = EncoderStartReason::StreamBegin;
  start_pending_encoder();
}

// Starts the wanted encoder once the capture delivers frames: at the size of
// the frames the encoder will be given, never at a size the capture merely
// reported (an unreadable side would make it 2 pixels) or one of a screen that
// has since changed. Until then packet requests get nothing and the status
// says the picture is not ready.
void MediaPipeline::start_pending_encoder() {
  if (!encoder_.pending || !encoder_.provider || !capture_.running()) return;
  // Asking the provider also tells the capture that frames are wanted.
  ProvidedFrame frame = encoder_.provider->provide();
  if (frame.kind == ProvidedFrame::Kind::None) {
    // Nothing stored yet (nobody asked for frames before): ask for one now.
    capture_.request_frame(FRESH_FRAME_WAIT);
    frame = encoder_.provider->provide();
    if (frame.kind == ProvidedFrame::Kind::None) return;
  }
  const EncoderStartReason reason = *std::exchange(encoder_.pending, std::nullopt);
  const FrameSize size{frame.width, frame.height};
  frame = ProvidedFrame::none();
  auto started = encoders_->start_hevc_encoder(size.width, size.height, capture_.settings().fps,
                                               encoder_.provider, preference_, reason);
  if (started) {
    adopt_encoder(std::move(*started), size);
  } else {
    encoder_.media_error = fmt::format("HEVC 启动失败: {}", started.error());
  }
}

void MediaPipeline::restart_encoder(const std::string& error) {
  const MonotonicInstant now = clock_->now();
  if (encoder_.last_restart && now - *encoder_.last_restart < ENCODER_RESTART_THROTTLE) return;
  encoder_.last_restart = now;
  if (!encoder_.provider) return;
  encoder_.handle.reset();
  // The size of the frames the new encoder will be given; the old size when
  // none is stored (it then fails, or starts, the way the old one did).
  FrameSize size = encoder_.size;
  if (ProvidedFrame frame = encoder_.provider->provide(); frame.kind != ProvidedFrame::Kind::None) {
    size = {frame.width, frame.height};
  }
  auto started = encoders_->start_hevc_encoder(size.width, size.height, capture_.settings().fps,
                                               encoder_.provider, preference_,
                                               restart_reason_for_error(error));
  if (started) {
    adopt_encoder(std::move(*started), size);
  } else {
    encoder_.media_error =
        fmt::format("HEVC 编码失败: {}; MFT restart failed: {}", error, started.error());
  }
}

// A started encoder belongs to the capture session whose frames gave its size.
void MediaPipeline::adopt_encoder(HevcEncoderHandle handle, FrameSize size) {
  encoder_.handle.emplace(std::move(handle));
  encoder_.capture_session = capture_.session_number();
  encoder_.size = size;
  encoder_.media_error.reset();
}

void MediaPipeline::stop_encoder() {
  encoder_.handle.reset();
  encoder_.pending.reset();
  encoder_.provider.reset();
  encoder_.last_restart.reset();
  encoder_.media_error.reset();
}

std::optional<std::string> MediaPipeline::media_error() {
  std::lock_guard lock(mutex_);
  if (encoder_.media_error) return encoder_.media_error;
  if (!encoder_.handle) return std::nullopt;
  std::lock_guard encoder_lock(encoder_.handle->shared().mutex);
  return encoder_.handle->shared().state.error;
}

std::string MediaPipeline::encoder_status_line() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> encoder_text;
  if (encoder_.handle) encoder_text = encoder_status(*encoder_.handle);
  if (!encoder_text) {
    encoder_text = fmt::format("{}；未运行 HEVC（JPEG 模式或尚未启动）",
                               encoder_preference_label(preference_));
  }
  std::string_view pipeline;
  {
    std::lock_guard stats_lock(capture_.stats()->mutex);
    pipeline = capture_pipeline_text(capture_.stats()->value.pipeline);
  }
  return fmt::format("{} · {} · {}",
                     capture_.settings().gpu_nv12 ? "GPU-NV12 experimental v1" : "CPU default",
                     pipeline, *encoder_text);
}

json MediaPipeline::capture_diagnostics() {
  std::lock_guard lock(mutex_);
  std::lock_guard stats_lock(capture_.stats()->mutex);
  return capture_diagnostics_json(capture_.stats()->value);
}

json MediaPipeline::media_timings() {
  std::lock_guard lock(mutex_);
  json object = json::object();
  if (encoder_.handle) {
    HevcEncoderShared& shared = encoder_.handle->shared();
    std::lock_guard encoder_lock(shared.mutex);
    object = encoder_timings_json(shared.state, clock_->now());
  }
  {
    std::lock_guard stats_lock(capture_.stats()->mutex);
    const json diagnostics = capture_diagnostics_json(capture_.stats()->value);
    for (const auto& [key, value] : diagnostics.items()) object[key] = value;
  }
  object["encoderBackend"] = "media-foundation-hevc-mft";
  return object;
}

}  // namespace corvala
