#pragma once

// The capture of the primary monitor: the running capture session, the
// throttles of its starts and restarts, the records it shares with the frame
// handler and the encoder's frame source, and the picture settings of the run.
// Not locked itself: every call is made under its owner's capture lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_capabilities.h"
#include "capture/frame_records.h"
#include "platform/clock.h"
#include "platform/screen_capture.h"

namespace corvala {

// A frame of W x H under the width cap C, as the encoder and the NV12 path take
// it: width min(C, W) and the height in proportion (when W > C), both rounded
// down to even and at least 2.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
FrameSize capped_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

struct MonitorCaptureSettings {
  std::uint32_t max_width = 1920;  // of JPEG and HEVC frames, and so of NV12 frames
  std::uint32_t fps = 10;
  bool gpu_nv12 = false;
};

// What stopping the capture found: whether a session existed, whether it had
// already ended by itself, and the error it ended with (only one that ended by
// itself has one: a stop of a running session is always clean).
struct CaptureStopResult {
  bool existed = false;
  bool had_finished = false;
  std::optional<std::string> error;
};

class MonitorCapture {
 public:
  MonitorCapture(std::shared_ptr<ScreenCapture> screen, std::shared_ptr<MonotonicClock> clock,
                 const MonitorCaptureSettings& settings);
  ~MonitorCapture();
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;

  // Makes sure a capture session runs. `explicit_start` for begin and stream,
  // false for the frame and packet paths (whose throttled tries fail silently).
  std::expected<void, std::string> ensure_running(bool explicit_start);

  bool running() const { return session_ && session_->running(); }
  // Asks the running session for a current frame (CaptureSession::request_frame).
  void request_frame(std::chrono::nanoseconds wait) {
    if (running()) session_->request_frame(wait);
  }

  // Stops and removes the session, as "end" does.
  CaptureStopResult stop();

  void clear_auto_start_throttle() { last_auto_try_.reset(); }
  void clear_explicit_start_throttle() { last_explicit_start_.reset(); }

  const SharedCaptureStats& stats() const { return stats_; }
  const SharedLatestFrame& latest() const { return latest_; }
  const SharedFrameDemand& demand() const { return demand_; }
  const SharedFrameRequester& requester() const { return requester_; }
  const std::shared_ptr<MonotonicClock>& clock() const { return clock_; }
  const MonitorCaptureSettings& settings() const { return settings_; }

  // The monitor size recorded by the last successful start.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Counts successful starts: what was made from one session's frames can tell
  // when that session has been replaced.
  std::uint64_t session_number() const { return session_number_; }

 private:
  enum class Throttle { Start, Skip, Refuse };

  // The session that had ended, stopped and taken out.
  struct EndedSession {
    bool existed = false;
    std::optional<std::string> error;  // the description of the error it ended with
  };

  Throttle pass_throttle(bool explicit_start);
  void take_ended_session();
  void reset_stats();
  std::expected<std::unique_ptr<CaptureSession>, std::string> start_session(
      MonitorId monitor, FrameSize nv12, CaptureStartOptions& options);
  void record_recreation(const EndedSession& ended);

  const std::shared_ptr<ScreenCapture> screen_;
  const std::shared_ptr<MonotonicClock> clock_;
  const MonitorCaptureSettings settings_;
  const SharedCaptureStats stats_;
  const SharedLatestFrame latest_ = make_guarded<LatestFrame>();
  const SharedFrameDemand demand_ = make_guarded<FrameDemand>();
  // Attached to session_ while it is set; detached before it is stopped.
  const SharedFrameRequester requester_ = std::make_shared<FrameRequester>();

  std::unique_ptr<CaptureSession> session_;
  EndedSession ended_;  // taken out, waiting for the next start attempt
  // The last session ended by itself without an error (the screen's size
  // changed): a restart need not wait as long as after a failure.
  bool quick_restart_ = false;
  std::uint64_t session_number_ = 0;
  std::optional<MonotonicInstant> last_auto_try_;
  std::optional<MonotonicInstant> last_explicit_start_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace corvala
