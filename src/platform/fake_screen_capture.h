#pragma once

// Test double of the screen-capture facility. Deterministic: nothing runs on a
// thread of its own. A started session delivers a frame only when the test calls
// pump_frame(), synchronously on the calling thread, which plays the session's
// capture thread. Every scripted answer can be changed at any time; the whole
// object is thread-safe (the capability probe runs on a thread of the caller).
//
//   auto capture = std::make_shared<FakeScreenCapture>();
//   capture->set_monitor_size(1280, 720);
//   capture->push_start_refusal(CaptureStartFailure::CursorUnsupported, {"no cursor", "diag"});
//   ... code under test calls capture->start(...) ...
//   capture->pump_frame(FakeFrameSpec::solid(1280, 720, 0, 0, 255));   // one red frame
//   capture->last_session()->end_by_itself(PlatformError{"device lost", "diag"});
//
// Like a real session, a session ends when the CaptureSession handle returned by
// start() is destroyed (its sink is destroyed with it); keep the handle while
// pumping. Sinks are destroyed whenever a session ends (stop, self-end, handle).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/cpu_nv12_processor.h"
#include "platform/screen_capture.h"

namespace corvala {

// One frame to deliver.
struct FakeFrameSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Packed BGRA rows (width * 4 bytes each). Empty: every pixel is `fill`.
  std::vector<std::uint8_t> bgra;
  std::array<std::uint8_t, 4> fill = {0, 0, 0, 255};  // B, G, R, A
  // The mapped rows are width * 4 + row_padding bytes apart; the padding bytes
  // hold 0xEE so that a reader that ignores the pitch shows wrong pixels.
  std::size_t row_padding = 64;
  // When set, read_back() fails with it.
  std::optional<PlatformError> readback_error;
  // Delivered as if asked for by request_frame().
  bool requested = false;
  // The mapping offers its pixels for keeping (MappedFrame::pixel_owner).
  bool offers_pixels = false;

  static FakeFrameSpec solid(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                             std::uint8_t r);
  static FakeFrameSpec packed(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bgra);
};

// The steps of the NV12 video processor, for failure injection and call counts.
enum class Nv12Step {
  CastVideoDevice,
  CastVideoContext,
  CreateEnumerator,
  CheckBgraFormat,
  CheckNv12Format,
  CreateProcessor,
  CreateOutputTexture,
  CreateOutputView,
  CreateStagingTexture,
  CreateInputView,
  SetStreamFrameFormat,
  Blt,
  CopyToStaging,
  MapStaging,
  UnmapStaging,
};

// Faults of every video processor of a FakeScreenCapture, read at each call.
struct Nv12Faults {
  // The step fails with this error (steps that can fail).
  std::map<Nv12Step, StepError> errors;
  // The step succeeds without its object (returns false): CreateOutputTexture,
  // CreateOutputView, CreateStagingTexture, CreateInputView.
  std::set<Nv12Step> without_object;
  // Flag words the format checks report instead of 0x1 (BGRA) and 0x2 (NV12).
  std::optional<std::uint32_t> bgra_flags;
  std::optional<std::uint32_t> nv12_flags;
};

class FakeCaptureSession;

// Shared bookkeeping of the video processors made by one FakeScreenCapture.
class FakeNv12Control {
 public:
  void set_faults(Nv12Faults faults);
  Nv12Faults faults() const;
  void record(Nv12Step step);
  std::size_t calls(Nv12Step step) const;
  void record_processor_created();
  std::size_t processors_created() const;

 private:
  mutable std::mutex mutex_;
  Nv12Faults faults_;
  std::map<Nv12Step, std::size_t> calls_;
  std::size_t processors_ = 0;
};

// A CPU video processor (real area-average scaling and NV12 conversion of the
// current frame) whose every step can be made to fail. The staging pitch is the
// output width rounded up to 64 plus 64, so it is always padded.
class FakeNv12VideoProcessor : public CpuNv12VideoProcessor {
 public:
  FakeNv12VideoProcessor(std::shared_ptr<const CurrentFrame> frame, std::shared_ptr<FakeNv12Control> control);

