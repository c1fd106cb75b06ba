#pragma once

// The screen-capture facility: a capture session of the primary monitor whose
// frames arrive on the session's own capture thread, plus the capability
// queries and the NV12 video processor that the frame handler drives.
//
// Linux: screen_capture_x11.cpp (X11 on the display named by DISPLAY).
// Tests: fake_screen_capture.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/platform_error.h"

namespace corvala {

// Opaque identity of a monitor as the facility hands it out.
struct MonitorId {
  std::uint64_t value = 0;
};

// What a capture session is started with.
struct CaptureSettings {
  bool cursor_in_frames = false;          // draw the cursor into the frames; else system default
  bool border_off = false;                // no capture border; else system default
  std::optional<std::chrono::nanoseconds> min_update_interval;  // none: system default
  bool dirty_region_report_only = false;  // report dirty regions; else system default
};

// Why a start was refused.
enum class CaptureStartFailure {
  CursorUnsupported,
  BorderUnsupported,
  SecondaryWindowsUnsupported,
  MinUpdateIntervalUnsupported,
  DirtyRegionUnsupported,
  Other,
};

struct CaptureStartError {
  CaptureStartFailure kind = CaptureStartFailure::Other;
  PlatformError error;
};

// Optional capture-session properties the capability probe asks about.
enum class CaptureProperty { Cursor, Border, MinUpdateInterval, DirtyRegion };

// A CPU mapping of one frame: rows top first, `row_pitch` bytes apart (at least
// width * 4), BGRA. Destroying it unmaps.
class MappedFrame {
 public:
  virtual ~MappedFrame() = default;
  virtual const std::uint8_t* data() const = 0;
  virtual std::size_t row_pitch() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // When not null, holding it keeps data() valid and unchanged, so the rows may
  // be kept without a copy.
  virtual std::shared_ptr<const void> pixel_owner() const { return nullptr; }
};

struct Nv12Mapping {
  const std::uint8_t* data = nullptr;  // luma rows, then interleaved chroma rows, row_pitch apart
  std::size_t row_pitch = 0;
};

// The GPU BGRA-to-NV12 video processor of one capture session. Each method is
// one step the frame handler takes; any step may fail. Methods returning bool
// report whether the step produced its object (false: "succeeded without one").
class Nv12VideoProcessor {
 public:
  virtual ~Nv12VideoProcessor() = default;

  // Build steps, in this order.
  virtual std::expected<void, StepError> cast_video_device() = 0;
  virtual std::expected<void, StepError> cast_video_context() = 0;
  virtual std::expected<void, StepError> create_enumerator(std::uint32_t input_width,
                                                           std::uint32_t input_height,
                                                           std::uint32_t output_width,
                                                           std::uint32_t output_height) = 0;
  // Format support flags: bit 0x1 input, bit 0x2 output.
  virtual std::expected<std::uint32_t, StepError> check_bgra_format() = 0;
  virtual std::expected<std::uint32_t, StepError> check_nv12_format() = 0;
  virtual std::expected<void, StepError> create_processor() = 0;
  virtual std::expected<bool, StepError> create_output_texture() = 0;
  virtual std::expected<bool, StepError> create_output_view() = 0;
  virtual std::expected<bool, StepError> create_staging_texture() = 0;

  // Conversion of the session's current frame.
  virtual std::expected<bool, StepError> create_input_view() = 0;
  virtual void set_stream_frame_format_progressive() = 0;
  virtual std::expected<void, StepError> blt() = 0;  // scale and convert into the output
  virtual void copy_output_to_staging_and_flush() = 0;
  virtual std::expected<Nv12Mapping, StepError> map_staging() = 0;
  virtual void unmap_staging() = 0;
};

// One frame as delivered to the frame handler, valid only during the call.
class CapturedFrame {
 public:
  virtual ~CapturedFrame() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Copies the frame into CPU-readable memory and maps it.
  virtual std::expected<std::unique_ptr<MappedFrame>, PlatformError> read_back() = 0;
  // A new, unbuilt video processor on this frame's device. It may be kept and
  // used with later frames of the same session.
  virtual std::unique_ptr<Nv12VideoProcessor> new_video_processor() = 0;
  // Delivered at once for a CaptureSession::request_frame() call, whatever the
  // minimum update interval; the asker paces its requests itself.
  virtual bool requested() const { return false; }
};

// Receives every frame of a session, on the session's capture thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void on_frame_arrived(CapturedFrame& frame) = 0;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;  // stops the session when still running
  // True while the capture thread has not ended.
  virtual bool running() const = 0;
  // Asks the capture thread to leave and waits for it; the error is the one the
  // thread ended with before it was asked to (a stop is never a failure of its
  // own, however long it took).
  virtual std::expected<void, PlatformError> stop() = 0;
  // Asks for a frame now: when the screen changed since the last frame the sink
  // read, the capture thread delivers one at once (requested() true) and this
  // returns after that delivery; when nothing changed, as soon as the thread has
  // seen that. Gives up after `wait`. Any thread.
  virtual void request_frame(std::chrono::nanoseconds wait) = 0;
};

// Each call that asks the system waits for it a bounded time (about a second):
// one that does not answer in time, such as an X server that another client
// holds grabbed, makes the call fail, or read 0, rather than wait.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  virtual std::expected<MonitorId, PlatformError> primary_monitor() = 0;
  // Pixel size of the monitor; 0 when it cannot be read.
  virtual std::uint32_t monitor_width(MonitorId monitor) = 0;
  virtual std::uint32_t monitor_height(MonitorId monitor) = 0;

  // Apartment start-up of the system's component runtime. No-ops on Linux;
  // tests inject their failures.
  virtual std::expected<void, StepError> increment_mta_usage() = 0;
  virtual void decrement_mta_usage() = 0;
  virtual std::expected<void, StepError> ro_initialize() = 0;
  virtual void ro_uninitialize() = 0;

  // Capability queries of the probe.
  virtual std::expected<bool, PlatformError> capture_contract_present() = 0;
  virtual std::expected<bool, PlatformError> capture_supported() = 0;
  virtual std::expected<bool, PlatformError> property_present(CaptureProperty property) = 0;

  // Starts a session: spawns its capture thread and returns once that thread
  // captures or has failed, or the wait for the system has run out. The sink
  // lives on the capture thread until it ends.
  virtual std::expected<std::unique_ptr<CaptureSession>, CaptureStartError> start(
      MonitorId monitor, const CaptureSettings& settings, std::unique_ptr<FrameSink> sink) = 0;
};

// The X11 facility for the display named by DISPLAY.
std::shared_ptr<ScreenCapture> create_x11_screen_capture();

}  // namespace corvala
