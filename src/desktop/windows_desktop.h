#pragma once

// The host's desktop: every action arrives as one request text, is read once
// into a typed request and carried out under the lifecycle lock, one at a time.
// Input is only queued there: it is injected on the input queue's thread, so
// that a long text holds up neither the picture nor the status.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoder_preference.h"
#include "desktop/desktop_backend.h"
#include "desktop/desktop_request.h"
#include "desktop/input_injection.h"
#include "desktop/desktop_input_queue.h"
#include "desktop/media_pipeline.h"
#include "hevc_engine/hevc_encoder.h"
#include "platform/clock.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"

namespace corvala {

// One hardware pre-check result per encoder preference, each filled once on
// first use. Production code shares one per process.
class HevcProbeCache {
 public:
  HardwarePrecheck get(EncoderPreference preference, HevcEncoderService& encoders);

 private:
  std::array<std::once_flag, ENCODER_PREFERENCE_COUNT> once_;
  std::array<HardwarePrecheck, ENCODER_PREFERENCE_COUNT> results_;
};

struct DesktopState {
  std::optional<std::uint64_t> media_epoch;
  StreamFormat format = StreamFormat::Jpeg;  // of the last successful begin or stream
  // Why control went off by itself: a queued input request failed. Stands
  // until control or the stream changes; input is refused with it meanwhile.
  std::optional<std::string> input_failure;
  bool input_enabled = false;
  bool control_enabled = false;
};

// What a desktop is built from besides its settings.
struct DesktopPlatform {
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<InputInjector> input;
  std::shared_ptr<MonotonicClock> monotonic_clock;
  std::shared_ptr<WallClock> wall_clock;
  std::shared_ptr<HevcEncoderService> encoders;
  std::shared_ptr<HevcProbeCache> probe_cache;
};

struct DesktopSettings {
  std::uint32_t jpeg_max_width = 1920;
  std::uint8_t jpeg_quality = 75;
  std::uint32_t fps = 10;
  EncoderPreference preference = EncoderPreference::Auto;
  bool jpeg_only = false;
  // The value of CORVALA_GPU_PIPELINE when the desktop is built, if set.
  std::optional<std::string> gpu_pipeline;
};

class WindowsDesktop final : public DesktopBackend {
 public:
  WindowsDesktop(const DesktopSettings& settings, DesktopPlatform platform);

  DesktopReply handle_request(std::string_view request) override;
  std::vector<std::string> offered_formats() override;

  // Carries out one request; the caller holds lifecycle_mutex().
  DesktopReply dispatch_request(std::string_view request);

  // The lifecycle lock and what it guards, for the GUI host's warm-up: lock the
  // mutex, read browser_owned(), then call dispatch_request().
  std::mutex& lifecycle_mutex() { return lifecycle_; }
  bool browser_owned() const { return browser_owned_; }

  HardwarePrecheck cached_hevc_probe(EncoderPreference preference);

  // Whether the desktop's input thread started: a host without it cannot run.
  InputResult input_started() const { return input_.started(); }

 private:
  // Each carries out one request; the caller holds the state lock.
  DesktopReply carry_out(const StartStreamRequest& request);
  DesktopReply carry_out(const EndRequest& request);
  DesktopReply carry_out(const StatusRequest& request);
  DesktopReply carry_out(const FrameRequest& request);
  DesktopReply carry_out(const VideoPacketRequest& request);
  DesktopReply carry_out(const ControlRequest& request);
  DesktopReply carry_out(const ReleaseRequest& request);
  DesktopReply carry_out(const InputRequest& request);
  DesktopReply carry_out(const UnknownRequest& request);

  DesktopReply dispatch(const DesktopRequest& request);
  // Control off and everything held released, as every stream change does.
  void end_control();
  // Ends the text in progress, drops queued input and releases what is held.
  void release_input();
  // Control off once a queued request has failed, as it would have gone off
  // had the request failed in front of the browser.
  void settle_input_failure();

  const std::string codec_mode_;
  DesktopPlatform platform_;

  // The first two locks of the order written at the capture lock (media_pipeline.h).
  std::mutex lifecycle_;  // guards browser_owned_ and one request at a time
  bool browser_owned_ = false;
  std::mutex state_mutex_;  // guards state_
  DesktopState state_;
  MediaPipeline media_;
  DesktopInputQueue input_;  // its own lock and thread; stopped and ended first
};

// Built from injected platform pieces (tests, and the factory below).
std::shared_ptr<WindowsDesktop> new_windows_desktop_with(const DesktopSettings& settings,
                                                         DesktopPlatform platform);

// The production desktop: X11 capture and XTest input on DISPLAY, the system
// clocks, this machine's HEVC encoder service and the process-wide probe cache; the GPU
// pipeline when CORVALA_GPU_PIPELINE is "gpu-nv12".
std::shared_ptr<WindowsDesktop> new_windows_desktop(std::uint32_t jpeg_max_width,
                                                    std::uint8_t jpeg_quality, std::uint32_t fps,
                                                    EncoderPreference preference, bool jpeg_only);

}  // namespace corvala