  std::expected<void, StepError> cast_video_device() override;
  std::expected<void, StepError> cast_video_context() override;
  std::expected<void, StepError> create_enumerator(std::uint32_t input_width, std::uint32_t input_height,
                                                   std::uint32_t output_width,
                                                   std::uint32_t output_height) override;
  std::expected<std::uint32_t, StepError> check_bgra_format() override;
  std::expected<std::uint32_t, StepError> check_nv12_format() override;
  std::expected<void, StepError> create_processor() override;
  std::expected<bool, StepError> create_output_texture() override;
  std::expected<bool, StepError> create_output_view() override;
  std::expected<bool, StepError> create_staging_texture() override;
  std::expected<bool, StepError> create_input_view() override;
  void set_stream_frame_format_progressive() override;
  std::expected<void, StepError> blt() override;
  void copy_output_to_staging_and_flush() override;
  std::expected<Nv12Mapping, StepError> map_staging() override;
  void unmap_staging() override;

 private:
  std::optional<StepError> fault(Nv12Step step);
  bool without_object(Nv12Step step) const;
  std::shared_ptr<FakeNv12Control> control_;
};

// One started session. The object outlives the CaptureSession handle that start()
// returned, so tests may keep it after the code under test dropped its handle.
class FakeCaptureSession {
 public:
  FakeCaptureSession(MonitorId monitor, CaptureSettings settings, std::unique_ptr<FrameSink> sink,
                     std::shared_ptr<FakeNv12Control> nv12);

  // Delivers one frame to the sink on the calling thread. False (nothing
  // delivered) once the session has ended. The CapturedFrame and its mappings
  // are valid only during the sink's call.
  bool pump_frame(const FakeFrameSpec& spec);
  // Frames that request_frame() delivers, oldest first, each once; with none
  // queued a request delivers nothing (the screen did not change).
  void queue_requested_frame(FakeFrameSpec spec);
  std::size_t frame_requests() const;
  // The capture thread ends on its own: running() turns false, the sink is
  // destroyed (after the current frame when called from inside the sink), and
  // stop() returns `error` when one is given. stop() and dropping the handle
  // wait for a frame being delivered, like joining a capture thread, so they
  // must not be called from inside the sink.
  void end_by_itself(std::optional<PlatformError> error = std::nullopt);
  // A stop() of the running session reports `error`, as a stop that had to
  // break the session's connection to make it leave may.
  void set_stop_error(std::optional<PlatformError> error);

  bool running() const;
  std::size_t stop_calls() const;
  bool handle_dropped() const;  // the code under test destroyed its handle
  std::size_t frames_delivered() const;
  std::size_t readbacks() const;  // read_back() calls, failed ones included
  // The mapped pixels of the last frame delivered (row padding included).
  std::shared_ptr<const std::vector<std::uint8_t>> last_pixels() const;
  MonitorId monitor() const { return monitor_; }
  const CaptureSettings& settings() const { return settings_; }

  // Called through the handle.
  std::expected<void, PlatformError> stop();
  void drop_handle();
  void request_frame();

 private:
  void end_locked();  // needs delivery_mutex_

  const MonitorId monitor_;
  const CaptureSettings settings_;
  std::shared_ptr<FakeNv12Control> nv12_;
  std::shared_ptr<CurrentFrame> current_ = std::make_shared<CurrentFrame>();

  std::mutex delivery_mutex_;  // held while a frame is delivered, like a capture thread being joined
  std::atomic<std::thread::id> delivering_thread_;
  std::unique_ptr<FrameSink> sink_;

