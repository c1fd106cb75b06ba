#pragma once

// The desktop's media pipeline: the capture of the primary monitor, the HEVC
// encoder fed from it, and the stream they serve, all behind the capture lock.
// Requests reach it through the desktop, one at a time; the capture thread and
// the encoder thread meet it only through the shared capture records.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/monitor_capture.h"
#include "common/encoder_preference.h"
#include "desktop/desktop_backend.h"
#include "desktop/hevc_feed.h"
#include "hevc_engine/hevc_encoder.h"
#include "platform/clock.h"
#include "platform/screen_capture.h"
#include "protocol/client_message.h"

namespace corvala {

struct MediaSettings {
  std::uint32_t max_width = 1920;  // of JPEG and HEVC frames
  std::uint8_t jpeg_quality = 75;
  std::uint32_t fps = 10;
  EncoderPreference preference = EncoderPreference::Auto;
  bool gpu_nv12 = false;
};

// Ready: a capture session runs and a frame is stored. The size is the stored
// frame's, else the monitor's of the last capture start.
struct Readiness {
  bool ready = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class MediaPipeline {
 public:
  MediaPipeline(const MediaSettings& settings, std::shared_ptr<ScreenCapture> screen,
                std::shared_ptr<MonotonicClock> clock, std::shared_ptr<HevcEncoderService> encoders);

  // "begin" and "stream": makes sure the capture runs, then starts an encoder
  // for HEVC (its failure is a media error, not a failed start) or stops the
  // one running for JPEG. The asked format is kept even when the capture
  // cannot start.
  std::expected<void, std::string> start_stream(StreamFormat format);

  // "end": stops the encoder and the capture and empties the newest frame.
  void stop_stream();

  Readiness readiness();

  // "frame": the newest frame as JPEG, or empty when there is nothing to send.
  DesktopReply jpeg_frame(const WallClock& wall_clock);

  // "video_packet": one packet, empty when none is ready, or the capture's
  // error; an encoder failure restarts the encoder at most once per 5 s.
  DesktopReply next_video_packet();

  std::optional<std::uint64_t> current_media_epoch();

  // The status reply's figures.
  std::optional<std::string> media_error();
  // "CPU default · {pipeline} · {encoder}" or "GPU-NV12 experimental v1 · ...".
  std::string encoder_status_line();
  nlohmann::json capture_diagnostics();
  // The running encoder's figures, the capture diagnostics over them, then
  // "encoderBackend".
  nlohmann::json media_timings();

  EncoderPreference preference() const { return preference_; }

 private:
  struct StreamState {
    StreamFormat format = StreamFormat::Jpeg;
    bool active = false;  // started and not ended
  };

  struct EncoderState {
    std::optional<HevcEncoderHandle> handle;  // releasing it stops the encoder
    std::shared_ptr<DesktopFrameProvider> provider;
    std::optional<MonotonicInstant> last_restart;
    std::optional<std::string> media_error;  // the last start or encode failure
    // An encoder is wanted but waits for the capture's first frame, whose size
    // it is started with; the reason it will be started for.
    std::optional<EncoderStartReason> pending;
    // The capture session whose frames the running encoder takes.
    std::uint64_t capture_session = 0;
    FrameSize size;
  };

  // The callers below hold mutex_.
  void start_encoder();
  void start_pending_encoder();
  void restart_encoder(const std::string& error);
  void adopt_encoder(HevcEncoderHandle handle, FrameSize size);
  void stop_encoder();
  void log_capture_stop(const CaptureStopResult& stopped);

  const std::shared_ptr<MonotonicClock> clock_;
  const std::shared_ptr<HevcEncoderService> encoders_;
  const std::uint8_t jpeg_quality_;
  const EncoderPreference preference_;

  // The capture lock. Lock order, outermost first: the desktop's lifecycle
  // lock, its state lock, this lock, the frame requester's lock (then the
  // capture session's own), one leaf lock of the capture records (statistics,
  // newest frame, frame demand), an encoder's shared-state lock. A thread
  // holding one of them takes only those after it, and at most one leaf lock
  // at a time.
  std::mutex mutex_;
  StreamState stream_;
  MonitorCapture capture_;
  EncoderState encoder_;
};

}  // namespace corvala