  mutable std::mutex state_mutex_;
  bool running_ = true;
  std::optional<PlatformError> end_error_;
  std::optional<PlatformError> stop_error_;
  std::size_t stop_calls_ = 0;
  bool handle_dropped_ = false;
  std::size_t frames_ = 0;
  std::size_t readbacks_ = 0;
  std::size_t frame_requests_ = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> last_pixels_;
  std::vector<FakeFrameSpec> requested_frames_;

  friend class FakeCapturedFrame;
};

class FakeScreenCapture : public ScreenCapture {
 public:
  FakeScreenCapture();

  // --- scripting (defaults: monitor {1} of 1920 x 1080, every query true, no failures)
  void set_primary_monitor(std::expected<MonitorId, PlatformError> monitor);
  void set_monitor_size(std::uint32_t width, std::uint32_t height);  // 0 allowed: "unreadable"
  void set_increment_mta_usage_error(std::optional<StepError> error);
  void set_ro_initialize_error(std::optional<StepError> error);
  void set_capture_contract_present(std::expected<bool, PlatformError> answer);
  void set_capture_supported(std::expected<bool, PlatformError> answer);
  void set_property_present(CaptureProperty property, std::expected<bool, PlatformError> answer);
  // Queues a refusal; each start() call consumes the oldest one instead of starting.
  void push_start_refusal(CaptureStartFailure kind, PlatformError error);
  void set_nv12_faults(Nv12Faults faults);

  // --- observation
  std::size_t start_calls() const;
  std::vector<CaptureSettings> start_settings() const;  // of every start() call, refused ones included
  std::optional<CaptureSettings> last_settings() const;
  std::vector<std::shared_ptr<FakeCaptureSession>> sessions() const;  // successful starts, oldest first
  std::shared_ptr<FakeCaptureSession> last_session() const;         // null before the first
  std::size_t stop_calls() const;  // over all sessions
  std::size_t mta_increments() const;  // calls, failed ones included
  std::size_t mta_decrements() const;
  std::size_t ro_initializes() const;  // calls, failed ones included
  std::size_t ro_uninitializes() const;
  std::size_t nv12_calls(Nv12Step step) const;
  std::size_t nv12_processors_created() const;

  // Delivers a frame to the newest session; false when there is none running.
  bool pump_frame(const FakeFrameSpec& spec);

  // --- ScreenCapture
  std::expected<MonitorId, PlatformError> primary_monitor() override;
  std::uint32_t monitor_width(MonitorId monitor) override;
  std::uint32_t monitor_height(MonitorId monitor) override;
  std::expected<void, StepError> increment_mta_usage() override;
  void decrement_mta_usage() override;
  std::expected<void, StepError> ro_initialize() override;
  void ro_uninitialize() override;
  std::expected<bool, PlatformError> capture_contract_present() override;
  std::expected<bool, PlatformError> capture_supported() override;
  std::expected<bool, PlatformError> property_present(CaptureProperty property) override;
  std::expected<std::unique_ptr<CaptureSession>, CaptureStartError> start(
      MonitorId monitor, const CaptureSettings& settings, std::unique_ptr<FrameSink> sink) override;

 private:
  mutable std::mutex mutex_;
  std::expected<MonitorId, PlatformError> primary_ = MonitorId{1};
  std::uint32_t width_ = 1920;
  std::uint32_t height_ = 1080;
  std::optional<StepError> mta_error_;
  std::optional<StepError> ro_error_;
  std::expected<bool, PlatformError> contract_ = true;
  std::expected<bool, PlatformError> supported_ = true;
  std::map<CaptureProperty, std::expected<bool, PlatformError>> properties_;
  std::vector<CaptureStartError> refusals_;
  std::vector<CaptureSettings> start_settings_;
  std::vector<std::shared_ptr<FakeCaptureSession>> sessions_;
  std::size_t mta_increments_ = 0, mta_decrements_ = 0, ro_inits_ = 0, ro_uninits_ = 0;
  std::shared_ptr<FakeNv12Control> nv12_ = std::make_shared<FakeNv12Control>();
};

}  // namespace corvala
